// The scripted adapter of the fuzz targets: a D2XX driver table over a script of bytes.
#include "fuzz/scripted_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/adapter.h"
#include "link/ftd2xx.h"
#include "sim/virtual_clock.h"

namespace fuzzline {
namespace {

Script script;
Counters counters;
bool released = false;
FT_HANDLE const HANDLE = reinterpret_cast<FT_HANDLE>(static_cast<uintptr_t>(0x5C417));

// Counts the scripted reply bytes released so far: none before the first write, all at once when
// paceUs is 0, otherwise one per paceUs of virtual time since that write, capped at the script's
// length; with paceUs 100 and 350 µs elapsed, 3 bytes are out.
std::size_t AfterAvailable() {
    if (!released) {
        return 0;
    }
    if (script.paceUs == 0) {
        return script.after.size();
    }
    const uint64_t elapsed = sim::VirtualNowUs() - counters.releaseUs;
    const uint64_t n = elapsed / script.paceUs;
    return n < script.after.size() ? static_cast<std::size_t>(n) : script.after.size();
}

// The before bytes are readable from the start, with no write needed.
std::size_t BeforeQueued() {
    return script.before.size() - counters.beforeRead;
}

FT_STATUS FT_API CloseOk(FT_HANDLE) {
    return FT_OK;
}
FT_STATUS FT_API SetOk(FT_HANDLE, uint8_t, uint8_t, uint8_t) {
    return FT_OK;
}

// The receive count is what Read would hand over now: unread before bytes plus released but unread
// after bytes.
FT_STATUS FT_API GetStatus(FT_HANDLE h, uint32_t* rx, uint32_t* tx, uint32_t* events) {
    if (h != HANDLE) {
        return FT_INVALID_HANDLE;
    }
    *rx = static_cast<uint32_t>(BeforeQueued() + Queued());
    *tx = 0;
    *events = 0;
    return FT_OK;
}

// Drains before bytes first, then released after bytes, up to count; asked for 4 with one before
// byte left and five after bytes released, it gives 1 plus 3.
FT_STATUS FT_API Read(FT_HANDLE h, void* buffer, uint32_t count, uint32_t* got) {
    if (h != HANDLE) {
        return FT_INVALID_HANDLE;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t n = 0;
    while (n < count && BeforeQueued() > 0) {
        out[n++] = script.before[counters.beforeRead++];
    }
    const std::size_t limit = AfterAvailable();
    while (n < count && counters.afterRead < limit) {
        out[n++] = script.after[counters.afterRead++];
    }
    *got = n;
    return FT_OK;
}

FT_STATUS FT_API Write(FT_HANDLE h, const void*, uint32_t length, uint32_t* written) {
    if (h != HANDLE) {
        return FT_INVALID_HANDLE;
    }
    // Every call counts and the first one starts the release clock, even when the script makes
    // writes fail.
    ++counters.writes;
    if (!released) {
        released = true;
        counters.releaseUs = sim::VirtualNowUs();
    }
    if (script.writeFails) {
        *written = 0;
        return FT_IO_ERROR;
    }
    *written = length;
    return FT_OK;
}

FT_STATUS FT_API Probe(FT_HANDLE h, uint32_t* type, uint32_t* id, char* serial, char* description,
                       void*) {
    // Every probe takes an index, failing ones too; with probeFailsAt 2, probes 0 and 1 succeed
    // and all later ones fail, and a negative value never fails.
    const int index = counters.probes++;
    if (h != HANDLE || (script.probeFailsAt >= 0 && index >= script.probeFailsAt)) {
        return FT_DEVICE_NOT_FOUND;
    }
    *type = 5;
    *id = 0x04036001;
    std::strcpy(serial, "FUZZ0001");
    std::strcpy(description, ADAPTER_DESCRIPTION);
    return FT_OK;
}

FT_STATUS FT_API Break(FT_HANDLE h) {
    return h == HANDLE ? FT_OK : FT_INVALID_HANDLE;
}

// The calls the targets never make (the device list, the open and most line settings)
// are left out, and so fail as the null driver's do.
const AdapterDriver driver{
    .Close = CloseOk,
    .SetDataCharacteristics = SetOk,
    .SetBreakOn = Break,
    .SetBreakOff = Break,
    .GetStatus = GetStatus,
    .Read = Read,
    .Write = Write,
    .GetDeviceInfo = Probe,
};

} // namespace

// Resets all shared state and starts the virtual clock before any write can read it, then points
// the link layer at this driver and its handle.
void Begin(const Script& s) {
    script = s;
    counters = Counters{};
    released = false;
    sim::StartVirtualClock();
    InstallAdapterDriver(&driver);
    adapterHandle = HANDLE;
    adapterLost = 0;
}

std::size_t Queued() {
    return AfterAvailable() - counters.afterRead;
}

const Counters& Count() {
    return counters;
}

// Resets the adapter before removing the driver it was using.
void End() {
    AdapterReset();
    InstallAdapterDriver(nullptr);
    sim::StopVirtualClock();
}

// Under libFuzzer an abort is what the fuzzer records as a crash; other harnesses catch the
// exception.
void Fail(const char* what) {
#ifdef KESTREL_LIBFUZZER
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
#else
    throw InvariantBroken(what);
#endif
}

} // namespace fuzzline
