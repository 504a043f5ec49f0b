// One device's turn, from the engine's own reports (the host seam's attemptEnded and
// stepReached) and from what only the adapter calls show (when the program reached for
// the adapter, whether it is open, its serial number): from the first reach after the
// previous device's outcome to this device's outcome. Silent cycles without a device
// belong to the turn they are in. A bridge pass is the turn of the device behind the bridge
// within the main device's: it has a tally of its own, from the pass's start to its end, and
// the main device's tally goes on after it. The view is told what happened as it happens.
#pragma once

#include <cstdint>
#include <string>

#include "engine/identify.h"
#include "engine/results.h"
#include "platform/host.h"
#include "ui/console/outcome.h"

struct TurnTally {
    bool started = false; // the program reached for the adapter in this turn
    uint32_t startMs = 0;
    bool adapterOpen = false;
    bool deviceFound = false; // an identification began in this turn
    uint32_t foundMs = 0;
    bool searching = true; // the current cycle has not begun to identify a device
    bool programming = false;
    uint32_t programmingMs = 0; // the first image record of the turn
    int failedIdentity = 0;     // identity attempts without an identity
    int failedRecords = 0;      // record attempts the device did not take
    int failedFinal = 0;        // final-packet attempts not acknowledged
    int failedBridge = 0;       // bridge requests without a reply (not in the record)
    bool finalSent = false;     // a final packet went out in the current cycle
    int slot = -1;              // the image chosen last
    bool identityKnown = false; // the last identification of the turn succeeded
    DeviceIdentity identity{};
    std::string adapterSerial; // as the adapter reported it when opened; "" unknown
    int pass = PASS_MAIN;      // PASS_BRIDGE: the device behind a bridge
    // The failed identity, record and final-packet attempts since the device last took one
    // (in the current cycle), for the outcome: whether one was refused with a reply, and
    // whether the last one's write failed or its adapter was already lost.
    bool failedSinceTaken = false;
    bool refusedSinceTaken = false;
    bool adapterGone = false;

    // What those attempts say of the link.
    LinkLoss Loss() const;
};

// The host seam's reports (worker thread).
void TurnAttemptEnded(const AttemptReport& report);
void TurnStepReached(const StepReport& step);

// What the adapter calls show (worker thread): the program reaches for the adapter (the
// turn starts, unless it has), the adapter opened with this serial number ("" unknown), an
// open failed or the adapter was closed.
void TurnReaching();
void TurnAdapterOpen(bool open, const std::string& serial);

// At a cycle's end, with whether it was the device's outcome: returns the turn's tally,
// and starts the next cycle afresh; a device's outcome also ends the turn, so the next
// reach starts the next device's.
TurnTally TurnCycleEnded(bool endsTurn);

// The tally now, from any thread.
TurnTally TurnSnapshot();

// The tally of the device behind a bridge whose pass has just ended well (the main pass
// began after it), once: its outcome is to be told. Worker thread.
bool TurnTakeBridgeDone(TurnTally* bridge);

// A device is under way: found, identified or being programmed in the current cycle.
bool DeviceUnderWay();
