// The update cycle and the worker: one complete update of one device, and the thread
// that runs cycles back to back for the life of the process.
#pragma once

#include <cstddef>

#include "engine/results.h"

constexpr int BRIDGE_ATTEMPTS = 3;
constexpr int SEARCH_RUNS = 10;
constexpr int BRIDGE_SEARCH_RUNS = 1;
constexpr unsigned AFTER_BREAK_MS = 200;
constexpr unsigned ERROR_PAUSE_MS = 2000;
constexpr std::size_t REPORT_BYTES = 5000;
constexpr std::size_t REPORT_LINE_BYTES = 260;
constexpr std::size_t SUPPORTED_LINE_WRAP = 80;

// The worker's own texts, named once: front ends and harnesses compare results, never
// these.
constexpr const char* UPDATE_DONE_LINE = "Update done o.k."; // also the question's caption
constexpr const char* DISCONNECT_LINE = "Disconnect device please.";
constexpr const char* UPDATE_ERROR_LINE = "Update error. Try again please.";
constexpr const char* ANOTHER_DEVICE_QUESTION = "Update another device?";
constexpr const char* DEVICE_CHANGED_LINE = "Error: Device changed during update";

// One complete update: adapter, break, search, identify, bridge pass, main pass, final
// packet. Returns the first non-zero result of its steps unchanged, or 0; also
// RESULT_DEVICE_CHANGED when the device before a final packet is not the one programmed,
// and RESULT_STOPPED when the host stopped the wait for an adapter.
int UpdateCycle();

// The first half of an update cycle and no further, for a front end that only identifies:
// adapter, break, search and identification as a cycle begins, then the image the device
// would get. Sends alive and identity requests only. Returns RESULT_OK with the slot of the
// image that would be programmed in *slot (-1 otherwise), RESULT_UP_TO_DATE, RESULT_NO_IMAGE,
// RESULT_NO_IDENTITY, RESULT_NO_DEVICE (no device found), or RESULT_STOPPED when the host
// stopped the wait for an adapter. Leaves the adapter open as a cycle does.
int IdentifyCycle(int* slot);

// The identifying worker: identify cycles until one finds a device, telling the host each
// cycle's result (every RESULT_NO_DEVICE, then the last). Leaves the adapter closed.
// Returns that last result, or RESULT_STOPPED when the host's keepRunning stopped it first.
int IdentifyThread(int* slot);

// Sends the stored bridge request up to three times. Returns 0 when any exchange was
// accepted, 13 when none was.
int RequestBridgeMode();

// Appends the list of supported devices to the NUL-terminated text (capacity `size`).
void AppendSupportedList(char* text, std::size_t size);

// Every piece of the core's process-wide state back to how it is at program start: the
// link (adapter, buffers, echo mode), presence (spinner), identity and final packet. The
// status log has its own LogReset. For harnesses that run the engine more than once in
// one process; call it while no worker runs.
void EngineReset();

// The worker thread: cycles back to back; tells the host each cycle's result; after a
// success asks whether to go on and ends the program through the host on any answer but
// Yes. Returns 0 after the exit request, or when the host's keepRunning says to stop.
unsigned UpdateThread(void* unused);
