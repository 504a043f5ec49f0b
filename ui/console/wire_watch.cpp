// The wire watch: every call passes through unchanged; the open, close and device-list
// calls are told to the front end. After a successful open the watch asks the adapter's
// info call once for its serial number, so the front end knows which adapter it holds.
#include "ui/console/wire_watch.h"

#include <cstring>
#include <utility>

namespace {

// The driver every wrapper forwards to, captured by InstallWireWatch; events is the front end's
// table, and both are shared by all wrappers.
const AdapterDriver* inner = nullptr;
const WireWatchEvents* events = nullptr;

// Reads one entry from the inner table and falls back to NullAdapterDriver's entry when the inner
// one is null; inner must already be set by InstallWireWatch.
template <typename Fn> Fn Inner(Fn AdapterDriver::*member) {
    Fn fn = inner->*member;
    return fn != nullptr ? fn : NullAdapterDriver()->*member;
}

// Forwards the arguments to one event entry, doing nothing when no event table is installed or
// that entry is null.
template <typename... Params, typename... Args>
void Tell(void (*WireWatchEvents::*entry)(Params...), Args&&... args) {
    if (events != nullptr && events->*entry != nullptr) {
        (events->*entry)(std::forward<Args>(args)...);
    }
}

FT_STATUS FT_API WatchClose(FT_HANDLE handle) {
    // Close is forwarded first, and closed is told afterwards whatever status the inner call
    // returned.
    const FT_STATUS status = Inner(&AdapterDriver::Close)(handle);
    Tell(&WireWatchEvents::closed);
    return status;
}

FT_STATUS FT_API WatchCreateDeviceInfoList(uint32_t* count) {
    // reaching is told before the call, so the front end hears of it even if the listing fails.
    Tell(&WireWatchEvents::reaching);
    return Inner(&AdapterDriver::CreateDeviceInfoList)(count);
}

FT_STATUS FT_API WatchOpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
    Tell(&WireWatchEvents::reaching);
    const FT_STATUS status = Inner(&AdapterDriver::OpenEx)(arg, flags, handle);
    // A call that reports FT_OK but leaves no handle still counts as failed; the inner status is
    // returned unchanged.
    if (status != FT_OK || handle == nullptr || *handle == nullptr) {
        Tell(&WireWatchEvents::openFailed);
        return status;
    }
    // The buffer starts empty so that, when the info call fails, opened is told with serial "".
    char serial[FT_INFO_TEXT_BYTES] = "";
    if (Inner(&AdapterDriver::GetDeviceInfo)(*handle, nullptr, nullptr, serial, nullptr, nullptr) !=
        FT_OK) {
        // Clears anything the failed info call may have written, so a partial serial is never
        // passed on.
        serial[0] = '\0';
    }
    // strnlen bounds the length by the buffer, so a serial lacking a terminator is cut at
    // FT_INFO_TEXT_BYTES instead of read past.
    Tell(&WireWatchEvents::opened, std::string(serial, strnlen(serial, sizeof serial)));
    return status;
}

// This and the wrappers below forward unchanged and tell nothing.
FT_STATUS FT_API WatchSetFlowControl(FT_HANDLE h, uint16_t flow, uint8_t xon, uint8_t xoff) {
    return Inner(&AdapterDriver::SetFlowControl)(h, flow, xon, xoff);
}

FT_STATUS FT_API WatchSetDataCharacteristics(FT_HANDLE h, uint8_t bits, uint8_t stop,
                                             uint8_t parity) {
    return Inner(&AdapterDriver::SetDataCharacteristics)(h, bits, stop, parity);
}

FT_STATUS FT_API WatchSetBaudRate(FT_HANDLE h, uint32_t baud) {
    return Inner(&AdapterDriver::SetBaudRate)(h, baud);
}

FT_STATUS FT_API WatchSetLatencyTimer(FT_HANDLE h, uint8_t ms) {
    return Inner(&AdapterDriver::SetLatencyTimer)(h, ms);
}

FT_STATUS FT_API WatchSetChars(FT_HANDLE h, uint8_t eventChar, uint8_t eventOn, uint8_t errorChar,
                               uint8_t errorOn) {
    return Inner(&AdapterDriver::SetChars)(h, eventChar, eventOn, errorChar, errorOn);
}

FT_STATUS FT_API WatchSetBreakOn(FT_HANDLE h) {
    return Inner(&AdapterDriver::SetBreakOn)(h);
}

FT_STATUS FT_API WatchSetBreakOff(FT_HANDLE h) {
    return Inner(&AdapterDriver::SetBreakOff)(h);
}

FT_STATUS FT_API WatchGetStatus(FT_HANDLE h, uint32_t* rx, uint32_t* tx, uint32_t* events_) {
    return Inner(&AdapterDriver::GetStatus)(h, rx, tx, events_);
}

FT_STATUS FT_API WatchRead(FT_HANDLE h, void* buffer, uint32_t count, uint32_t* got) {
    return Inner(&AdapterDriver::Read)(h, buffer, count, got);
}

FT_STATUS FT_API WatchWrite(FT_HANDLE h, const void* buffer, uint32_t length, uint32_t* written) {
    return Inner(&AdapterDriver::Write)(h, buffer, length, written);
}

FT_STATUS FT_API WatchGetDeviceInfo(FT_HANDLE h, uint32_t* type, uint32_t* id, char* serial,
                                    char* description, void* reserved) {
    return Inner(&AdapterDriver::GetDeviceInfo)(h, type, id, serial, description, reserved);
}

// Every entry points to a wrapper, so installing this table routes all adapter calls through the
// watch.
const AdapterDriver watchDriver{
    .Close = WatchClose,
    .CreateDeviceInfoList = WatchCreateDeviceInfoList,
    .OpenEx = WatchOpenEx,
    .SetFlowControl = WatchSetFlowControl,
    .SetDataCharacteristics = WatchSetDataCharacteristics,
    .SetBaudRate = WatchSetBaudRate,
    .SetLatencyTimer = WatchSetLatencyTimer,
    .SetChars = WatchSetChars,
    .SetBreakOn = WatchSetBreakOn,
    .SetBreakOff = WatchSetBreakOff,
    .GetStatus = WatchGetStatus,
    .Read = WatchRead,
    .Write = WatchWrite,
    .GetDeviceInfo = WatchGetDeviceInfo,
};

} // namespace

void InstallWireWatch(const WireWatchEvents* watchEvents) {
    const AdapterDriver* current = InstalledAdapterDriver();
    // Skipping when the watch is already installed keeps inner from pointing at the watch itself,
    // which would make every call recurse; a second install only replaces the event table.
    if (current != &watchDriver) {
        inner = current;
    }
    // The events are set before the table is installed, so the first routed call already sees
    // them.
    events = watchEvents;
    InstallAdapterDriver(&watchDriver);
}

const AdapterDriver* WireWatchDriver() {
    return &watchDriver;
}
