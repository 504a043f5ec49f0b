// What one device's turn came to, as scripts see it: a stable lower-case name and an exit
// code per outcome, the same in the record file, the transcript and the exit status.
#pragma once

#include <string>

// Exit codes that are not a device's outcome. A refused --catalogue bundle ends the program
// before any device with a code of its own, 40 to 45 (bundle/load.h); ExitCodeTable lists
// them with the rest.
constexpr int EXIT_UPDATED = 0;
constexpr int EXIT_ERROR = 1;   // could not start: record file, port that is no serial port
constexpr int EXIT_USAGE = 2;   // bad command line
constexpr int EXIT_STOPPED = 3; // --stop-after ran out, or a finish with no device under way
// 4 is the station's: it ended as asked but saw a device fail.
constexpr int EXIT_RECORD_FAILED = 5; // a record line could not be written: the run ended

enum class Outcome {
    Updated,              // 0: the update completed
    Identified,           // 0: --identify: identified, and an image would be programmed
    UpToDate,             // 10
    Unsupported,          // 20
    NoIdentity,           // 21
    ProgrammingFailed,    // 22
    FinalNotAcknowledged, // 23
    DeviceChanged,        // 24
    DeviceLost,           // 25: the device was no longer heard while it was being programmed
    AdapterLost,          // 26: the adapter went away during the device's update
    NoDevice,             // 30
    NoAdapter,            // 31
    PortBusy,             // 32
    NoPermission,         // 33
    Stopped,              // 3
    RecordFailed,         // 5: a record could not be written; the run ended
    Interrupted,          // 128 + the signal
    Error,                // 1: a result this program does not know
};

// The outcome's name ("up-to-date") and its exit code. For Interrupted the code depends on
// the signal: 129 SIGHUP, 130 SIGINT, 131 SIGQUIT, 143 SIGTERM (128 + its number).
const char* OutcomeName(Outcome outcome);
int OutcomeExitCode(Outcome outcome, int signal = 2);

// The outcome of an update cycle from the engine's result (engine/results.h). The engine
// gives RESULT_NO_DEVICE both for a device that was not found and for a final packet whose
// last attempt saw no echo; finalPacketSent tells them apart.
Outcome OutcomeOfResult(int result, bool finalPacketSent);

// The outcome of an identify run (IdentifyThread) from its result: RESULT_OK is a device
// identified that an image would be programmed for.
Outcome OutcomeOfIdentify(int result);

// What the failed attempts since the device last took one say of the link: nothing, a
// device no longer heard (no echo or no reply, and never a refusal) or an adapter that went
// away (its write failed, or it was known to be lost).
enum class LinkLoss { None, Device, Adapter };

// The outcome of a device's turn once the link's state is known: a failed record, final
// packet or identification whose adapter went away is an adapter lost, whenever it came;
// one met only by silence once programming had begun is a device no longer heard. Neither
// is a refusal. Other outcomes are kept.
Outcome OutcomeWithLoss(Outcome outcome, LinkLoss loss, bool programmingBegun);

// What stood in the way when a wait for an adapter and a device ran out.
enum class WaitState { NoAdapter, PortBusy, NoPermission, NoDevice };
Outcome OutcomeOfWait(WaitState state);

// The exit-code table for --help: one line per code, its meaning wrapped to fit 80 columns.
std::string ExitCodeTable();
