// What the engine and the adapter calls tell the terminal program: the host seam (questions,
// each cycle's result, whether to go on, the engine's attempts and steps) and the wire
// watch's events (the adapter reached for, opened, failed, closed), passed on to the
// device's turn, the notes, the view and the run's end.
#pragma once

#include "platform/host.h"
#include "ui/console/wire_watch.h"

const HostBackend* ConsoleHost();
const WireWatchEvents* ConsoleWireEvents();
