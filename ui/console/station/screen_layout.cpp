// The station's screen, laid out as text.
#include "ui/console/station/screen_layout.h"

#include <algorithm>
#include <cstdio>

namespace station {
namespace {

// The title and the data set under it, totals, rates, failures or note, column heading.
constexpr int HEADER_LINES = 6;
// The column widths of the slot label and the port; values longer than these are cut by Fit.
constexpr int LABEL_WIDTH = 7;
constexpr int PORT_WIDTH = 10;
// The progress bar is never wider than MAX_BAR. With less room than MIN_BAR, StateWithBar shows
// the percent as a number.
constexpr int MAX_BAR = 22;
constexpr int MIN_BAR = 8;

// Characters as the terminal shows them: a UTF-8 sequence is one.
std::size_t Width(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) {
        // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é" takes two bytes
        // and counts as 1.
        n += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u ? 1 : 0;
    }
    return n;
}

// Cut to `width` characters, never inside a UTF-8 sequence.
std::string Cut(const std::string& text, std::size_t width) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0u) != 0x80u) {
            // The cut falls just before the lead byte of the (width+1)th character, so the last
            // character keeps all its continuation bytes. Cut("abc", 2) stops at i=2 and gives
            // "ab".
            if (n == width) {
                return text.substr(0, i);
            }
            ++n;
        }
    }
    return text;
}

std::string Fit(const std::string& text, std::size_t width) {
    const std::string cut = Cut(text, width);
    // Cut leaves at most width characters, so the padding is never negative. The result is always
    // exactly width characters: Fit("ab", 4) gives "ab  ".
    return cut + std::string(width - Width(cut), ' ');
}

std::string Fixed(double value, int decimals) {
    char text[32];
    // Fixed(12.0, 0) gives "12".
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

Paint StatePaint(SlotState state) {
    switch (state) {
    case SlotState::Passed:
        return Paint::Pass;
    case SlotState::Failed:
        return Paint::Fail;
    case SlotState::Identifying:
    case SlotState::Programming:
        return Paint::Busy;
    case SlotState::Finishing:
    case SlotState::Restarting:
        return Paint::Warn;
    case SlotState::NoAdapter:
    case SlotState::Stopped:
    case SlotState::Starting:
        return Paint::Dim;
    case SlotState::Waiting:
    default:
        // Waiting, and any value not listed, gets the normal paint.
        return Paint::Normal;
    }
}

// The port as short as it still says which: a physical port, else the path's last part.
std::string ShortPort(const Slot& s) {
    if (!s.physicalPort.empty()) {
        return s.physicalPort;
    }
    if (s.port.rfind("simulated:", 0) == 0) {
        // Every simulated slot shows as "sim", whatever its scenario.
        return "sim";
    }
    if (s.port.rfind("/dev/", 0) == 0) {
        // Drops "/dev/": "/dev/ttyUSB0" becomes "ttyUSB0".
        return s.port.substr(5);
    }
    return s.port;
}

std::string DeviceText(const Slot& s) {
    // Empty unless the identity is known and a device is either under way or waiting to be
    // removed. Number1 100 and number2 4000 with repeat set give "100:4000 REPEAT".
    if (!s.identityKnown || (!s.inFlight && !s.removalPending)) {
        return "";
    }
    return std::to_string(s.number1) + ":" + std::to_string(s.number2) +
           (s.repeat ? " REPEAT" : "");
}

std::string ImageText(const Slot& s) {
    if ((!s.inFlight && !s.removalPending) || s.entry.empty()) {
        return "";
    }
    return s.entry + " " + s.entryVersion;
}

// Line under the state: the why of a failure, a restart or a stop; or the child's note.
std::string Detail(const Slot& s) {
    switch (s.state) {
    case SlotState::Restarting:
    case SlotState::Stopped:
        return s.why;
    case SlotState::Waiting:
    case SlotState::NoAdapter:
    case SlotState::Starting:
        // A note takes the place of the last result; the last result gets the prefix "last: ".
        return !s.note.empty() ? s.note : s.lastResult.empty() ? "" : "last: " + s.lastResult;
    default:
        return "";
    }
}

std::string StateWithBar(const Slot& s, int width) {
    std::string words = StateWords(s);
    if ((s.state == SlotState::Programming || s.state == SlotState::Finishing) && s.percent >= 0) {
        // The room left after the words and one space. At width 40, "programming" (11) leaves 28,
        // so the bar is 22 wide. At width 18 only 6 are left, below MIN_BAR, so it shows " 48%".
        const int room = width - static_cast<int>(Width(words)) - 1;
        if (room >= MIN_BAR) {
            words += " " + Bar(s.percent, std::min(room, MAX_BAR));
        } else {
            words += " " + std::to_string(s.percent) + "%";
        }
    }
    return words;
}

std::string Counts(const Slot& s) {
    return "pass " + std::to_string(s.passed) + " fail " + std::to_string(s.failed);
}

} // namespace

