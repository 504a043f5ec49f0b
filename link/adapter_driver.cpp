// The adapter-driver seam: the D2XX-named calls forward to the installed table. The
// default is a null driver in which every call fails, so a program without a driver
// reports a missing adapter instead of crashing.
#include "link/ftd2xx.h"

namespace {
// Every null entry fails with FT_DEVICE_NOT_FOUND. Each output it is given is first set to zero or
// null, so a caller that reads it anyway sees no device, no handle and no bytes.
FT_STATUS FT_API NullClose(FT_HANDLE) {
    return FT_DEVICE_NOT_FOUND;
}
// A zero count with a failed status: OpenAdapter stops at this call, logs the invalid adapter and
// returns OPEN_LIST_FAILED.
FT_STATUS FT_API NullCreateDeviceInfoList(uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    return FT_DEVICE_NOT_FOUND;
}
// Clearing the handle keeps the caller's handle null after the failed open, as OpenAdapter
// expects.
FT_STATUS FT_API NullOpenEx(void*, uint32_t, FT_HANDLE* handle) {
    if (handle != nullptr) {
        *handle = nullptr;
    }
    return FT_DEVICE_NOT_FOUND;
}
FT_STATUS FT_API NullSetFlowControl(FT_HANDLE, uint16_t, uint8_t, uint8_t) {
    return FT_DEVICE_NOT_FOUND;
}
FT_STATUS FT_API NullSetDataCharacteristics(FT_HANDLE, uint8_t, uint8_t, uint8_t) {
    return FT_DEVICE_NOT_FOUND;
}
FT_STATUS FT_API NullSetBaudRate(FT_HANDLE, uint32_t) {
    return FT_DEVICE_NOT_FOUND;
}
FT_STATUS FT_API NullSetLatencyTimer(FT_HANDLE, uint8_t) {
    return FT_DEVICE_NOT_FOUND;
}
FT_STATUS FT_API NullSetChars(FT_HANDLE, uint8_t, uint8_t, uint8_t, uint8_t) {
    return FT_DEVICE_NOT_FOUND;
}
// One function serves as both SetBreakOn and SetBreakOff in the table.
FT_STATUS FT_API NullSetBreak(FT_HANDLE) {
    return FT_DEVICE_NOT_FOUND;
}
// Both queues read as empty, so a caller polling the receive count finds nothing to read.
FT_STATUS FT_API NullGetStatus(FT_HANDLE, uint32_t* rx, uint32_t* tx, uint32_t* events) {
    if (rx != nullptr) {
        *rx = 0;
    }
    if (tx != nullptr) {
        *tx = 0;
    }
    if (events != nullptr) {
        *events = 0;
    }
    return FT_DEVICE_NOT_FOUND;
}
FT_STATUS FT_API NullRead(FT_HANDLE, void*, uint32_t, uint32_t* bytesRead) {
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    return FT_DEVICE_NOT_FOUND;
}
FT_STATUS FT_API NullWrite(FT_HANDLE, const void*, uint32_t, uint32_t* bytesWritten) {
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    return FT_DEVICE_NOT_FOUND;
}
// Leaves every output untouched, so a caller must go by the status alone.
FT_STATUS FT_API NullGetDeviceInfo(FT_HANDLE, uint32_t*, uint32_t*, char*, char*, void*) {
    return FT_DEVICE_NOT_FOUND;
}

// Every entry is filled, so Pick's fallback to this table never yields a null pointer.
const AdapterDriver nullDriver{
    .Close = NullClose,
    .CreateDeviceInfoList = NullCreateDeviceInfoList,
    .OpenEx = NullOpenEx,
    .SetFlowControl = NullSetFlowControl,
    .SetDataCharacteristics = NullSetDataCharacteristics,
    .SetBaudRate = NullSetBaudRate,
    .SetLatencyTimer = NullSetLatencyTimer,
    .SetChars = NullSetChars,
    .SetBreakOn = NullSetBreak,
    .SetBreakOff = NullSetBreak,
    .GetStatus = NullGetStatus,
    .Read = NullRead,
    .Write = NullWrite,
    .GetDeviceInfo = NullGetDeviceInfo,
};

// Never null: InstallAdapterDriver replaces a null argument with the null driver. Only the pointer
// is kept, so an installed table must stay alive for as long as it is installed.
const AdapterDriver* installedDriver = &nullDriver;

// The entry of the installed table, or the null driver's when the table lacks it.
template <typename Fn> Fn Pick(Fn AdapterDriver::*member) {
    // Reads the entry through a pointer to member. For example, a table whose Write is null sends
    // FT_Write to NullWrite, which reports 0 bytes written and FT_DEVICE_NOT_FOUND.
    Fn fn = installedDriver->*member;
    return fn != nullptr ? fn : nullDriver.*member;
}
} // namespace

