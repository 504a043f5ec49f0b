// The window a device swap leaves open around the final packet: the longest time between
// an identity reply and a final packet that follows it. A device plugged in within that
// time after the device identified was pulled out hears a final packet although it was
// never identified. The identity is read before the first attempt and again before each
// retry. This run times the window on the simulated line: one update of a development
// image whose device hears the final packet but never answers it, so that the host makes
// every attempt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

struct FinalWindow {
    bool echo = true;               // the cable echoes (else: no echo)
    int result = -1;                // how the cycle ended
    uint64_t updateUs = 0;          // first record heard → end of the last identity reply
    std::vector<uint64_t> attempts; // each final attempt heard, after that identity reply
    // Each final attempt heard, after the latest identity reply before it, and the longest.
    std::vector<uint64_t> sinceIdentity;
    uint64_t windowUs = 0;
};

// Times the final packet's attempts for `slot` of the development data set, on a cable with
// or without echo.
FinalWindow MeasureFinalWindow(int slot, bool echo);

std::string FormatFinalWindows(int slot, const std::vector<FinalWindow>& windows);

} // namespace reliability