std::string Duration(int64_t ms) {
    // Negative times count as 0, and part seconds are dropped: 65000 ms gives "1:05", and 3723000
    // ms gives "1:02:03".
    const int64_t total = std::max<int64_t>(0, ms) / 1000;
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                      static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(total / 60),
                      static_cast<long long>(total % 60));
    }
    return text;
}

std::string Bar(int percent, int width) {
    // Seven columns go to "[" and "] 100%". At width 22 the inner part is 15, and 48% fills
    // 15*48/100 = 7 with '#'. The total is then 1+15+6 = 22 characters.
    const int inner = std::max(1, width - 7); // "[" inner "] 100%"
    const int p = std::clamp(percent, 0, 100);
    const int filled = inner * p / 100;
    char tail[8];
    // The percent is padded to three places, so the bar keeps the same width from 0% to 100%.
    std::snprintf(tail, sizeof tail, "] %3d%%", p);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(inner - filled), '.') + tail;
}

std::string StateWords(const Slot& s) {
    switch (s.state) {
    case SlotState::NoAdapter:
        return "no adapter";
    case SlotState::Starting:
        return "starting";
    case SlotState::Waiting:
        return "waiting for a device";
    case SlotState::Identifying:
        return "identifying";
    case SlotState::Programming:
        return s.pass == "bridge" ? "programming (bridge)" : "programming";
    case SlotState::Finishing:
        return "finishing";
    case SlotState::Passed:
        // The two kinds of pass are told apart only by "up to date" appearing in lastResult.
        return s.lastResult.find("up to date") != std::string::npos
                   ? "PASS up to date, remove the device"
                   : "PASS, remove the device";
    case SlotState::Failed:
        return "FAIL " + s.why + ", remove the device";
    case SlotState::Stopped:
        return "stopped";
    case SlotState::Restarting:
        return "restarting";
    }
    // Reached only for a value that none of the cases names.
    return "";
}

std::string SlotTimes(const Slot& s, int64_t nowMs) {
    if (!s.inFlight) {
        return "";
    }
    std::string text = Duration(nowMs - s.deviceStartMs);
    // Left: the rest of the image's time on the line, by the share still to go out.
    if (s.imageT >= 0 && s.percent >= 0) {
        // With expectedSeconds 60 and percent 48, 31.2 s are left. Adding 999 ms before Duration
        // drops the part second rounds this up to "-0:32". At 100% the result is "-0:00".
        const double left = s.expectedSeconds * (100 - std::clamp(s.percent, 0, 100)) / 100.0;
        text += " -" + Duration(static_cast<int64_t>(left * 1000.0 + 999.0));
    }
    return text;
}

