// Whether standard output is a terminal the screen can be drawn on: one that places the
// cursor where it is told (a "dumb" terminal cannot; the station then writes lines).
// Apart from the screen's file, since the terminfo header defines names such as "lines".
#include <string>

#include <ncurses.h>
#include <term.h>
#include <unistd.h>

#include "ui/console/station/view.h"

namespace station {

bool ScreenUsable(std::string* why) {
    if (isatty(STDOUT_FILENO) == 0) {
        *why = "standard output is no terminal";
        return false;
    }
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) {
        *why = "the terminal type is unknown";
        return false;
    }
    const char* cup = tigetstr(const_cast<char*>("cup"));
    const bool addressable = cup != nullptr && cup != reinterpret_cast<char*>(-1);
    del_curterm(cur_term);
    if (!addressable) {
        *why = "the terminal cannot place the cursor";
        return false;
    }
    return true;
}

} // namespace station
