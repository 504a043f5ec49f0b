// The station's output with --json: the children's events with their slot added, as they
// came (each keeps its child's own t and seq), and the station's own events (station, slot,
// totals, note, end), numbered by the station's seq on its own clock. Words for people (the
// totals table at the end) go to standard error.
#include <cstdio>
#include <map>

#include <unistd.h>

#include "kestrel_build_info.h"
#include "ui/console/station/view.h"

namespace station {
namespace {

// Copied whole at Start; its model stays null until then, which is how SlotChanged tells that the
// station event has not been written yet.
StationInfo info;
// Counts only the station's own events, so the first is numbered 1; the children's events keep the
// seq they came with and never move this one.
int64_t seq = 0;
// Holds each slot's event as dumped text before t and seq are added, so two reports with the same
// fields compare equal even at different times.
std::map<std::string, std::string> lastSlot; // slot -> its last slot event, without t and seq

Json NullOr(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// One event per line, flushed at once, so a reader of the stream sees each event as it happens and
// not when a buffer fills.
void Write(const Json& event) {
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The time comes from the model's NowMs given the real milliseconds, or from the real milliseconds
// alone when there is no model; it is 0 when no clock was given.
Json Own(const char* name) {
    Json e;
    e["version"] = 1;
    e["event"] = name;
    const int64_t real = info.realMs != nullptr ? info.realMs() : 0;
    e["t"] = info.model != nullptr ? info.model->NowMs(real) : real;
    e["seq"] = ++seq;
    return e;
}

// A negative rate stands for one not known yet and becomes null: -1 gives null, 0.5 stays 0.5.
Json Rate(double value) {
    return value < 0 ? Json(nullptr) : Json(value);
}

void Start(const StationInfo& i) {
    info = i;
    Json e = Own("station");
    e["program"] = "kestrel";
    e["program_version"] = kestrel_build::VERSION;
    e["catalogue"] = info.dataSet;
    e["pid"] = static_cast<int64_t>(getpid());
    e["hotplug"] = NullOr(info.hotplug);
    e["slots"] = Json::array();
    for (const Slot& s : info.model->Slots()) {
        e["slots"].push_back({{"slot", s.label},
                              {"port", NullOr(s.port)},
                              {"physical_port", NullOr(s.physicalPort)}});
    }
    e["lot"] = NullOr(info.lot);
    e["operator"] = NullOr(info.operatorName);
    e["count"] = info.count >= 0 ? Json(info.count) : Json(nullptr);
    e["record"] = NullOr(info.recordPath);
    e["journal"] = info.journal;
    e["virtual_time"] = info.virtualTime;
    Write(e);
}

void SlotChanged(const Slot& s) {
    if (info.model == nullptr) {
        return;
    }
    Json e;
    e["slot"] = s.label;
    e["state"] = SlotStateName(s.state);
    e["port"] = NullOr(s.port);
    e["physical_port"] = NullOr(s.physicalPort);
    // A pid of 0 or below means no child runs in the slot, so it is written as null.
    e["pid"] = s.pid > 0 ? Json(s.pid) : Json(nullptr);
    e["why"] = NullOr(s.why);
    // The device is named only while it is in flight or waiting for removal; numbers 3 and 7 give
    // "3:7".
    e["device"] = s.identityKnown && (s.inFlight || s.removalPending)
                      ? Json(std::to_string(s.number1) + ":" + std::to_string(s.number2))
                      : Json(nullptr);
    e["repeat"] = s.repeat && (s.inFlight || s.removalPending);
    e["passed"] = s.passed;
    e["failed"] = s.failed;
    e["restarts"] = s.restarts;
    // A change the events do not show (the child's note on the screen) is no slot event.
    std::string& last = lastSlot[s.label];
    if (e.dump() == last) {
        return;
    }
    last = e.dump();
    // The station's version, event, t and seq come first, then the slot's fields; the two sets
    // share no key.
    Json own = Own("slot");
    own.update(e);
    Write(own);
}

void Progress(const Slot&) {}

void ChildEvent(const Slot& s, const Json& event) {
    Json e;
    // The slot's label is set when seq is met, or after the loop when the event has none, so every
    // child event carries its slot.
    for (const auto& [key, value] : event.items()) {
        e[key] = value;
        if (key == "seq") {
            e["slot"] = s.label;
        }
    }
    if (!e.contains("slot")) {
        e["slot"] = s.label;
    }
    Write(e);
}

void TotalsEvent(const Totals& t) {
    Json e = Own("totals");
    e["devices"] = t.devices;
    e["updated"] = t.updated;
    e["up_to_date"] = t.upToDate;
    e["failed"] = t.failed;
    e["failed_by"] = Json::object();
    for (const auto& [name, n] : t.failedBy) {
        e["failed_by"][name] = n;
    }
    e["repeats"] = t.repeats;
    e["yield"] = Rate(t.yield);
    e["per_hour_last_hour"] = Rate(t.perHourLastHour);
    e["per_hour_since_start"] = Rate(t.perHourSinceStart);
    e["lot_count"] = t.lotCount >= 0 ? Json(t.lotCount) : Json(nullptr);
    e["lot_done"] = t.lotDone;
    // Milliseconds to seconds: 1500 gives 1.5.
    e["elapsed_s"] = static_cast<double>(t.elapsedMs) / 1000.0;
    Write(e);
}

void Note(const std::string& text) {
    Json e = Own("note");
    e["text"] = text;
    Write(e);
}

void Stopping(bool atOnce) {
    Note(atOnce ? "ending now: every child is ended at once"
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
    if (info.model != nullptr && info.realMs != nullptr) {
        // A last totals event, taken at the real time now, comes just before the end event.
        TotalsEvent(info.model->TotalsAt(info.realMs()));
    }
    Json e = Own("end");
    e["code"] = code;
    e["reason"] = reason;
    Write(e);
    // The table for people goes to standard error, so standard output holds nothing but JSON
    // lines.
    std::fputs(summary.c_str(), stderr);
}

void Restore() {}

const StationView JSON_VIEW{.start = Start,
                            .slotChanged = SlotChanged,
                            .progress = Progress,
                            .childEvent = ChildEvent,
                            .totals = TotalsEvent,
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

const StationView& JsonView() {
    return JSON_VIEW;
}

} // namespace station