std::string SlotLine(const Slot& s) {
    std::string text;
    switch (s.state) {
    case SlotState::Passed:
    case SlotState::Failed:
        text = s.lastResult;
        if (!ImageText(s).empty()) {
            text += ", " + ImageText(s);
        }
        if (s.repeat) {
            text += ", REPEAT";
        }
        return text + "; remove the device";
    case SlotState::Identifying:
    case SlotState::Programming:
    case SlotState::Finishing:
        text = StateWords(s) + " " + DeviceText(s);
        if (!ImageText(s).empty()) {
            text += " " + ImageText(s);
        }
        return text;
    default:
        text = StateWords(s);
        // A detail that starts with "last: " is left out of the log line.
        if (!Detail(s).empty() && Detail(s).rfind("last: ", 0) != 0) {
            text += ": " + Detail(s);
        }
        return text;
    }
}

std::size_t LineWidth(const ScreenLine& line) {
    std::size_t n = 0;
    for (const Cell& c : line) {
        n += Width(c.text);
    }
    return n;
}

std::vector<ScreenLine> LayoutScreen(const StationModel& model, const ScreenFacts& facts,
                                     int64_t realMs, int columns, int rows) {
    // Fewer than 20 columns are laid out as 20.
    const std::size_t w = static_cast<std::size_t>(std::max(columns, 20));
    // facts.info must be set; it is dereferenced without a check.
    const StationInfo& info = *facts.info;
    const Totals t = model.TotalsAt(realMs);
    const std::vector<Slot>& slots = model.Slots();
    std::vector<ScreenLine> out;
    // Each cell takes what width is left, and cells after the width is full are dropped. At w 80,
    // a 60-character first cell leaves 20 for the second, and nothing for a third.
    const auto line = [&](std::vector<Cell> cells) {
        // Cut the whole line to the width, cell by cell.
        std::size_t used = 0;
        ScreenLine fitted;
        for (Cell& c : cells) {
            if (used >= w) {
                break;
            }
            c.text = Cut(c.text, w - used);
            used += Width(c.text);
            fitted.push_back(std::move(c));
        }
        out.push_back(std::move(fitted));
    };

    std::string title = "KESTREL station  " + std::to_string(slots.size()) + " slot" +
                        (slots.size() == 1 ? "" : "s");
    if (!info.hotplug.empty()) {
        title += "  " + info.hotplug;
    }
    if (!info.lot.empty()) {
        title += "  lot " + info.lot;
    }
    if (!info.operatorName.empty()) {
        title += "  operator " + info.operatorName;
    }
    // Ending at once takes precedence over stopping.
    const std::string right = facts.atOnce     ? "ending now"
                              : facts.stopping ? "stopping: finishing"
                                               : "q stops";
    // The title is fitted to the width minus the right text and one space, so the right text ends
    // at the last column. When the terminal is too narrow for both, the title becomes empty.
    const std::size_t room = w > Width(right) + 1 ? w - Width(right) - 1 : 0;
    line({{Fit(title, room) + " ", Paint::Title},
          {right, facts.stopping ? Paint::Warn : Paint::Title}});
    // Which firmware the bench writes; where the line is cut, the digest's end goes first.
    line({{"Catalogue " + info.dataSetLine, Paint::Dim}});

    std::string totals = "Updated " + std::to_string(t.updated) + "  Up to date " +
                         std::to_string(t.upToDate) + "  Failed " + std::to_string(t.failed) +
                         "  Yield " +
                         (t.yield < 0 ? std::string("-") : Fixed(100 * t.yield, 1) + "%");
    if (t.lotCount >= 0) {
        totals += "  Lot " + std::to_string(t.lotDone) + " of " + std::to_string(t.lotCount);
    }
    line({{totals}});

    std::string rates =
        "Per hour " + (t.perHourLastHour < 0 ? std::string("-") : Fixed(t.perHourLastHour, 0)) +
        " last hour, " +
        (t.perHourSinceStart < 0 ? std::string("-") : Fixed(t.perHourSinceStart, 0)) +
        " since start  Elapsed " + Duration(t.elapsedMs) + "  Repeats " + std::to_string(t.repeats);
    line({{rates}});

    if (!t.failedBy.empty()) {
        std::string failed = "Failed:";
        for (const auto& [name, n] : t.failedBy) {
            failed += " " + name + " " + std::to_string(n) + ",";
        }
        // Removes the comma after the last entry, which always exists because failedBy is not
        // empty here, e.g. "Failed: crc 2, timeout 1".
        failed.pop_back();
        line({{failed, Paint::Fail}});
    } else {
        // A line is written even when the note is empty, so the header is always HEADER_LINES
        // tall.
        line({{facts.lastNote, Paint::Dim}});
    }

    const int slotRows = rows - HEADER_LINES;
    // Two lines per slot only when every slot fits that way. At 24 rows there are 18 slot rows: 9
    // slots get two lines each, and 10 slots get one.
    const bool twoLines = slotRows >= 2 * static_cast<int>(slots.size());
    const std::size_t fixed = LABEL_WIDTH + PORT_WIDTH;
    if (twoLines) {
        line({{Fit("SLOT", LABEL_WIDTH) + Fit("PORT", PORT_WIDTH) + "STATE", Paint::Heading}});
    } else {
        // The one-line layout keeps 22 columns for DEVICE (9) and PASS/FAIL; STATE gets the rest.
        line({{Fit("SLOT", LABEL_WIDTH) + Fit("PORT", PORT_WIDTH) +
                   Fit("STATE", w > fixed + 22 ? w - fixed - 22 : 1) + Fit("DEVICE", 9) +
                   "PASS/FAIL",
               Paint::Heading}});
    }
    const int perSlot = twoLines ? 2 : 1;
    const int count = static_cast<int>(slots.size());
    const int capacity = std::max(0, slotRows) / perSlot;
    // When not all fit, the last line says how many are left out.
    const int shown = count <= capacity ? count : std::max(0, slotRows - 1) / perSlot;
    for (int i = 0; i < shown; ++i) {
        const Slot& s = slots[static_cast<std::size_t>(i)];
        // With virtual time, each slot's times are read from its own clock.
        const int64_t slotNow = info.virtualTime ? s.clockMs : realMs;
        const std::string head = Fit(s.label, LABEL_WIDTH) + Fit(ShortPort(s), PORT_WIDTH);
        if (twoLines) {
            const std::string counts = "  " + Counts(s);
            const std::size_t stateWidth =
                w > fixed + Width(counts) ? w - fixed - Width(counts) : 1;
            line({{head, Paint::Normal},
                  {Fit(StateWithBar(s, static_cast<int>(stateWidth)), stateWidth),
                   StatePaint(s.state)},
                  {counts, Paint::Normal}});
            // The second line starts under the port column. Device, image and times take fixed
            // widths when present, and the detail follows them.
            std::string second = std::string(LABEL_WIDTH, ' ');
            const std::string device = DeviceText(s);
            const std::string image = ImageText(s);
            const std::string times = SlotTimes(s, slotNow);
            if (!device.empty()) {
                second += Fit(device, 16);
            }
            if (!image.empty()) {
                second += Fit(image, 15);
            }
            if (!times.empty()) {
                second += Fit(times, 13);
            }
            second += Detail(s);
            line({{second,
                   s.repeat && (s.inFlight || s.removalPending) ? Paint::Warn : Paint::Dim}});
        } else {
            const std::size_t stateWidth = w > fixed + 22 ? w - fixed - 22 : 1;
            line({{head, Paint::Normal},
                  {Fit(StateWithBar(s, static_cast<int>(stateWidth)), stateWidth),
                   StatePaint(s.state)},
                  {Fit(DeviceText(s).substr(0, 8), 9) + std::to_string(s.passed) + "/" +
                       std::to_string(s.failed),
                   Paint::Normal}});
        }
    }
    if (shown < static_cast<int>(slots.size()) && static_cast<int>(out.size()) < rows) {
        line({{"... " + std::to_string(slots.size() - static_cast<std::size_t>(shown)) +
                   " more slots: enlarge the terminal",
               Paint::Dim}});
    }
    if (static_cast<int>(out.size()) > rows) {
        // Only needed when the header alone is taller than the terminal; a negative rows value
        // gives no lines.
        out.resize(static_cast<std::size_t>(std::max(rows, 0)));
    }
    return out;
}

} // namespace station