// Passing nullptr puts the null driver back.
void InstallAdapterDriver(const AdapterDriver* driver) {
    installedDriver = driver != nullptr ? driver : &nullDriver;
}

const AdapterDriver* InstalledAdapterDriver() {
    return installedDriver;
}

// Lets a loader hand back the failing driver when it has nothing better to install.
const AdapterDriver* NullAdapterDriver() {
    return &nullDriver;
}

// True only when all fourteen entries are set. Pick would quietly fill a gap with the null entry,
// so this check lets a loader refuse a partial table as a whole.
bool AdapterDriverComplete(const AdapterDriver& d) {
    return d.Close != nullptr && d.CreateDeviceInfoList != nullptr && d.OpenEx != nullptr &&
           d.SetFlowControl != nullptr && d.SetDataCharacteristics != nullptr &&
           d.SetBaudRate != nullptr && d.SetLatencyTimer != nullptr && d.SetChars != nullptr &&
           d.SetBreakOn != nullptr && d.SetBreakOff != nullptr && d.GetStatus != nullptr &&
           d.Read != nullptr && d.Write != nullptr && d.GetDeviceInfo != nullptr;
}

// Each call looks up the installed table again, so a driver installed between two calls takes
// effect with the next one.
FT_STATUS FT_Close(FT_HANDLE handle) {
    return Pick(&AdapterDriver::Close)(handle);
}

FT_STATUS FT_CreateDeviceInfoList(uint32_t* deviceCount) {
    return Pick(&AdapterDriver::CreateDeviceInfoList)(deviceCount);
}

// The argument is passed through unchanged. The flags tell the driver how to read it; OpenAdapter
// passes the description with FT_OPEN_BY_DESCRIPTION.
FT_STATUS FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
    return Pick(&AdapterDriver::OpenEx)(arg, flags, handle);
}

FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) {
    return Pick(&AdapterDriver::SetFlowControl)(handle, flowControl, xon, xoff);
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits,
                                    uint8_t parity) {
    return Pick(&AdapterDriver::SetDataCharacteristics)(handle, wordLength, stopBits, parity);
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baudRate) {
    return Pick(&AdapterDriver::SetBaudRate)(handle, baudRate);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t latencyMs) {
    return Pick(&AdapterDriver::SetLatencyTimer)(handle, latencyMs);
}

FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t eventChar, uint8_t eventCharEnabled,
                      uint8_t errorChar, uint8_t errorCharEnabled) {
    return Pick(&AdapterDriver::SetChars)(handle, eventChar, eventCharEnabled, errorChar,
                                          errorCharEnabled);
}

FT_STATUS FT_SetBreakOn(FT_HANDLE handle) {
    return Pick(&AdapterDriver::SetBreakOn)(handle);
}

FT_STATUS FT_SetBreakOff(FT_HANDLE handle) {
    return Pick(&AdapterDriver::SetBreakOff)(handle);
}

FT_STATUS FT_GetStatus(FT_HANDLE handle, uint32_t* rxQueued, uint32_t* txQueued, uint32_t* events) {
    return Pick(&AdapterDriver::GetStatus)(handle, rxQueued, txQueued, events);
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
    return Pick(&AdapterDriver::Read)(handle, buffer, count, bytesRead);
}

// Whether bytesWritten is set depends on the chosen entry; the null one sets it to 0.
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, uint32_t length, uint32_t* bytesWritten) {
    return Pick(&AdapterDriver::Write)(handle, buffer, length, bytesWritten);
}

FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, uint32_t* deviceType, uint32_t* deviceId,
                           char* serialNumber, char* description, void* reserved) {
    return Pick(&AdapterDriver::GetDeviceInfo)(handle, deviceType, deviceId, serialNumber,
                                               description, reserved);
}
