// The host seam and the wire watch's events of the terminal program.
#include "ui/console/host_console.h"

#include <mutex>

#include "catalogue/catalogue.h"
#include "engine/results.h"
#include "ui/console/adapter_source.h"
#include "ui/console/notes.h"
#include "ui/console/prompt.h"
#include "ui/console/run.h"
#include "ui/console/run_end.h"
#include "ui/console/turn.h"
#include "ui/console/view.h"

namespace {

bool adapterFound = false; // the view was told of a usable adapter (worker thread)

// A device's outcome ends a one-device run, and any run asked to finish.
bool OutcomeEndsRun() {
    const RunMode mode = Settings().mode;
    return mode == RunMode::Once || mode == RunMode::Identify || FinishRequested();
}

// The cycle's outcome: the engine's result, told apart where only the device's turn can tell
// it: a final packet sent before the result, an adapter that went away, and a device no
// longer heard once programming had begun.
Outcome OutcomeOf(int result, const TurnTally& turn) {
    if (Settings().mode == RunMode::Identify) {
        return OutcomeOfIdentify(result);
    }
    return OutcomeWithLoss(OutcomeOfResult(result, turn.finalSent), turn.Loss(), turn.programming);
}

// The host seam's cycleEnded, on the worker thread.
void CycleEnded(int result) {
    if (Source().cycleEnded != nullptr) {
        Source().cycleEnded(result);
    }
    const Outcome outcome = OutcomeOf(result, TurnSnapshot());
    // A cycle that found no device is no outcome: the search goes on (it ends the run only
    // when a --timeout runs out, which tells its own outcome).
    const bool deviceOutcome = outcome != Outcome::NoDevice;
    const TurnTally turn = TurnCycleEnded(deviceOutcome);
    const int code = OutcomeExitCode(outcome);
    const bool ends = deviceOutcome && OutcomeEndsRun();
    if (ends ? !Conclude(code, OutcomeName(outcome)) : Concluded()) {
        return; // the run has ended by time or by a signal; its outcome is told already
    }
    if (!deviceOutcome) {
        NoteNoReply(Source().portLabel());
        return;
    }
    if (Settings().mode == RunMode::Identify) {
        for (const std::string& line :
             IdentifyLines(result, turn.slot, turn.identity, CurrentCatalogue())) {
            Show(&ConsoleView::told, line);
        }
    }
    const bool recorded = TellOutcome(turn, outcome, code);
    if (ends) {
        Told();
    } else if (!recorded) {
        // A run that can no longer keep its records ends with this device.
        if (Conclude(EXIT_RECORD_FAILED, OutcomeName(Outcome::RecordFailed))) {
            Told();
        }
    } else if (result != RESULT_OK) {
        NoteUnplugWait();
    }
}

bool KeepRunning() {
    return !Concluded() && !StopRequested() && !FinishRequested();
}

void StepReached(const StepReport& step) {
    if (step.step == STEP_IDENTIFY && TurnSnapshot().searching) {
        NoteDeviceFound(); // the first identification of a cycle
    }
    if (step.step == STEP_UNPLUGGED && !KeepRunning()) {
        return; // the wait was cut short by the run's end: nobody unplugged anything
    }
    TurnStepReached(step);
    // The device behind a bridge was updated: its own outcome and record, before the main
    // device's pass goes on.
    TurnTally bridge;
    if (TurnTakeBridgeDone(&bridge)) {
        TellOutcome(bridge, Outcome::Updated, OutcomeExitCode(Outcome::Updated), true);
    }
}

const HostBackend host{.messageBox = AskFromWorker,
                       .requestExit = WakeMain,
                       .cycleEnded = CycleEnded,
                       .keepRunning = KeepRunning,
                       .attemptEnded = TurnAttemptEnded,
                       .stepReached = StepReached};

void Reaching() {
    TurnReaching();
}

void Opened(const std::string& serial) {
    TurnAdapterOpen(true, serial);
    NoteOpened();
    if (!adapterFound) {
        adapterFound = true;
        Show(&ConsoleView::adapter, true, Source().portLabel(), serial);
    }
}

void OpenFailed() {
    TurnAdapterOpen(false, "");
    NoteOpenFailed(Source().lastFailure());
    if (adapterFound) {
        adapterFound = false;
        Show(&ConsoleView::adapter, false, Source().portLabel(), std::string());
    }
}

void Closed() {
    TurnAdapterOpen(false, "");
    NoteClosed();
}

const WireWatchEvents wireEvents{
    .reaching = Reaching, .opened = Opened, .openFailed = OpenFailed, .closed = Closed};

} // namespace

const HostBackend* ConsoleHost() {
    return &host;
}

const WireWatchEvents* ConsoleWireEvents() {
    return &wireEvents;
}
