// The screen view: the title, the data set in use, the ten log lines and the notes under
// them, redrawn in place on the terminal, and the questions as prompts below them. Every
// escape sequence the program writes is in this file.
#include <vector>

#include "platform/host.h"
#include "ui/console/notes.h"
#include "ui/console/run.h"
#include "ui/console/terminal.h"
#include "ui/console/transcript.h"
#include "ui/console/view.h"

namespace {

constexpr const char* HIDE_CURSOR = "\x1b[?25l";
constexpr const char* SHOW_CURSOR = "\x1b[?25h";
constexpr const char* CLEAR_LINE = "\r\x1b[2K";

// What is drawn under the log, written by any thread, drawn by the main thread.
std::mutex mutex;
std::string title;
std::string dataSet;              // the data set in use, on the line under the title
std::vector<std::string> notices; // lasting notices
std::string note;                 // the note on the current cause, "" none
std::vector<std::string> told;    // lines the run tells for good
// Main thread only: the lines of the block drawn last; 0: draw a fresh block.
int drawnLines = 0;

std::string Fit(const std::string& text, int columns) {
    const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 79u;
    return text.size() > width ? text.substr(0, width) : text;
}

std::string CursorUp(int lines) {
    return "\x1b[" + std::to_string(lines) + "A";
}

std::vector<std::string> NotesToDraw() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> notes = notices;
    if (!note.empty()) {
        notes.push_back(note);
    }
    notes.insert(notes.end(), told.begin(), told.end());
    return notes;
}

// Redraws the title, the ten lines and the notes under them where they were drawn last.
void Draw() {
    StatusLog log{};
    LogSnapshot(&log);
    const int columns = terminal::Columns();
    std::string out;
    if (drawnLines > 0) {
        out += CursorUp(drawnLines);
    }
    out += CLEAR_LINE + Fit(title, columns) + "\n";
    out += CLEAR_LINE + Fit(dataSet, columns) + "\n";
    out += CLEAR_LINE + std::string("\n");
    for (const auto& line : log.lines) {
        out += CLEAR_LINE + std::string("  ") + Fit(EscapeText(line), columns - 2) + "\n";
    }
    const int drawnBefore = drawnLines;
    drawnLines = 3 + LOG_LINE_COUNT;
    // Notes wrap at the terminal's width, so none is cut short.
    const std::size_t width = static_cast<std::size_t>(columns > 12 ? columns - 2 : 10);
    for (const std::string& n : NotesToDraw()) {
        out += CLEAR_LINE + std::string("\n");
        ++drawnLines;
        for (std::size_t at = 0; at < n.size(); at += width) {
            out += CLEAR_LINE + std::string("  ") + n.substr(at, width) + "\n";
            ++drawnLines;
        }
    }
    // A block shorter than the one before leaves no stale lines below it.
    for (int extra = drawnLines; extra < drawnBefore; ++extra) {
        out += CLEAR_LINE + std::string("\n");
        ++drawnLines;
    }
    ViewWrite(out);
}

void Begin(const RunInfo& run) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        title = run.title;
        dataSet = "catalogue " + DataSetLine(run.dataSet);
    }
    terminal::Prepare();
    ViewWrite(HIDE_CURSOR);
    LogInstallRepaint(RequestPaint);
    Draw();
}

// Notes are drawn under the log; stderr hears them too when it is not this terminal.
void NoteChanged(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        note = text;
    }
    if (!text.empty() && !terminal::ErrorIsTerminal()) {
        TellOnStderr(text);
    }
    RequestPaint();
}

void Notice(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(text);
    }
    if (!terminal::ErrorIsTerminal()) {
        TellOnStderr(text);
    }
    RequestPaint();
}

void Told(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(line);
}

void Question(const BoxRequest& box, bool answersItself) {
    Draw();
    std::string text;
    for (char c : box.text) {
        if (c != '\r') {
            text += c;
        }
    }
    std::string out = "\n[" + box.caption + "]\n" + text;
    if (answersItself) {
        out += "\n";
    } else {
        out += (box.style & 0x0Fu) == BOX_YESNO ? " [y/N] " : "\nPress Enter to go on. ";
    }
    ViewWrite(SHOW_CURSOR + out);
}

void AskAgain() {
    ViewWrite("Please answer y or n: ");
}

// The prompt stays where it is; the next block is drawn below it.
void Answered(int, bool gotInput) {
    ViewWrite(gotInput ? "\n" : "\n(end of input)\n\n");
    drawnLines = 0;
    RequestPaint();
}

void End(int, const std::string&) {
    ViewWrite(SHOW_CURSOR);
    terminal::Restore();
}

const ConsoleView screenView{.begin = Begin,
                             .paint = Draw,
                             .noteChanged = NoteChanged,
                             .notice = Notice,
                             .told = Told,
                             .question = Question,
                             .askAgain = AskAgain,
                             .answered = Answered,
                             .end = End};

} // namespace

const ConsoleView* ScreenView() {
    return &screenView;
}
