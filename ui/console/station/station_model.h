// What the station knows of its slots, told by the children's events: each slot's state,
// the device under way, its counts; the totals of the run; the record of each device
// outcome. Pure logic, with no process, file or terminal in it: the supervisor feeds it
// lines and process ends, and it tells its sink what changed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace station {

using Json = nlohmann::ordered_json;

// What a slot shows. Each has a name for the JSON events (SlotStateName).
enum class SlotState {
    NoAdapter,   // no adapter in the slot (or the child has lost it)
    Starting,    // the child has been started and has not yet said where it stands
    Waiting,     // the adapter is there; waiting for a device
    Identifying, // a device answered; its image is being chosen
    Programming, // the image goes out
    Finishing,   // programming while the station stops: the device is taken to its end
    Passed,      // updated or up to date; waiting for the device to be removed
    Failed,      // any other outcome; waiting for the device to be removed
    Stopped,     // the child ended as asked
    Restarting,  // the child ended on its own; it is started again shortly
};

const char* SlotStateName(SlotState state);

// How a child process ended.
struct ChildEnd {
    bool signaled = false;
    int code = 0;          // the exit code, or the signal's number
    bool asked = false;    // the station asked it to end (or it ran out its own time)
    std::string why;       // for an end that was asked: the reason shown on the slot
    std::string lastError; // the last line it wrote on stderr
};

struct Slot {
    std::string label;
    std::string port;         // as given, or the tty now used for a physical port
    std::string physicalPort; // "" for a pty or a simulated bench, or while unknown
    SlotState state = SlotState::NoAdapter;
    std::string why;  // FAIL's reason, why the child ended, a note from the child
    int pid = 0;      // the child's; 0 none running
    int restarts = 0; // children that ended on their own

    // The device under way (inFlight), or the last one.
    bool inFlight = false;
    bool removalPending = false; // an outcome was told; the device is still on
    bool adapterPresent = false;
    bool adapterKnown = false; // the child has said whether it has the adapter
    bool identityKnown = false;
    uint16_t number1 = 0;
    uint16_t number2 = 0;
    std::string entry;          // "DVA1_EN"; "" none chosen
    std::string entryVersion;   // "01.02"
    std::string pass;           // "bridge" or "main" of the last progress
    int percent = -1;           // of the current pass; -1 before the first progress
    int64_t deviceStartMs = 0;  // on the slot's clock, at the device's identity
    double expectedSeconds = 0; // the current pass's image: its time on the line
    bool repeat = false;        // the device was updated before in this run
    std::string lastResult;     // "PASS 100:4000" / "FAIL no identity": shown while waiting
    std::string note;           // the child's last note for people ("" none)

    int passed = 0;
    int failed = 0;
    int64_t clockMs = 0; // the slot's clock: the station's, or (virtual time) its children's

    // What a record needs when the child goes before its outcome.
    Json childStart; // the child's start event
    std::string adapterSerial;
    Json device; // the last device event
    int failedIdentity = 0;
    int failedRecords = 0;
    int failedFinal = 0;
    int failedBridge = 0;
    std::string lastCause;  // of the device's last failed attempt ("adapter-gone", ...)
    int64_t searchingT = 0; // child's t at the last searching event
    int64_t deviceT = 0;
    int64_t imageT = -1;
    int64_t lastT = 0;
    int64_t childOffsetMs = 0; // virtual time: the slot's clock at this child's start
    bool notJsonTold = false;
};

struct Totals {
    int devices = 0;
    int updated = 0;
    int upToDate = 0;
    int failed = 0;
    int repeats = 0;
    std::map<std::string, int> failedBy; // outcome name -> devices
    double yield = -1;                   // passed / devices; -1 before the first
    double perHourLastHour = -1;         // -1 before the first outcome
    double perHourSinceStart = -1;
    int64_t lotCount = -1; // --count; -1 none
    int lotDone = 0;       // devices passed
    int64_t elapsedMs = 0;
};

