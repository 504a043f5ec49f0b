// The diagnostics for people: the note on what stands in the way now (an adapter that
// cannot be opened, a port that stays silent, a device still plugged in), each cleared by
// what ends its cause, and lasting notices (an adapter setting that may not be made,
// another product on --port). The view shows them; each is also written to stderr once per
// change where the view does not show it there.
#pragma once

#include <cstdint>
#include <string>

#include "ui/console/outcome.h"
#include "ui/console/port_diagnostics.h"

// A lasting notice, told once however often it comes. Any thread.
void Notice(const std::string& text);

// Writes "kestrel: <text>" to stderr unless it was the last text written there, or it is the
// note on a silent port told there already for this silence (the note counts its seconds
// up; stderr hears it once). For the views. Any thread.
void TellOnStderr(const std::string& text);

// What the adapter and the cycles show, for the notes (worker thread).
void NoteOpenFailed(const PortFailure& failure);
void NoteOpened();
void NoteClosed();
void NoteDeviceFound();
void NoteNoReply(const std::string& port); // a cycle found no device
void NoteUnplugWait();                     // an error outcome: the device is to come off

// What stood in the way at the last look, for a wait that runs out.
WaitState CurrentWaitState();
