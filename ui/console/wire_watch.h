// The wire watch: an adapter-driver table laid around the installed driver, through which
// the terminal program learns what only the adapter calls show: when the program reaches
// for the adapter (a device's turn starts there), whether an open succeeded, failed or the
// adapter was closed, and the adapter's serial number. What the engine does with the
// adapter (its attempts, its steps) it tells itself, through the host seam.
#pragma once

#include <string>

#include "link/ftd2xx.h"

// What the front end hears of the adapter, on the worker thread, after the call returned.
// An entry left null is not called.
struct WireWatchEvents {
    void (*reaching)() = nullptr; // a device list or an open is asked for
    void (*opened)(const std::string& serial) =
        nullptr;                    // an FT_OpenEx succeeded; serial "" unknown
    void (*openFailed)() = nullptr; // an FT_OpenEx failed
    void (*closed)() = nullptr;     // FT_Close
};

// Lays the watch around the driver installed now. Install before the worker starts.
void InstallWireWatch(const WireWatchEvents* events);

// The watch's table, for tests that drive it directly.
const AdapterDriver* WireWatchDriver();
