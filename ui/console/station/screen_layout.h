// The station's screen as text: the header with the totals and a row (or two) per slot,
// cut to the terminal's size. Pure, so that what the screen shows at 80x24 or 60 columns
// is checked without a terminal; the ncurses view only paints it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/console/station/station_model.h"
#include "ui/console/station/view.h"

namespace station {

// What a piece of text is, for the colours or attributes that paint it.
enum class Paint { Normal, Title, Heading, Pass, Fail, Busy, Warn, Dim };

struct Cell {
    std::string text;
    Paint paint = Paint::Normal;
};
using ScreenLine = std::vector<Cell>;

struct ScreenFacts {
    const StationInfo* info = nullptr;
    bool stopping = false;
    bool atOnce = false;
    std::string lastNote; // the station's last note ("" none)
};

// "1:05", "1:02:03".
std::string Duration(int64_t ms);
// "[######......]  48%": the bar fills `width` characters in all.
std::string Bar(int percent, int width);
// What a slot is doing, in words: "programming", "PASS, remove the device", ...
std::string StateWords(const Slot& slot);
// The slot's elapsed and remaining time for the device under way ("" none), at the slot
// clock nowMs.
std::string SlotTimes(const Slot& slot, int64_t nowMs);

// One line for a slot's state, for a log: "programming 100:4000 DVA1_EN 01.02".
std::string SlotLine(const Slot& slot);

// The screen: every line at most `columns` wide, at most `rows` lines. Two lines per slot
// where the rows allow, one otherwise; slots that do not fit are counted on a last line.
std::vector<ScreenLine> LayoutScreen(const StationModel& model, const ScreenFacts& facts,
                                     int64_t realMs, int columns, int rows);

// The width of a line as the terminal shows it (UTF-8 sequences count once).
std::size_t LineWidth(const ScreenLine& line);

} // namespace station
