// The station's model: slot states from the children's events, records, totals.
#include "ui/console/station/station_model.h"

#include "ui/console/record.h"

#include <algorithm>
#include <cstdio>

namespace station {
namespace {

// The span of the last-hour rate, and the age at which Record drops an outcome time from
// outcomeTimes_.
constexpr int64_t HOUR_MS = 3'600'000;
constexpr double MS_PER_S = 1000.0;

// Pairs each SlotState with the name it has in JSON events; SlotStateName scans the table in
// order.
struct StateName {
    SlotState state;
    const char* name;
};

constexpr StateName STATE_NAMES[] = {
    {SlotState::NoAdapter, "no-adapter"},    {SlotState::Starting, "starting"},
    {SlotState::Waiting, "waiting"},         {SlotState::Identifying, "identifying"},
    {SlotState::Programming, "programming"}, {SlotState::Finishing, "finishing"},
    {SlotState::Passed, "passed"},           {SlotState::Failed, "failed"},
    {SlotState::Stopped, "stopped"},         {SlotState::Restarting, "restarting"},
};

// An outcome name as children send it, and the words a slot row shows for it.
struct OutcomeText {
    const char* name;
    const char* words;
};

// Short enough for a slot's row.
constexpr OutcomeText OUTCOME_WORDS[] = {
    {"updated", "updated"},
    {"identified", "identified"},
    {"up-to-date", "up to date"},
    {"unsupported", "no image for this device"},
    {"no-identity", "no identity"},
    {"programming-failed", "record refused"},
    {"final-not-acknowledged", "final packet not acknowledged"},
    {"device-changed", "device changed before the end"},
    {"device-lost", "device no longer heard"},
    {"adapter-lost", "adapter lost"},
    {"no-device", "no device"},
    {"no-adapter", "no adapter"},
    {"port-busy", "port busy"},
    {"no-permission", "no permission"},
    {"interrupted", "interrupted"},
    {"stopped", "stopped"},
    {"error", "error"},
};

// Keeps only the low 16 bits and prints them as four upper-case hex digits, zero-padded: 0x1A2B3
// gives "A2B3". Five characters at most, with the terminator, fit the 8-byte buffer.
std::string Hex4(uint64_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04llX", static_cast<unsigned long long>(value & 0xFFFFu));
    return text;
}

// An absent key or a non-string value gives "", so a malformed field reads as empty and nothing
// throws.
std::string Str(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only JSON integers count; a float, a string or an absent key gives the fallback, 0 unless one is
// passed.
int64_t Int(const Json& j, const char* key, int64_t otherwise = 0) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : otherwise;
}

// Records carry null, not "", for an unset lot, operator, port or serial.
Json NullOr(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// The key of a device in updatedDevices_ and its name in lastResult: 100 and 4000 give "100:4000".
std::string IdentityText(uint16_t n1, uint16_t n2) {
    return std::to_string(n1) + ":" + std::to_string(n2);
}

} // namespace

// Any value missing from STATE_NAMES gives "?".
const char* SlotStateName(SlotState state) {
    for (const StateName& s : STATE_NAMES) {
        if (s.state == state) {
            return s.name;
        }
    }
    return "?";
}

// "identified" passes here, but Record counts it under upToDate, because only "updated" goes to
// totals_.updated.
bool OutcomePasses(const std::string& outcome) {
    return outcome == "updated" || outcome == "up-to-date" || outcome == "identified";
}

// A name missing from the table gets its hyphens turned to spaces, so "some-new-name" reads "some
// new name".
std::string OutcomeWords(const std::string& outcome) {
    for (const OutcomeText& o : OUTCOME_WORDS) {
        if (outcome == o.name) {
            return o.words;
        }
    }
    std::string words = outcome;
    std::replace(words.begin(), words.end(), '-', ' ');
    return words;
}

// The lot size is stored once; TotalsAt copies it into every snapshot.
StationModel::StationModel(const ModelConfig& config, ModelSink sink)
    : config_(config), sink_(std::move(sink)) {
    totals_.lotCount = config.count;
}

// The new slot is shown at once in its default NoAdapter state. The returned index is what every
// other method takes as slot. push_back can move slots_, so Slot references taken earlier through
// At no longer hold.
int StationModel::AddSlot(const std::string& label, const std::string& port,
                          const std::string& physicalPort) {
    Slot s;
    s.label = label;
    s.port = port;
    s.physicalPort = physicalPort;
    slots_.push_back(s);
    Show(slots_.back());
    return static_cast<int>(slots_.size() - 1);
}

// With 3 devices passed and 2 slots in flight, the lot has taken 5.
int StationModel::Reserved() const {
    int reserved = Passed();
    for (const Slot& s : slots_) {
        reserved += s.inFlight ? 1 : 0;
    }
    return reserved;
}

// In virtual time realMs is ignored and the clock is the largest slot clock, or 0 with no slots.
int64_t StationModel::NowMs(int64_t realMs) const {
    if (!config_.virtualTime) {
        return realMs;
    }
    int64_t furthest = 0;
    for (const Slot& s : slots_) {
        furthest = std::max(furthest, s.clockMs);
    }
    return furthest;
}

// Works on a copy, so the stored totals keep their -1 rates. Example: 10 devices at 1,800,000 ms
// give 10 × 3,600,000 / 1,800,000 = 20 per hour since start.
Totals StationModel::TotalsAt(int64_t realMs) const {
    Totals t = totals_;
    const int64_t now = NowMs(realMs);
    t.elapsedMs = now;
    t.lotDone = Passed();
    // Yield and both rates stay -1 until a device is counted, and the rates also need a clock past
    // 0.
    if (t.devices > 0) {
        t.yield = static_cast<double>(Passed()) / t.devices;
        if (now > 0) {
            t.perHourSinceStart =
                static_cast<double>(t.devices) * HOUR_MS / static_cast<double>(now);
            // Only outcomes strictly newer than now - HOUR_MS count. Within the first hour the
            // divisor is the time elapsed so far, not a full hour.
            const auto recent = std::count_if(outcomeTimes_.begin(), outcomeTimes_.end(),
                                              [now](int64_t at) { return at > now - HOUR_MS; });
            t.perHourLastHour =
                static_cast<double>(recent) * HOUR_MS / static_cast<double>(std::min(now, HOUR_MS));
        }
    }
    return t;
}

void StationModel::ChildStarted(int slot, int pid, const std::string& port, int64_t realMs) {
    Slot& s = At(slot);
    s.pid = pid;
    // An empty port keeps the one the slot already has.
    if (!port.empty()) {
        s.port = port;
    }
    // A new child's t starts again from zero. In virtual time the slot's clock at this start
    // becomes the offset, so the slot clock keeps rising across restarts.
    s.childOffsetMs = config_.virtualTime ? s.clockMs : 0;
    if (!config_.virtualTime) {
        s.clockMs = realMs;
    }
    // Forgets what the last child said. childStart goes back to null and adapterKnown to false, so
    // Derived shows Starting until the new child's start and adapter events arrive. notJsonTold is
    // not reset here.
    s.inFlight = false;
    s.removalPending = false;
    s.adapterPresent = false;
    s.adapterKnown = false;
    s.childStart = Json();
    s.lastT = 0;
    s.state = SlotState::Starting;
    s.why.clear();
    Show(s);
}

void StationModel::ChildLine(int slot, const std::string& line, int64_t realMs) {
    Slot& s = At(slot);
    // Parses without exceptions: a bad line gives a discarded value rather than throwing.
    Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("event")) {
        // Only the first line of a slot that is not an event is told, cut to 80 characters. Later
        // ones, including those from the slot's later children, are dropped silently.
        if (!s.notJsonTold && sink_.note) {
            sink_.note("slot " + s.label +
                       ": the child wrote a line that is no event: " + line.substr(0, 80));
        }
        s.notJsonTold = true;
        return;
    }
    // An event without an integer t keeps the last t seen.
    if (event.contains("t") && event["t"].is_number_integer()) {
        s.lastT = event["t"].get<int64_t>();
    }
    // Example: a child started at slot clock 60,000 that reports t 5,000 puts the slot at 65,000.
    s.clockMs = config_.virtualTime ? s.childOffsetMs + s.lastT : realMs;
    // The event first, then what it changed on the slot.
    if (sink_.event) {
        // The listener sees the raw event while the slot still holds its state from before the
        // event.
        sink_.event(s, event);
    }
    Apply(slot, event);
}

void StationModel::OnStart(Slot& s, const Json& e) {
    s.childStart = e;
}

void StationModel::OnAdapter(Slot& s, const Json& e) {
    s.adapterKnown = true;
    // Any state other than "found" marks the adapter absent. The serial and the note change only
    // when it is found.
    s.adapterPresent = Str(e, "state") == "found";
    if (s.adapterPresent) {
        s.adapterSerial = Str(e, "serial");
        s.note.clear();
    }
}

void StationModel::OnSearching(Slot& s, const Json&) {
    // A searching event also means the adapter is present and any removed device is gone.
    // searchingT is where a synthesized record's seconds start.
    s.adapterKnown = true;
    s.adapterPresent = true;
    s.removalPending = false;
    s.searchingT = s.lastT;
    // While a device is still in flight, its reason is kept.
    if (!s.inFlight) {
        s.why.clear();
    }
}

void StationModel::OnUnplugged(Slot& s, const Json&) {
    s.removalPending = false;
    s.note.clear(); // the note on waiting for the removal
    if (!s.inFlight) {
        s.why.clear();
    }
}

void StationModel::OnNote(Slot& s, const Json& e) {
    s.note = Str(e, "text");
}

// A device answered; the first answer of a device (a bridge pass and the main pass are one
// device) starts its turn.
void StationModel::OnDevice(Slot& s, const Json& e) {
    // Every device event refreshes the identity. Only the first one while nothing is in flight
    // starts a turn, so the main pass after a bridge pass keeps the turn's start time, attempt
    // counts and image time.
    s.adapterKnown = true;
    s.adapterPresent = true;
    s.removalPending = false;
    s.device = e;
    s.note.clear();
    s.identityKnown = true;
    s.number1 = static_cast<uint16_t>(Int(e, "number1"));
    s.number2 = static_cast<uint16_t>(Int(e, "number2"));
    if (s.inFlight) {
        return;
    }
    s.inFlight = true;
    s.deviceStartMs = s.clockMs;
    s.deviceT = s.lastT;
    s.imageT = -1;
    s.entry.clear();
    s.entryVersion.clear();
    s.expectedSeconds = 0;
    s.percent = -1;
    s.pass.clear();
    s.failedIdentity = s.failedRecords = s.failedFinal = s.failedBridge = 0;
    s.lastCause.clear();
    // Flags the device when the same identity was updated earlier in the run. Record sets this
    // again from the outcome's identity.
    s.repeat = updatedDevices_.count(IdentityText(s.number1, s.number2)) > 0;
    s.why.clear();
}

void StationModel::OnImage(Slot& s, const Json& e) {
    // An image event with no entry sets only the reason from why_none: "unsupported" shows "no
    // image for this device".
    if (!e.contains("entry") || e["entry"].is_null()) {
        s.why = OutcomeWords(Str(e, "why_none"));
        return;
    }
    s.entry = Str(e, "entry");
    s.entryVersion = Str(e, "entry_version");
    // Keeps the turn's first image time, so a later pass does not restart the programming seconds.
    if (s.imageT < 0) {
        s.imageT = s.lastT;
    }
    if (e.contains("line_seconds") && e["line_seconds"].is_number()) {
        s.expectedSeconds = e["line_seconds"].get<double>();
    }
    s.pass = Str(e, "pass");
    // 0 rather than -1, so the bar shows from the start of the pass.
    s.percent = 0;
}

void StationModel::OnProgress(Slot& s, const Json& e) {
    s.percent = static_cast<int>(Int(e, "percent"));
    s.pass = Str(e, "pass");
}

void StationModel::OnAttemptFailed(Slot& s, const Json& e) {
    const std::string what = Str(e, "what");
    // Any what other than identity, record or final is counted as a bridge failure.
    int& counter = what == "identity" ? s.failedIdentity
                   : what == "record" ? s.failedRecords
                   : what == "final"  ? s.failedFinal
                                      : s.failedBridge;
    ++counter;
    // Only the latest cause is kept; Record uses it to add "(adapter gone)".
    s.lastCause = Str(e, "cause");
}

void StationModel::OnOutcome(Slot& s, const Json& e) {
    // The outcome's time is the slot clock that ChildLine has just set.
    Outcome(s, e, s.clockMs);
}

void StationModel::Apply(int slot, const Json& event) {
    struct Handler {
        const char* event;
        void (StationModel::*apply)(Slot&, const Json&);
        // shown forces a slot change even when the state, why and note stayed the same.
        bool shown; // always a slot change, whatever the state
    };
    static constexpr Handler HANDLERS[] = {
        {"start", &StationModel::OnStart, false},
        {"adapter", &StationModel::OnAdapter, false},
        {"searching", &StationModel::OnSearching, false},
        {"unplugged", &StationModel::OnUnplugged, false},
        {"note", &StationModel::OnNote, false},
        {"device", &StationModel::OnDevice, true},
        {"image", &StationModel::OnImage, true},
        {"progress", &StationModel::OnProgress, false},
        {"attempt-failed", &StationModel::OnAttemptFailed, false},
        {"outcome", &StationModel::OnOutcome, true},
    };
    Slot& s = At(slot);
    const std::string name = Str(event, "event");
    const SlotState before = s.state;
    const std::string whyBefore = s.why;
    const std::string noteBefore = s.note;
    bool shown = false;
    // The loop does not stop at a match; each name occurs once, so at most one handler runs. An
    // unknown event runs none but still re-derives the state.
    for (const Handler& h : HANDLERS) {
        if (name == h.event) {
            (this->*h.apply)(s, event);
            shown = h.shown;
        }
    }
    s.state = Derived(s);
    // Anything else that changed is told as a full slot change. A plain progress event goes only
    // to the progress sink, so a moving bar does not redraw the slot.
    if (shown || s.state != before || s.why != whyBefore || s.note != noteBefore) {
        Show(s);
    } else if (name == "progress" && sink_.progress) {
        sink_.progress(s);
    }
    // Comes after Show, so an outcome's totals follow its slot change.
    TellTotals();
}

SlotState StationModel::Derived(const Slot& s) const {
    // Order of precedence: a stopped or restarting slot with no child keeps its state; then a
    // device in flight; then a result waiting for removal; then no child; then start and adapter.
    if (s.state == SlotState::Stopped || s.state == SlotState::Restarting) {
        if (s.pid == 0) {
            return s.state;
        }
    }
    if (s.inFlight) {
        // While stopping, only devices whose image was already chosen show Finishing; those still
        // identifying stay Identifying.
        if (stopping_ && s.imageT >= 0) {
            return SlotState::Finishing;
        }
        return s.imageT >= 0 ? SlotState::Programming : SlotState::Identifying;
    }
    if (s.removalPending) {
        // A prefix test: "PASS 100:4000 updated" shows Passed, and any "FAIL …" shows Failed.
        return s.lastResult.rfind("PASS", 0) == 0 ? SlotState::Passed : SlotState::Failed;
    }
    // With no child, the state that ChildEnded or SetIdle set is kept.
    if (s.pid == 0) {
        return s.state;
    }
    if (s.childStart.is_null() || !s.adapterKnown) {
        return SlotState::Starting;
    }
    return s.adapterPresent ? SlotState::Waiting : SlotState::NoAdapter;
}

void StationModel::Outcome(Slot& s, const Json& event, int64_t atMs) {
    const std::string outcome = Str(event, "name");
    Json record =
        event.contains("record") && event["record"].is_object() ? event["record"] : Json::object();
    // The identity the record names is the one read last.
    if (record.contains("identity") && record["identity"].is_object()) {
        s.identityKnown = true;
        s.number1 = static_cast<uint16_t>(Int(record["identity"], "number1"));
        s.number2 = static_cast<uint16_t>(Int(record["identity"], "number2"));
    }
    Record(s, std::move(record), outcome, atMs);
}

void StationModel::Record(Slot& s, Json record, const std::string& outcome, int64_t atMs) {
    // The repeat test comes before the insert, so a device's first update is not flagged. Only
    // "updated" enters the set, so a device found up to date twice is no repeat. An unidentified
    // record is never a repeat.
    const bool identified = record.contains("identity") && record["identity"].is_object();
    const std::string key = IdentityText(s.number1, s.number2);
    s.repeat = identified && updatedDevices_.count(key) > 0;
    if (identified && outcome == "updated") {
        updatedDevices_.insert(key);
    }
    // The station's own fields are added over whatever the child put in the record.
    record["slot"] = s.label;
    record["physical_port"] = NullOr(s.physicalPort);
    record["lot"] = NullOr(config_.lot);
    record["operator"] = NullOr(config_.operatorName);
    record["repeat"] = s.repeat;

    const bool passes = OutcomePasses(outcome);
    // Each call counts one device, so a device with a passing bridge pass and a main pass adds two
    // to devices and to outcomeTimes_.
    ++totals_.devices;
    totals_.repeats += s.repeat ? 1 : 0;
    if (outcome == "updated") {
        ++totals_.updated;
    } else if (passes) {
        ++totals_.upToDate;
    } else {
        ++totals_.failed;
        ++totals_.failedBy[outcome];
    }
    outcomeTimes_.push_back(atMs);
    // Drops times at or before the station clock minus an hour, which matches the strict > test in
    // TotalsAt.
    while (!outcomeTimes_.empty() && outcomeTimes_.front() <= NowMs(atMs) - HOUR_MS) {
        outcomeTimes_.pop_front();
    }
    (passes ? s.passed : s.failed) += 1;
    // The device behind a bridge passed: the main device is still on the fixture and its
    // own pass follows, so the slot's turn goes on (a bridge pass that fails ends it).
    if (passes && record.value("pass", std::string()) == "bridge") {
        if (sink_.record) {
            sink_.record(record, s);
        }
        totalsAtMs_ = atMs;
        return;
    }
    s.inFlight = false;
    // removalPending makes Derived show Passed or Failed until a searching, unplugged or device
    // event, or the child's end.
    s.removalPending = true;
    const std::string who = identified ? " " + key : "";
    // For example "FAIL 100:4000 no identity", or "FAIL no identity" when the record has no
    // identity.
    s.lastResult = passes ? "PASS" + who + " " + OutcomeWords(outcome)
                          : "FAIL" + who + " " + OutcomeWords(outcome);
    // A failure that came of the adapter being pulled says so: that is what to see to.
    s.why = passes ? "" : OutcomeWords(outcome);
    // An adapter-lost outcome already names the adapter, so the suffix is not added to it.
    if (!passes && s.lastCause == "adapter-gone" && outcome != "adapter-lost") {
        s.why += " (adapter gone)";
    }
    s.lastCause.clear();
    if (sink_.record) {
        sink_.record(record, s);
    }
    // TellTotals, called after the slot is shown, sends these totals and resets this to -1.
    totalsAtMs_ = atMs; // told once the slot's change is
}

void StationModel::TellTotals() {
    if (totalsAtMs_ >= 0 && sink_.totals) {
        sink_.totals(TotalsAt(totalsAtMs_));
    }
    totalsAtMs_ = -1;
}

Json StationModel::SynthesizedRecord(const Slot& s, const std::string& outcome, int code) const {
    Json r;
    r["time"] = UtcNow();
    r["host"] = config_.host;
    const Json& start = s.childStart;
    // The port comes from the child's start event; failing that, "simulated:" plus its scenario;
    // failing that, the slot's port, or null.
    r["port"] = start.contains("port") && start["port"].is_string() ? start["port"]
                : start.contains("scenario") && start["scenario"].is_string()
                    ? Json("simulated:" + start["scenario"].get<std::string>())
                    : NullOr(s.port);
    r["adapter_serial"] = NullOr(s.adapterSerial);
    r["mode"] = "update";
    if (s.device.is_object()) {
        r["identity"] = {{"number1", Int(s.device, "number1")},
                         {"number2", Int(s.device, "number2")},
                         {"codeH", Hex4(static_cast<uint64_t>(Int(s.device, "codeH")))},
                         {"codeB", Hex4(static_cast<uint64_t>(Int(s.device, "codeB")))},
                         {"codeS", Hex4(static_cast<uint64_t>(Int(s.device, "codeS")))}};
    } else {
        r["identity"] = nullptr;
    }
    if (!s.entry.empty()) {
        r["entry"] = {{"name", s.entry}, {"version", s.entryVersion}};
    } else {
        r["entry"] = nullptr;
    }
    // why_none is the outcome itself only when no entry was chosen.
    r["why_none"] = s.entry.empty() ? Json(outcome) : Json(nullptr);
    r["outcome"] = outcome;
    r["exit_code"] = code;
    r["failed_attempts"] = {
        {"identity", s.failedIdentity}, {"records", s.failedRecords}, {"final", s.failedFinal}};
    if (s.failedBridge > 0) {
        r["failed_attempts"]["bridge"] = s.failedBridge;
    }
    // From the child's t, each clamped at 0. With searchingT 1,000, deviceT 4,000, imageT 5,000
    // and lastT 20,000, searching is 3.0 s, programming 15.0 s and total 19.0 s; programming is 0
    // when no image was chosen.
    const double total = static_cast<double>(std::max<int64_t>(0, s.lastT - s.searchingT));
    const double searching = static_cast<double>(std::max<int64_t>(0, s.deviceT - s.searchingT));
    const double programming =
        s.imageT >= 0 ? static_cast<double>(std::max<int64_t>(0, s.lastT - s.imageT)) : 0.0;
    r["seconds"] = {{"searching", searching / MS_PER_S},
                    {"programming", programming / MS_PER_S},
                    {"total", total / MS_PER_S}};
    r["program"] = Str(start, "program") + " " + Str(start, "program_version");
    // With no catalogue in the start event, the record has an empty object.
    r["catalogue"] = start.contains("catalogue") ? start["catalogue"] : Json::object();
    return r;
}

void StationModel::ChildEnded(int slot, const ChildEnd& end, int64_t realMs) {
    Slot& s = At(slot);
    if (!config_.virtualTime) {
        s.clockMs = realMs;
    }
    if (s.inFlight) {
        // The device's turn was cut short: its record says so, so that no device handled
        // in this run goes unrecorded.
        const std::string outcome = end.signaled ? "interrupted" : "error";
        // Signal 9 gives 137; any exit gives 1.
        const int code = end.signaled ? 128 + end.code : 1;
        Record(s, SynthesizedRecord(s, outcome, code), outcome, s.clockMs);
    }
    // The state is set directly here, since Derived keeps Stopped and Restarting for as long as
    // pid is 0.
    s.pid = 0;
    s.inFlight = false;
    s.removalPending = false;
    if (end.asked) {
        s.state = SlotState::Stopped;
        s.why = end.why;
    } else {
        // Only ends the station did not ask for are counted as restarts.
        ++s.restarts;
        s.state = SlotState::Restarting;
        std::string how = end.signaled ? "ended by signal " + std::to_string(end.code)
                                       : "exited with code " + std::to_string(end.code);
        if (!end.lastError.empty()) {
            how += ": " + end.lastError;
        }
        s.why = "the child " + how;
    }
    Show(s);
    TellTotals();
}

void StationModel::SetIdle(int slot, SlotState state, const std::string& why) {
    Slot& s = At(slot);
    // Nothing is told when the state and reason are unchanged, so repeated calls do not redraw the
    // slot.
    if (s.state == state && s.why == why) {
        return;
    }
    s.state = state;
    s.why = why;
    Show(s);
}

// The slot is not shown here. An empty physicalPort keeps the one already known.
void StationModel::SetPort(int slot, const std::string& port, const std::string& physicalPort) {
    Slot& s = At(slot);
    s.port = port;
    if (!physicalPort.empty()) {
        s.physicalPort = physicalPort;
    }
}

void StationModel::Stopping() {
    // The flag is never cleared. Only slots whose derived state changes are shown: in-flight
    // devices past the image choice become Finishing.
    stopping_ = true;
    for (Slot& s : slots_) {
        const SlotState before = s.state;
        s.state = Derived(s);
        if (s.state != before) {
            Show(s);
        }
    }
}

// Every slot change goes through here; with no slotChanged sink, it is dropped.
void StationModel::Show(Slot& s) {
    if (sink_.slotChanged) {
        sink_.slotChanged(s);
    }
}

} // namespace station
