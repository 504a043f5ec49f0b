// The wire watch. Attempts are counted from the shape of the writes: the engine repeats an
// identity request after exactly one alive request, a record with nothing in between, and
// the final packet after an identification of the device (identity requests, and alive
// requests between their attempts); any other write, a break or a second alive request
// ends the exchange, and with it the attempt in flight, which then succeeded. Only at a
// cycle's end is the last attempt's fate open, and the cycle's result settles it.
#include "ui/console/wire_watch.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/results.h"
#include "link/presence.h"
#include "platform/clock.h"
#include "ui/console/catalogue_info.h"

namespace {

constexpr int ATTEMPTS_PER_PACKET = 5; // identity, records and the final packet alike

enum class Kind { Other, Alive, Identity, Bridge, Record, Final };

struct Ref {
    int slot;
    int index; // record index, -1 for a final packet
};

struct Packet {
    Kind kind = Kind::Other;
    const void* canonical = nullptr; // where the packet lies in the catalogue
    std::vector<Ref> refs;
};

struct Group {
    Kind kind = Kind::Other; // Other: no exchange going on
    const void* packet = nullptr;
    int attempts = 0;
    int alives = 0; // alive requests since its last attempt
};

const AdapterDriver* inner = nullptr;
const WireWatchEvents* events = nullptr;
const Catalogue* watched = nullptr;
std::unordered_map<std::string_view, std::vector<Ref>> imagePackets;

std::mutex mutex; // guards tally against readers on the main thread
WireTally tally;
Group group; // worker thread only
// A final packet's exchange paused for the identity check before its retry: the engine
// identifies the device again after every failed final attempt, so an identity request
// right behind a final packet marks that attempt failed, and the final packet after the
// check continues the same exchange. Worker thread only.
Group finalPaused;

std::string_view View(const void* p, std::size_t n) {
    return std::string_view(static_cast<const char*>(p), n);
}

template <typename Fn> Fn Inner(Fn AdapterDriver::*member) {
    Fn fn = inner->*member;
    return fn != nullptr ? fn : NullAdapterDriver()->*member;
}

bool IsRequest(const uint8_t* stored, const void* bytes, uint32_t n) {
    return stored != nullptr && n == stored[1] && std::memcmp(bytes, stored + 2, n) == 0;
}

Packet Classify(const void* bytes, uint32_t n) {
    Packet p;
    if (n == sizeof ALIVE_REQUEST && std::memcmp(bytes, ALIVE_REQUEST, n) == 0) {
        p.kind = Kind::Alive;
    } else if (IsRequest(watched->infoRequest, bytes, n)) {
        p.kind = Kind::Identity;
        p.canonical = watched->infoRequest;
    } else if (IsRequest(watched->bridgeRequest, bytes, n)) {
        p.kind = Kind::Bridge;
    } else if (const auto it = imagePackets.find(View(bytes, n)); it != imagePackets.end()) {
        p.refs = it->second;
        p.kind = Kind::Final;
        for (const Ref& r : p.refs) {
            p.kind = r.index >= 0 ? Kind::Record : p.kind;
        }
        p.canonical = it->first.data();
    }
    return p;
}

void TurnStarts() {
    if (!tally.started) {
        tally = WireTally{};
        tally.started = true;
        tally.startMs = TickCount();
    }
}

// Ends the exchange going on; lastFailed: its last attempt failed too.
void CloseGroup(bool lastFailed) {
    if (group.kind == Kind::Identity) {
        tally.failedIdentity += lastFailed ? 1 : 0;
        tally.identityKnown = !lastFailed;
        tally.identity = lastFailed ? DeviceIdentity{} : deviceIdentity;
    } else if (group.kind == Kind::Record) {
        tally.failedRecords += lastFailed ? 1 : 0;
    } else if (group.kind == Kind::Final) {
        tally.failedFinal += lastFailed ? 1 : 0;
    }
    group = Group{};
}

// Ends the exchange going on and any final packet's exchange paused behind it.
void CloseAll(bool lastFailed) {
    CloseGroup(lastFailed);
    finalPaused = Group{};
}

void CountFailure(Kind kind) {
    if (kind == Kind::Identity) {
        tally.failedIdentity += 1;
    } else if (kind == Kind::Record) {
        tally.failedRecords += 1;
    } else {
        tally.failedFinal += 1;
    }
}

// The image whose first record this is: the one for the device's variant where several
// images share the packet.
int SlotStarting(const std::vector<Ref>& refs) {
    int first = -1;
    for (const Ref& r : refs) {
        if (r.index != 0) {
            continue;
        }
        const FirmwareImage image = watched->slots[r.slot].image;
        if (ImageField(image, IMAGE_CODE_H_OFFSET) == deviceIdentity.codeH &&
            ImageField(image, IMAGE_CODE_B_OFFSET) == deviceIdentity.codeB) {
            return r.slot;
        }
        first = first < 0 ? r.slot : first;
    }
    return first;
}

// Returns whether this write opened the cycle's first identity exchange.
bool Observe(const void* bytes, uint32_t n) {
    const Packet p = Classify(bytes, n);
    std::lock_guard<std::mutex> lock(mutex);
    if (!tally.started) {
        return false; // the unplug wait after an outcome: no device's turn
    }
    switch (p.kind) {
    case Kind::Alive:
        group.alives += 1;
        // Between identity attempts there is exactly one alive request; between record or
        // final-packet attempts none.
        if ((group.kind == Kind::Identity && group.alives >= 2) ||
            ((group.kind == Kind::Record || group.kind == Kind::Final) && group.alives >= 1)) {
            CloseAll(false);
        }
        return false;
    case Kind::Identity:
    case Kind::Record:
    case Kind::Final: {
        const int pause = p.kind == Kind::Identity ? 1 : 0;
        if (group.kind == p.kind && group.packet == p.canonical &&
            group.attempts < ATTEMPTS_PER_PACKET && group.alives == pause) {
            CountFailure(p.kind); // the attempt before this one failed
            group.attempts += 1;
            group.alives = 0;
        } else if (p.kind == Kind::Identity && group.kind == Kind::Final && group.alives == 0 &&
                   group.attempts < ATTEMPTS_PER_PACKET) {
            // The check before a final packet's retry: the final attempt failed.
            CountFailure(Kind::Final);
            finalPaused = group;
            group = Group{p.kind, p.canonical, 1, 0};
        } else if (p.kind == Kind::Final && finalPaused.kind == Kind::Final &&
                   finalPaused.packet == p.canonical && group.kind == Kind::Identity) {
            // The check passed: the retry continues the final packet's exchange.
            CloseGroup(false);
            group = finalPaused;
            group.attempts += 1;
            group.alives = 0;
            finalPaused = Group{};
        } else {
            CloseAll(false);
            group = Group{p.kind, p.canonical, 1, 0};
        }
        const uint32_t now = TickCount();
        bool firstOfCycle = false;
        if (p.kind == Kind::Identity) {
            firstOfCycle = tally.searching;
            tally.searching = false;
            if (!tally.deviceFound) {
                tally.deviceFound = true;
                tally.foundMs = now;
            }
        } else {
            tally.imageBytesSent += n;
            if (!tally.programming) {
                tally.programming = true;
                tally.programmingMs = now;
            }
            if (p.kind == Kind::Final) {
                tally.finalSent = true;
            } else if (const int slot = SlotStarting(p.refs); slot >= 0) {
                tally.slot = slot;
            }
        }
        return firstOfCycle;
    }
    case Kind::Bridge:
        CloseAll(false);
        tally.bridgeSent = true;
        return false;
    case Kind::Other:
    default:
        CloseAll(false);
        return false;
    }
}

FT_STATUS FT_API WatchClose(FT_HANDLE handle) {
    const FT_STATUS status = Inner(&AdapterDriver::Close)(handle);
    {
        std::lock_guard<std::mutex> lock(mutex);
        tally.adapterOpen = false;
    }
    if (events != nullptr && events->closed != nullptr) {
        events->closed();
    }
    return status;
}

FT_STATUS FT_API WatchCreateDeviceInfoList(uint32_t* count) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        TurnStarts();
    }
    return Inner(&AdapterDriver::CreateDeviceInfoList)(count);
}

