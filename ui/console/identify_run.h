// --identify: the engine's own steps up to the choice of an image, and no further. The
// adapter is acquired, the device woken, searched and identified, and the catalogue asked
// which image it would get; no bridge request, no record and no final packet is sent.
#pragma once

#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "engine/identify.h"

struct IdentifyReport {
    // RESULT_OK (an image would be programmed), RESULT_UP_TO_DATE, RESULT_NO_IMAGE,
    // RESULT_NO_IDENTITY, or RESULT_STOPPED when the host stopped the wait.
    int result = 0;
    int slot = -1; // the image that would be programmed, or that an up-to-date device runs
    DeviceIdentity identity{};
};

// Runs on the worker thread until a device has answered the identity request (or failed
// to) or the host's keepRunning says to stop. After each search that found no device it
// calls noDevice (when given) and starts again, as the update cycle does. Leaves the
// adapter closed.
IdentifyReport IdentifyDevice(void (*noDevice)());

// What --identify tells the user: the identity and what would be programmed, or why
// nothing would be.
std::vector<std::string> IdentifyLines(const IdentifyReport& report, const Catalogue& catalogue);
