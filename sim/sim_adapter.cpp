// The simulated FT232R adapter.
#include "sim/sim_adapter.h"

#include <algorithm>
#include <cstring>

#include "link/adapter.h"

namespace sim {
namespace {
// The adapter that every Sim* entry point forwards to. Install sets it and the destructor clears
// it, so these functions may be called only while an adapter is installed, because they
// dereference it without a check.
SimAdapter* installed = nullptr;

// Each Sim* function has the signature of its D2XX entry point and only forwards to the installed
// adapter. The two break entry points share SetBreak and differ only in the flag they pass.
FT_STATUS FT_API SimClose(FT_HANDLE h) {
    return installed->Close(h);
}
FT_STATUS FT_API SimCreateDeviceInfoList(uint32_t* n) {
    return installed->CreateDeviceInfoList(n);
}
FT_STATUS FT_API SimOpenEx(void* a, uint32_t f, FT_HANDLE* h) {
    return installed->OpenEx(a, f, h);
}
FT_STATUS FT_API SimSetFlowControl(FT_HANDLE h, uint16_t f, uint8_t x, uint8_t y) {
    return installed->SetFlowControl(h, f, x, y);
}
FT_STATUS FT_API SimSetDataCharacteristics(FT_HANDLE h, uint8_t b, uint8_t s, uint8_t p) {
    return installed->SetDataCharacteristics(h, b, s, p);
}
FT_STATUS FT_API SimSetBaudRate(FT_HANDLE h, uint32_t b) {
    return installed->SetBaudRate(h, b);
}
FT_STATUS FT_API SimSetLatencyTimer(FT_HANDLE h, uint8_t ms) {
    return installed->SetLatencyTimer(h, ms);
}
FT_STATUS FT_API SimSetChars(FT_HANDLE h, uint8_t e, uint8_t eo, uint8_t r, uint8_t ro) {
    return installed->SetChars(h, e, eo, r, ro);
}
FT_STATUS FT_API SimSetBreakOn(FT_HANDLE h) {
    return installed->SetBreak(h, true);
}
FT_STATUS FT_API SimSetBreakOff(FT_HANDLE h) {
    return installed->SetBreak(h, false);
}
FT_STATUS FT_API SimGetStatus(FT_HANDLE h, uint32_t* rx, uint32_t* tx, uint32_t* ev) {
    return installed->GetStatus(h, rx, tx, ev);
}
FT_STATUS FT_API SimRead(FT_HANDLE h, void* b, uint32_t n, uint32_t* got) {
    return installed->Read(h, b, n, got);
}
FT_STATUS FT_API SimWrite(FT_HANDLE h, const void* b, uint32_t n, uint32_t* written) {
    return installed->Write(h, b, n, written);
}
FT_STATUS FT_API SimGetDeviceInfo(FT_HANDLE h, uint32_t* t, uint32_t* i, char* s, char* d,
                                  void* r) {
    return installed->GetDeviceInfo(h, t, i, s, d, r);
}

// This is the table handed to InstallAdapterDriver. It has static storage, so the pointer stays
// valid for as long as the driver remains installed.
const AdapterDriver simDriver{
    .Close = SimClose,
    .CreateDeviceInfoList = SimCreateDeviceInfoList,
    .OpenEx = SimOpenEx,
    .SetFlowControl = SimSetFlowControl,
    .SetDataCharacteristics = SimSetDataCharacteristics,
    .SetBaudRate = SimSetBaudRate,
    .SetLatencyTimer = SimSetLatencyTimer,
    .SetChars = SimSetChars,
    .SetBreakOn = SimSetBreakOn,
    .SetBreakOff = SimSetBreakOff,
    .GetStatus = SimGetStatus,
    .Read = SimRead,
    .Write = SimWrite,
    .GetDeviceInfo = SimGetDeviceInfo,
};
} // namespace

// Whether calls are recorded is fixed here and cannot be changed later, so an adapter made with
// CallRecord::Off never grows calls_.
SimAdapter::SimAdapter(const TimeSource* time, CallRecord record)
    : time_(time), recording_(record == CallRecord::On) {}

SimAdapter::~SimAdapter() {
    // The driver is uninstalled only if this adapter is still the installed one. If a newer
    // adapter has called Install since, destroying an older one leaves the newer one in place.
    if (installed == this) {
        installed = nullptr;
        InstallAdapterDriver(nullptr);
    }
}

void SimAdapter::Install() {
    // This replaces any adapter installed before, and that adapter's destructor then leaves the
    // driver alone.
    installed = this;
    InstallAdapterDriver(&simDriver);
}

void SimAdapter::PlugAt(uint64_t us) {
    // Changes are appended in call order without sorting; ApplySchedule sorts them when they are
    // read.
    schedule_.push_back({us, true});
}
void SimAdapter::UnplugAt(uint64_t us) {
    schedule_.push_back({us, false});
}

std::vector<std::string> SimAdapter::CallNames() const {
    std::vector<std::string> names;
    names.reserve(calls_.size());
    for (const DriverCall& c : calls_) {
        names.push_back(c.name);
    }
    return names;
}

void SimAdapter::ApplySchedule(uint64_t now) {
    // A stable sort keeps changes with the same time in the order they were scheduled. For
    // example, PlugAt(500) followed by UnplugAt(500), seen at now = 600, applies both in turn and
    // leaves plugged false.
    std::stable_sort(schedule_.begin(), schedule_.end(),
                     [](const PlugChange& a, const PlugChange& b) { return a.atUs < b.atUs; });
    while (!schedule_.empty() && schedule_.front().atUs <= now) {
        behaviour.plugged = schedule_.front().plugged;
        if (!behaviour.plugged) {
            // Unplugging the adapter invalidates its handle, as D2XX does.
            openHandle_ = 0;
            breakOn_ = false;
        }
        schedule_.erase(schedule_.begin());
    }
}

// This runs first in every entry point, before its checks, so the schedule and the loss countdown
// already count for the current call, and failing calls are recorded too. With loseAfterCalls = 2,
// two calls count down to 0, and the third sets lost before its own checks run.
void SimAdapter::Record(const char* name) {
    const uint64_t now = time_->nowUs();
    ApplySchedule(now);
    if (behaviour.loseAfterCalls == 0) {
        behaviour.lost = true;
        behaviour.loseAfterCalls = -1;
    } else if (behaviour.loseAfterCalls > 0) {
        --behaviour.loseAfterCalls;
    }
    if (recording_) {
        calls_.push_back(DriverCall{name, now});
    }
}

bool SimAdapter::Valid(FT_HANDLE handle) const {
    // The handle must equal the one FT_OpenEx handed out, and the adapter must still be plugged.
    // Unplugging clears openHandle_, so handles from before the unplug never match.
    return behaviour.plugged && openHandle_ != 0 &&
           reinterpret_cast<uintptr_t>(handle) == openHandle_;
}

// Close checks only Valid and not lost, so a handle on a lost adapter can still be closed.
FT_STATUS SimAdapter::Close(FT_HANDLE handle) {
    Record("FT_Close");
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    openHandle_ = 0;
    breakOn_ = false;
    return FT_OK;
}

FT_STATUS SimAdapter::CreateDeviceInfoList(uint32_t* count) {
    Record("FT_CreateDeviceInfoList");
    // The failure is checked first, so a failing call leaves *count as the caller set it.
    if (behaviour.listFails) {
        return FT_OTHER_ERROR;
    }
    if (count != nullptr) {
        *count = behaviour.plugged ? 1u : 0u;
    }
    return FT_OK;
}

FT_STATUS SimAdapter::OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
    Record("FT_OpenEx");
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *handle = nullptr;
    const bool byDescription = flags == FT_OPEN_BY_DESCRIPTION && arg != nullptr &&
                               std::strcmp(static_cast<const char*>(arg), ADAPTER_DESCRIPTION) == 0;
    // One process can hold the adapter once: D2XX refuses a second open.
    if (!behaviour.plugged || !byDescription || openHandle_ != 0) {
        return FT_DEVICE_NOT_OPENED;
    }
    // openHandle_ stays 0 here, so a later FT_OpenEx can still succeed.
    if (behaviour.openGivesNoHandle) {
        return FT_OK;
    }
    // Handles count up from 0x100 (0x100, 0x101, …), so a stale handle from an earlier open never
    // matches a newer one.
    openHandle_ = nextHandle_++;
    *handle = reinterpret_cast<FT_HANDLE>(openHandle_);
    return FT_OK;
}