FT_STATUS FT_API WatchOpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
    const FT_STATUS status = Inner(&AdapterDriver::OpenEx)(arg, flags, handle);
    const bool open = status == FT_OK && handle != nullptr && *handle != nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        TurnStarts();
        tally.adapterOpen = open;
    }
    if (events != nullptr) {
        void (*event)() = open ? events->opened : events->openFailed;
        if (event != nullptr) {
            event();
        }
    }
    return status;
}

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
    {
        std::lock_guard<std::mutex> lock(mutex);
        CloseAll(false); // a break ends whatever exchange went on
    }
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
    const bool found = buffer != nullptr && Observe(buffer, length);
    if (found && events != nullptr && events->deviceFound != nullptr) {
        events->deviceFound();
    }
    return Inner(&AdapterDriver::Write)(h, buffer, length, written);
}

FT_STATUS FT_API WatchGetDeviceInfo(FT_HANDLE h, uint32_t* type, uint32_t* id, char* serial,
                                    char* description, void* reserved) {
    const FT_STATUS status =
        Inner(&AdapterDriver::GetDeviceInfo)(h, type, id, serial, description, reserved);
    if (status == FT_OK && serial != nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        if (tally.adapterSerial.empty() && serial[0] != '\0') {
            tally.adapterSerial.assign(serial, strnlen(serial, FT_INFO_TEXT_BYTES));
        }
    }
    return status;
}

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

