// Device identification and image choice: asks the device who it is, keeps the answer,
// shows it, and chooses the catalogue slot whose image fits the device.
#pragma once

#include <cstdint>

#include "engine/results.h"

struct DeviceIdentity {
    uint16_t number1;
    uint16_t number2;
    uint16_t codeH; // device variant; 0: no identity to show
    uint16_t codeB;
    uint16_t codeS; // firmware level the device runs
};
extern DeviceIdentity deviceIdentity;

constexpr int IDENTIFY_ATTEMPTS = 5;
constexpr int DEVICE_ID_CHARS = 34; // "(%05d:%05d) H:%04X B:%04X S:%04X"

// Sends the stored identity request up to five times, pinging the device after each
// failure and trying the other echo mode unless the failed attempt saw its echo. Returns
// 0, or RESULT_NO_IDENTITY after logging "Error_GetDeviceInfo !!!".
int GetDeviceInfo();

// The same device: both numbers and the variant codes agree. The level (codeS) is left
// out, since a device may report its level differently once programmed.
bool SameDevice(const DeviceIdentity& a, const DeviceIdentity& b);

// What a second look at the device found.
enum IdentityCheck : int {
    IDENTITY_SAME,    // the expected device answered
    IDENTITY_OTHER,   // another device answered (deviceIdentity now holds it)
    IDENTITY_NONE,    // no identity reply in five attempts, though a request's echo came
    IDENTITY_NO_ECHO, // no identity reply, and no attempt that waited for its echo saw it
};

// Identifies the device again, with GetDeviceInfo's attempts and echo rule but without its
// error line, and holds the answer against `expected`. An identity that came is kept in
// deviceIdentity; when none came, deviceIdentity is left as it was. `expected` is a copy, so
// deviceIdentity itself may be passed.
IdentityCheck CheckDeviceIdentity(DeviceIdentity expected);

// Back to the state at program start: no identity. For harnesses.
void IdentifyReset();

// Writes the 34-character identity line and a NUL into out.
void FormatDeviceId(char* out);

// Appends "ID " and the identity line to the log, unless codeH is 0.
void ShowDeviceId();

// The first catalogue slot whose image fits the device; FIND_UP_TO_DATE when that image
// has exactly the device's level; FIND_NONE when none fits. Logs the chosen slot's line
// and a line for every image with a bad status.
int FindImage();
