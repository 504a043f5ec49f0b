// The station's screen on a terminal, painted with ncurses from the laid-out text:
// colours for pass and fail where the terminal has them (bold and reverse where it has
// not), redrawn when something changed (at most ten times a second), every second for the
// times, and at once on a resize. Keys: q stops (a second q ends at once).
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <ncurses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "ui/console/station/screen_layout.h"
#include "ui/console/station/view.h"

namespace station {
namespace {

constexpr int64_t MIN_DRAW_GAP_MS = 100;
constexpr int64_t TICK_MS = 1000;

SCREEN* screen = nullptr;
bool ended = true;
bool colours = false;
bool keysOpen = false;
StationInfo info;
ScreenFacts facts;
int64_t lastDrawMs = -MIN_DRAW_GAP_MS;
bool dirty = false;

enum Pair : short { PAIR_PASS = 1, PAIR_FAIL, PAIR_BUSY, PAIR_WARN };

attr_t Attribute(Paint paint) {
    switch (paint) {
    case Paint::Title:
        return A_BOLD;
    case Paint::Heading:
        return A_REVERSE;
    case Paint::Pass:
        return colours ? COLOR_PAIR(PAIR_PASS) | A_BOLD : A_BOLD;
    case Paint::Fail:
        return colours ? COLOR_PAIR(PAIR_FAIL) | A_BOLD : A_REVERSE;
    case Paint::Busy:
        return colours ? COLOR_PAIR(PAIR_BUSY) : A_NORMAL;
    case Paint::Warn:
        return colours ? COLOR_PAIR(PAIR_WARN) | A_BOLD : A_BOLD;
    case Paint::Dim:
        return A_DIM;
    case Paint::Normal:
    default:
        return A_NORMAL;
    }
}

void Draw() {
    if (ended || info.model == nullptr) {
        return;
    }
    int rows = 0;
    int columns = 0;
    getmaxyx(stdscr, rows, columns);
    const std::vector<ScreenLine> lines =
        LayoutScreen(*info.model, facts, info.realMs(), columns, rows);
    erase();
    for (std::size_t y = 0; y < lines.size(); ++y) {
        move(static_cast<int>(y), 0);
        for (const Cell& cell : lines[y]) {
            attrset(Attribute(cell.paint));
            addnstr(cell.text.c_str(), static_cast<int>(cell.text.size()));
        }
    }
    attrset(A_NORMAL);
    refresh();
    lastDrawMs = info.realMs();
    dirty = false;
}

// Draws now, or soon when the last drawing was a moment ago.
void Changed() {
    dirty = true;
    if (info.realMs != nullptr && info.realMs() - lastDrawMs >= MIN_DRAW_GAP_MS) {
        Draw();
    }
}

void Start(const StationInfo& i) {
    info = i;
    facts.info = &info;
    screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
        return;
    }
    ended = false;
    set_term(screen);
    cbreak();
    noecho();
    nonl();
    curs_set(0);
    keysOpen = isatty(STDIN_FILENO) != 0;
    colours = has_colors();
    if (colours) {
        start_color();
        use_default_colors();
        init_pair(PAIR_PASS, COLOR_GREEN, -1);
        init_pair(PAIR_FAIL, COLOR_RED, -1);
        init_pair(PAIR_BUSY, COLOR_CYAN, -1);
        init_pair(PAIR_WARN, COLOR_YELLOW, -1);
    }
    Draw();
}

void SlotChanged(const Slot&) {
    Changed();
}

void Progress(const Slot&) {
    Changed();
}

void ChildEvent(const Slot&, const Json&) {}

void TotalsChanged(const Totals&) {
    Changed();
}

void Note(const std::string& text) {
    facts.lastNote = text;
    Changed();
}

void Stopping(bool atOnce) {
    facts.stopping = true;
    facts.atOnce = facts.atOnce || atOnce;
    Draw();
}

int DueInMs() {
    if (ended || info.realMs == nullptr) {
        return -1;
    }
    const int64_t gap = dirty ? MIN_DRAW_GAP_MS : TICK_MS;
    return static_cast<int>(std::max<int64_t>(0, lastDrawMs + gap - info.realMs()));
}

void Tick() {
    Draw();
}

int KeyFd() {
    return keysOpen && !ended ? STDIN_FILENO : -1;
}

// Called when the terminal has input (or hung up): one read takes what is there.
int ReadKeys() {
    char keys[64];
    const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
    if (n <= 0) {
        keysOpen = false; // the terminal went away; its hang-up stops the station
        return 0;
    }
    return static_cast<int>(
        std::count_if(keys, keys + n, [](char k) { return k == 'q' || k == 'Q'; }));
}

void Resize() {
    if (ended) {
        return;
    }
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        resizeterm(size.ws_row, size.ws_col);
    }
    Draw();
}

void Restore() {
    if (!ended) {
        ended = true;
        endwin();
    }
}

void End(int code, const std::string& reason, const std::string& summary) {
    Draw();
    Restore();
    std::printf("kestrel station: %s (exit code %d)\n\n%s", reason.c_str(), code, summary.c_str());
    std::fflush(stdout);
}

const StationView SCREEN_VIEW{.start = Start,
                              .slotChanged = SlotChanged,
                              .progress = Progress,
                              .childEvent = ChildEvent,
                              .totals = TotalsChanged,
                              .note = Note,
                              .stopping = Stopping,
                              .dueInMs = DueInMs,
                              .tick = Tick,
                              .keyFd = KeyFd,
                              .readKeys = ReadKeys,
                              .resize = Resize,
                              .end = End,
                              .restore = Restore};

} // namespace

const StationView& ScreenView() {
    return SCREEN_VIEW;
}

} // namespace station
