// The device's turn: the tally of what the engine reported, and the view told of each
// thing as it happens (outside the tally's lock, so a view may take its own).
#include "ui/console/turn.h"

#include <mutex>

#include "engine/results.h"
#include "platform/clock.h"
#include "ui/console/view.h"

namespace {

std::mutex mutex; // the tallies, against readers on the main thread
TurnTally tally;
// The main device's tally, set aside while a bridge pass has the device behind it; and the
// tally of a bridge pass that ended well, until its outcome is taken.
TurnTally mainHeld;
TurnTally bridgeDone;
bool bridgeDoneWaiting = false;
// The cycle's view of passes: which pass runs, the pass of the last device told (0: none
// in this cycle) and the last percentage told in the pass. Worker thread only.
int pass = PASS_MAIN;
int devicePass = 0;
int percentTold = -1;
bool searchingTold = false; // this turn's search was told

void OnStep(const StepReport& step) {
    switch (step.step) {
    case STEP_SEARCH:
        if (!searchingTold) {
            searchingTold = true;
            Show(&ConsoleView::searching);
        }
        break;
    case STEP_PASS:
        pass = step.value;
        break;
    case STEP_IMAGE:
        Show(&ConsoleView::image, pass, step.value);
        break;
    case STEP_PROGRAMMING:
        percentTold = -1;
        break;
    case STEP_PROGRESS:
        // The engine shows some percentages more than once; each is told once a pass.
        if (step.value > percentTold) {
            percentTold = step.value;
            Show(&ConsoleView::progress, pass, step.value, step.index);
        }
        break;
    case STEP_UNPLUGGED:
        Show(&ConsoleView::unplugged);
        break;
    default:
        break;
    }
}

// Under the lock: what an identity, record or final-packet attempt says of the link. A
// reply that is not the one wanted is a refusal; silence, a failed write and a lost
// adapter are not.
void NoteLink(const AttemptReport& report) {
    if (report.accepted) {
        tally.failedSinceTaken = false;
        tally.refusedSinceTaken = false;
        tally.adapterGone = false;
        return;
    }
    tally.failedSinceTaken = true;
    tally.refusedSinceTaken = tally.refusedSinceTaken || report.status == EXCHANGE_OK;
    tally.adapterGone = report.writeFailed || report.adapterLost;
}

// Under the lock: the main device's tally again, after its bridge pass.
void ResumeMain() {
    const bool open = tally.adapterOpen;
    tally = mainHeld;
    tally.adapterOpen = open;
    tally.searching = false;
}

// Under the lock: a bridge pass starts the tally of the device behind the bridge and sets
// the main device's aside; the main pass after it takes that one up again, and the bridge
// pass, which ended well, waits to be told.
void PassBegins(int which, uint32_t now) {
    if (which == PASS_BRIDGE && tally.pass != PASS_BRIDGE) {
        mainHeld = tally;
        TurnTally bridge;
        bridge.started = true;
        bridge.startMs = now;
        bridge.adapterOpen = tally.adapterOpen;
        bridge.adapterSerial = tally.adapterSerial;
        bridge.searching = false; // a device is under way: the one that granted the bridge
        bridge.pass = PASS_BRIDGE;
        tally = bridge;
    } else if (which == PASS_MAIN && tally.pass == PASS_BRIDGE) {
        bridgeDone = tally;
        bridgeDoneWaiting = true;
        ResumeMain();
    }
}

} // namespace

LinkLoss TurnTally::Loss() const {
    if (!failedSinceTaken) {
        return LinkLoss::None;
    }
    if (adapterGone) {
        return LinkLoss::Adapter;
    }
    return refusedSinceTaken ? LinkLoss::None : LinkLoss::Device;
}

void TurnStepReached(const StepReport& step) {
    {
        const uint32_t now = TickCount();
        std::lock_guard<std::mutex> lock(mutex);
        switch (step.step) {
        case STEP_IDENTIFY:
            tally.searching = false;
            if (!tally.deviceFound) {
                tally.deviceFound = true;
                tally.foundMs = now;
            }
            break;
        case STEP_IMAGE:
            tally.slot = step.value >= 0 ? step.value : -1;
            break;
        case STEP_PROGRAMMING:
            if (!tally.programming) {
                tally.programming = true;
                tally.programmingMs = now;
            }
            break;
        case STEP_FINAL:
            tally.finalSent = true;
            break;
        case STEP_PASS:
            PassBegins(step.value, now);
            break;
        default:
            break;
        }
    }
    OnStep(step);
}

void TurnAttemptEnded(const AttemptReport& report) {
    bool tellDevice = false;
    DeviceIdentity identity{};
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (report.what == ATTEMPT_IDENTITY) {
            tally.identityKnown = report.accepted;
            tally.identity = report.accepted ? deviceIdentity : DeviceIdentity{};
            identity = tally.identity;
            // The device of a pass is told once, when it first answers.
            tellDevice = report.accepted && devicePass != pass;
        }
        if (report.what != ATTEMPT_BRIDGE) {
            NoteLink(report);
        }
        if (!report.accepted) {
            switch (report.what) {
            case ATTEMPT_IDENTITY:
                tally.failedIdentity += 1;
                break;
            case ATTEMPT_RECORD:
                tally.failedRecords += 1;
                break;
            case ATTEMPT_FINAL:
                tally.failedFinal += 1;
                break;
            default:
                tally.failedBridge += 1;
                break;
            }
        }
    }
    if (tellDevice) {
        devicePass = pass;
        Show(&ConsoleView::device, pass, identity);
    }
    if (!report.accepted) {
        Show(&ConsoleView::attemptFailed, report);
    }
}

void TurnReaching() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!tally.started) {
        tally = TurnTally{};
        tally.started = true;
        tally.startMs = TickCount();
        searchingTold = false;
    }
}

void TurnAdapterOpen(bool open, const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex);
    tally.adapterOpen = open;
    if (open && tally.adapterSerial.empty()) {
        tally.adapterSerial = serial;
    }
}

TurnTally TurnCycleEnded(bool endsTurn) {
    pass = PASS_MAIN;
    devicePass = 0;
    std::lock_guard<std::mutex> lock(mutex);
    const TurnTally ended = tally;
    // A bridge pass that found no device behind the bridge leaves the main device's turn
    // going on, as any cycle without a device does.
    if (tally.pass == PASS_BRIDGE) {
        ResumeMain();
    }
    tally.finalSent = false;
    tally.searching = true;
    tally.failedSinceTaken = false;
    tally.refusedSinceTaken = false;
    tally.adapterGone = false;
    if (endsTurn) {
        tally.started = false; // the next reach for the adapter starts the next turn
    }
    return ended;
}

TurnTally TurnSnapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return tally;
}

bool TurnTakeBridgeDone(TurnTally* bridge) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!bridgeDoneWaiting) {
        return false;
    }
    bridgeDoneWaiting = false;
    *bridge = bridgeDone;
    return true;
}

bool DeviceUnderWay() {
    std::lock_guard<std::mutex> lock(mutex);
    return tally.started && !tally.searching;
}
