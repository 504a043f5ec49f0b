// The terminal program's run: the command line, then a one-shot command from the table, or
// the simulated bench or the real adapter installed, a view chosen, the worker started and
// the main loop that draws, asks and ends the program. The same worker and status log as
// the window program; beyond it a run can update one device and exit with its outcome's
// code (--once), identify without programming (--identify), go on without asking
// (--continuous), append a record per device (--record) and speak JSON events (--json).
#pragma once

#include <cstdint>

#include "ui/console/catalogue_info.h"

enum class RunMode { Loop, Once, Identify, Continuous };

// What the command line made of the run; fixed before the worker starts.
struct RunSettings {
    RunMode mode = RunMode::Loop;
    bool virtualTime = false;
    int64_t stopAfterMs = -1; // -1: none
    int64_t timeoutMs = -1;   // -1: none
};
const RunSettings& Settings();

// The firmware data set the run uses, described once as the run starts.
const DataSetInfo& DataSet();

// A run that asks nothing: the questions of the engine take their answer at once.
bool AnswersItself();

// Milliseconds on the program's clock since it started (virtual under --virtual-time).
uint64_t ProgramMs();

// Something the main loop looks after has changed: a question, the run's end, the
// worker's return. Any thread.
void WakeMain();
// The screen wants to be drawn again. Any thread.
void RequestPaint();

// Main thread: acts on a suspension asked for (Ctrl-Z), a continuation and a new window
// size since the last look, through the view.
void ServiceTerminal();

// Runs the program; returns the process's exit code (or ends the process).
int RunConsole(int argc, const char* const* argv);
