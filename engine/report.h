// The engine's reports to the host beyond a cycle's result: how each exchange attempt
// ended and which step the work has reached, composed in one place so that each step of
// the engine tells them in one line.
#pragma once

#include <cstdint>

#include "engine/results.h"

// Tells the host how an attempt ended. attempt counts from 0 as the loops do (the report
// counts from 1); lostBefore is adapterLost as it stood before the attempt's exchange, so a
// write that failed within it shows as a rise.
void ReportAttempt(int what, int index, int attempt, int status, bool accepted,
                   uint32_t lostBefore);

// Tells the host that a step was reached (StepReport's value and index).
void ReportStep(int step, int value = 0, int index = 0);
