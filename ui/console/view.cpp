// The installed view and the lock on standard output.
#include "ui/console/view.h"

#include "ui/console/terminal.h"

namespace {

const ConsoleView noView{};
const ConsoleView* installed = &noView;
std::mutex output;

} // namespace

void InstallView(const ConsoleView* view) {
    installed = view != nullptr ? view : &noView;
}

const ConsoleView& View() {
    return *installed;
}

std::mutex& OutputLock() {
    return output;
}

void ViewWrite(const std::string& text) {
    std::lock_guard<std::mutex> lock(output);
    terminal::Write(text);
}