// The setting calls check Valid but not lost, so they keep succeeding after the adapter is lost.
// The flow and data parameters are not stored.
FT_STATUS SimAdapter::SetFlowControl(FT_HANDLE handle, uint16_t, uint8_t, uint8_t) {
    Record("FT_SetFlowControl");
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    return behaviour.flowFails ? FT_IO_ERROR : FT_OK;
}

FT_STATUS SimAdapter::SetDataCharacteristics(FT_HANDLE handle, uint8_t, uint8_t, uint8_t) {
    Record("FT_SetDataCharacteristics");
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    return behaviour.dataFails ? FT_IO_ERROR : FT_OK;
}

FT_STATUS SimAdapter::SetBaudRate(FT_HANDLE handle, uint32_t baud) {
    Record("FT_SetBaudRate");
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    if (behaviour.baudFails) {
        return FT_IO_ERROR;
    }
    // Only an accepted rate is kept, so BaudRate() reports the last one that succeeded, or 9600.
    baudRate_ = baud;
    return FT_OK;
}

FT_STATUS SimAdapter::SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
    Record("FT_SetLatencyTimer");
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    if (behaviour.latencyFails) {
        return FT_IO_ERROR;
    }
    latencyMs_ = ms;
    return FT_OK;
}

FT_STATUS SimAdapter::SetChars(FT_HANDLE handle, uint8_t eventChar, uint8_t eventOn, uint8_t,
                               uint8_t) {
    Record("FT_SetChars");
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    if (behaviour.charsFails) {
        return FT_IO_ERROR;
    }
    eventChar_ = eventChar;
    eventCharEnabled_ = eventOn != 0;
    return FT_OK;
}

