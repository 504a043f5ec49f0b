// The station's output when standard output is no terminal: one line per slot event,
// with the seconds since the start and the slot's label, and the totals after each outcome.
#include <cstdio>
#include <map>

#include "ui/console/station/screen_layout.h"
#include "ui/console/station/view.h"

namespace station {
namespace {

// Set by Start; its model stays null until then, so slot lines never come before the start line.
StationInfo info;
// Keeps each slot's last line, so a change that leaves the line the same prints nothing.
std::map<std::string, std::string> told; // slot label -> its last line

void Out(const std::string& text) {
    // Seconds with one decimal, right-aligned in eight columns: 12345 ms gives "    12.3". Without
    // a clock every line shows 0.0.
    const double seconds = info.realMs != nullptr ? static_cast<double>(info.realMs()) / 1000.0 : 0;
    std::printf("%8.1f %s\n", seconds, text.c_str());
    std::fflush(stdout);
}

void Start(const StationInfo& i) {
    info = i;
    std::string text = "station";
    if (!info.lot.empty()) {
        text += ", lot " + info.lot;
    }
    if (!info.operatorName.empty()) {
        text += ", operator " + info.operatorName;
    }
    if (info.count >= 0) {
        text += ", " + std::to_string(info.count) + " devices to pass";
    }
    if (!info.dataSetLine.empty()) {
        text += ", catalogue " + info.dataSetLine;
    }
    Out(text);
}

void SlotChanged(const Slot& s) {
    if (info.model == nullptr) {
        return; // before the start line
    }
    // The physical port names the slot's place better than the device path, so it is used when
    // known.
    std::string port = !s.physicalPort.empty() ? s.physicalPort : s.port;
    const std::string text = s.label + " (" + port + "): " + SlotLine(s);
    std::string& last = told[s.label];
    if (text != last) {
        last = text;
        Out(text);
    }
}

void Progress(const Slot&) {}
void ChildEvent(const Slot&, const Json&) {}

std::string Percent(double fraction) {
    char text[16];
    // A fraction of 0.873 gives "87.3%"; sixteen bytes hold any percent a yield between 0 and 1
    // can give.
    std::snprintf(text, sizeof text, "%.1f%%", 100 * fraction);
    return text;
}

void TotalsLine(const Totals& t) {
    std::string text = "totals: updated " + std::to_string(t.updated) + ", up to date " +
                       std::to_string(t.upToDate) + ", failed " + std::to_string(t.failed);
    // A negative yield means none is known yet, and it is left out of the line.
    if (t.yield >= 0) {
        text += ", yield " + Percent(t.yield);
    }
    if (t.lotCount >= 0) {
        text += ", lot " + std::to_string(t.lotDone) + "/" + std::to_string(t.lotCount);
    }
    Out(text);
}

void Note(const std::string& text) {
    Out("note: " + text);
}

void Stopping(bool atOnce) {
    Out(atOnce ? "ending now: every child is ended at once"
               : "stopping: no new device; the devices under way are finished");
}

int DueInMs() {
    return -1;
}
void Tick() {}
int KeyFd() {
    return -1;
}
int ReadKeys() {
    return 0;
}
void Resize() {}

void End(int code, const std::string& reason, const std::string& summary) {
    Out("ended: " + reason + " (exit code " + std::to_string(code) + ")");
    // The totals table follows on standard output after a blank line, flushed so it shows before
    // the process ends.
    std::fputs(("\n" + summary).c_str(), stdout);
    std::fflush(stdout);
}

void Restore() {}

const StationView LINES{.start = Start,
                        .slotChanged = SlotChanged,
                        .progress = Progress,
                        .childEvent = ChildEvent,
                        .totals = TotalsLine,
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

const StationView& LinesView() {
    return LINES;
}

} // namespace station
