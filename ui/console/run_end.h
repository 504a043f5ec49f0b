// How a run ends. It is decided once, by whichever comes first: a device's outcome in a
// run that ends with it (--once, --identify, a run asked to finish), a wait that ran out
// (--timeout), --stop-after, a signal. The one that decides tells the outcome (the view's
// line or event and the record), then marks it told, and the main thread ends the program
// with the code decided. Any thread unless said.
#pragma once

#include <string>

#include "ui/console/outcome.h"
#include "ui/console/record.h"
#include "ui/console/turn.h"

// The record file: opened before the adapter is touched; false with a reason.
bool OpenRecordFile(const std::string& path, std::string* why);

// Decides the run's end with this code, once. Returns false when it was decided already.
bool Conclude(int code, const std::string& reason);
bool Concluded();
// The decided outcome is told: the program may end.
void Told();

struct RunEnd {
    bool concluded = false;
    bool told = false;
    int code = 0;
    std::string reason;
};
RunEnd CurrentEnd();

// Tells a device's outcome: the view's, and the record appended. Returns false when the
// record could not be written: that is told with its reason, no further device is started,
// and the run's end, decided or not, becomes EXIT_RECORD_FAILED. The caller ends a run not
// yet decided then, at once; only where another device's turn goes on after this outcome
// (`turnGoesOn`: the device behind a bridge) is the run asked to finish with that turn.
bool TellOutcome(const TurnTally& turn, Outcome outcome, int code, bool turnGoesOn = false);

// The wait for an adapter and a device ran out: what stood in the way is the outcome.
void ConcludeWait();
// The run is stopped (--stop-after, a signal, a finish with no device under way). A
// one-device run always tells its outcome; the looping run only for a device whose turn
// was under way.
void ConcludeStop(Outcome outcome, int code, const std::string& reason);
// --timeout has run out while the current cycle still looks for its device.
bool TimedOut();

// --stop-after ran out: the worker stops at its next wait and the main loop concludes.
void RequestStop();
bool StopRequested();
// SIGUSR1: no new device; the one under way finishes (main thread asks).
void RequestFinish();
bool FinishRequested();
// The worker has returned.
void WorkerReturned();
bool WorkerHasReturned();