// What the model tells. Any member may be empty.
struct ModelSink {
    std::function<void(const Slot&)> slotChanged;         // state, reason or counts changed
    std::function<void(const Slot&)> progress;            // the bar moved
    std::function<void(const Slot&, const Json&)> event;  // a child's event, as it came
    std::function<void(const Json&, const Slot&)> record; // a device's record, station fields in
    std::function<void(const Totals&)> totals;            // after each outcome
    std::function<void(const std::string&)> note;         // for people
};

struct ModelConfig {
    std::string lot;          // "" none
    std::string operatorName; // "" none
    std::string host;         // for records made by the station
    int64_t count = -1;       // the lot's size
    bool virtualTime = false; // slot clocks come from the children's own t
};

// Passed outcomes: updated, up to date (and identified, for completeness).
bool OutcomePasses(const std::string& outcome);
// Words for people for an outcome name: "no-identity" -> "no identity".
std::string OutcomeWords(const std::string& outcome);

class StationModel {
  public:
    StationModel(const ModelConfig& config, ModelSink sink);

    int AddSlot(const std::string& label, const std::string& port, const std::string& physicalPort);
    Slot& At(int slot) { return slots_[static_cast<std::size_t>(slot)]; }
    const std::vector<Slot>& Slots() const { return slots_; }

    // A child has been started on the slot (port: what it was given).
    void ChildStarted(int slot, int pid, const std::string& port, int64_t realMs);
    // One line of the child's standard output.
    void ChildLine(int slot, const std::string& line, int64_t realMs);
    // The child has ended and its output has been read to the end. A device that was under
    // way gets its record here, as interrupted (a signal) or error (an exit).
    void ChildEnded(int slot, const ChildEnd& end, int64_t realMs);
    // A slot with no child for now: the adapter is gone, or a restart is due.
    void SetIdle(int slot, SlotState state, const std::string& why);
    // The physical slot's port changed (an adapter back under another tty name).
    void SetPort(int slot, const std::string& port, const std::string& physicalPort);

    // The station stops: devices under way are shown as finishing.
    void Stopping();

    // Devices passed, and passed plus those under way (what the lot has taken).
    int Passed() const { return totals_.updated + totals_.upToDate; }
    int Reserved() const;
    bool SlotBusy(int slot) const { return slots_[static_cast<std::size_t>(slot)].inFlight; }

    // The station's clock: real milliseconds since start, or (virtual time) the furthest
    // slot clock.
    int64_t NowMs(int64_t realMs) const;
    Totals TotalsAt(int64_t realMs) const;

  private:
    void Apply(int slot, const Json& event);
    // One per event of a child, from Apply's table.
    void OnStart(Slot& s, const Json& e);
    void OnAdapter(Slot& s, const Json& e);
    void OnSearching(Slot& s, const Json& e);
    void OnUnplugged(Slot& s, const Json& e);
    void OnNote(Slot& s, const Json& e);
    void OnDevice(Slot& s, const Json& e);
    void OnImage(Slot& s, const Json& e);
    void OnProgress(Slot& s, const Json& e);
    void OnAttemptFailed(Slot& s, const Json& e);
    void OnOutcome(Slot& s, const Json& e);
    void Outcome(Slot& s, const Json& event, int64_t atMs);
    Json SynthesizedRecord(const Slot& s, const std::string& outcome, int code) const;
    void Record(Slot& s, Json record, const std::string& outcome, int64_t atMs);
    void Show(Slot& s);
    void TellTotals();
    SlotState Derived(const Slot& s) const;

    ModelConfig config_;
    ModelSink sink_;
    std::vector<Slot> slots_;
    bool stopping_ = false;
    Totals totals_;
    std::deque<int64_t> outcomeTimes_;     // station clock of each outcome in the last hour
    std::set<std::string> updatedDevices_; // "number1:number2"
    int64_t totalsAtMs_ = -1; // an outcome's totals to tell after its slot's change; -1 none
};

} // namespace station