FT_STATUS SimAdapter::SetBreak(FT_HANDLE handle, bool on) {
    Record(on ? "FT_SetBreakOn" : "FT_SetBreakOff");
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    if (behaviour.lost) {
        return FT_IO_ERROR;
    }
    // The break reaches the wire only after the handle and loss checks pass, so a failed call
    // changes neither side.
    breakOn_ = on;
    if (wire_ != nullptr) {
        wire_->HostBreak(on);
    }
    return FT_OK;
}

FT_STATUS SimAdapter::GetStatus(FT_HANDLE handle, uint32_t* rx, uint32_t* tx, uint32_t* events) {
    Record("FT_GetStatus");
    // All outputs are zeroed before the checks, so a caller reads zeros on any failure. The event
    // count stays 0 even on success, and without a wire both queues read 0.
    if (rx != nullptr) {
        *rx = 0;
    }
    if (tx != nullptr) {
        *tx = 0;
    }
    if (events != nullptr) {
        *events = 0;
    }
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    if (behaviour.lost) {
        return FT_IO_ERROR;
    }
    if (wire_ != nullptr) {
        if (rx != nullptr) {
            *rx = static_cast<uint32_t>(wire_->HostQueued());
        }
        if (tx != nullptr) {
            *tx = static_cast<uint32_t>(wire_->HostTxQueued());
        }
    }
    return FT_OK;
}

FT_STATUS SimAdapter::Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got) {
    Record("FT_Read");
    if (got != nullptr) {
        *got = 0;
    }
    // An invalid handle here gives FT_IO_ERROR rather than FT_INVALID_HANDLE.
    if (!Working(handle)) {
        return FT_IO_ERROR;
    }
    if (wire_ != nullptr && buffer != nullptr && count > 0) {
        // This does not wait: it takes what is queued now, which may be 0 bytes.
        const size_t n = wire_->HostRead(static_cast<uint8_t*>(buffer), count);
        if (got != nullptr) {
            *got = static_cast<uint32_t>(n);
        }
    }
    return FT_OK;
}

FT_STATUS SimAdapter::Write(FT_HANDLE handle, const void* buffer, uint32_t length,
                            uint32_t* written) {
    Record("FT_Write");
    if (written != nullptr) {
        *written = 0;
    }
    if (!Working(handle)) {
        return FT_IO_ERROR;
    }
    if (wire_ != nullptr && buffer != nullptr && length > 0) {
        // The FT232R takes what fits in its transmit buffer; D2XX returns once the rest
        // has gone out, so the caller waits here until at most 256 bytes remain.
        const uint64_t doneUs = wire_->HostWrite(static_cast<const uint8_t*>(buffer), length);
        // For a 300-byte write on a free line, doneUs is the end of byte 43: BurstByteEndUs(43) =
        // 44 × 10 × 1,000,000 / 38400 ≈ 11458 µs after the start. A write of 256 bytes or fewer
        // returns at once.
        time_->waitUntilUs(doneUs);
    }
    if (written != nullptr) {
        *written = length;
    }
    return FT_OK;
}

FT_STATUS SimAdapter::GetDeviceInfo(FT_HANDLE handle, uint32_t* type, uint32_t* id, char* serial,
                                    char* description, void*) {
    Record("FT_GetDeviceInfo");
    // The fixed identity below is reported only while the handle is valid and the adapter is not
    // lost, which makes this call the probe that detects a pulled adapter.
    if (!Working(handle)) {
        return FT_IO_ERROR;
    }
    if (type != nullptr) {
        *type = 5; // FT232R
    }
    if (id != nullptr) {
        *id = 0x04036001;
    }
    if (serial != nullptr) {
        std::strcpy(serial, "KSIM0001");
    }
    if (description != nullptr) {
        std::strcpy(description, ADAPTER_DESCRIPTION);
    }
    return FT_OK;
}

} // namespace sim