void InstallWireWatch(const Catalogue& catalogue, const WireWatchEvents* watchEvents) {
    const AdapterDriver* current = InstalledAdapterDriver();
    if (current != &watchDriver) {
        inner = current;
    }
    events = watchEvents;
    watched = &catalogue;
    imagePackets.clear();
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        const FirmwareImage image = catalogue.slots[slot].image;
        if (image == nullptr || image[IMAGE_STATUS_OFFSET] != IMAGE_VALID) {
            continue;
        }
        WalkSentPackets(
            image,
            [slot](const uint8_t* payload, std::size_t length, int index) {
                imagePackets[View(payload, length)].push_back(Ref{slot, index});
            },
            [slot](const uint8_t* payload, std::size_t length) {
                imagePackets[View(payload, length)].push_back(Ref{slot, -1});
            });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        tally = WireTally{};
        group = Group{};
        finalPaused = Group{};
    }
    InstallAdapterDriver(&watchDriver);
}

WireTally WireCycleEnded(int result, bool endsTurn) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool finalEnded = result == RESULT_FINAL_NOT_ACKNOWLEDGED || result == RESULT_NO_DEVICE;
    if (group.kind == Kind::Identity && finalPaused.kind == Kind::Final && finalEnded) {
        // The check before a final packet's retry found no device: its last identity
        // attempt failed too, and the identity read before it stays the one on record.
        tally.failedIdentity += 1;
        group = Group{};
    }
    const bool lastFailed = (group.kind == Kind::Identity && result == RESULT_NO_IDENTITY) ||
                            (group.kind == Kind::Record && result == RESULT_RECORD_FAILED) ||
                            (group.kind == Kind::Final && finalEnded);
    CloseAll(lastFailed);
    const WireTally ended = tally;
    tally.finalSent = false;
    tally.searching = true;
    if (endsTurn) {
        tally.started = false; // the next adapter call starts the next device's turn
    }
    return ended;
}

WireTally WireSnapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return tally;
}

const AdapterDriver* WireWatchDriver() {
    return &watchDriver;
}
