// The wire watch: an adapter-driver table laid around the installed driver, through which
// the terminal program sees every call the engine makes without the engine knowing. It
// compares each write with the catalogue's stored requests and image packets, and so knows
// what a device's turn came to beyond its result: when the device was found and the
// programming began, how many identity, record and final-packet attempts failed, whether a
// final packet went out, which image was sent, and the adapter's serial number. It also
// tells the front end when an open failed or succeeded, for its diagnostics.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/catalogue.h"
#include "engine/identify.h"
#include "link/ftd2xx.h"

// One device's turn: from the first adapter call after the previous device's outcome to
// this device's outcome. Silent cycles without a device belong to the turn they are in.
struct WireTally {
    bool started = false; // an adapter call of this turn was made
    uint32_t startMs = 0;
    bool adapterOpen = false;
    bool deviceFound = false; // an identity request went out in this turn
    uint32_t foundMs = 0;
    bool searching = true; // the current cycle has not found its device yet
    bool programming = false;
    uint32_t programmingMs = 0;  // the first image record of the turn
    int failedIdentity = 0;      // identity attempts without an identity
    int failedRecords = 0;       // record attempts the device did not take
    int failedFinal = 0;         // final-packet attempts not acknowledged
    bool finalSent = false;      // a final packet went out in the current cycle
    bool bridgeSent = false;     // the bridge request went out in this turn
    uint64_t imageBytesSent = 0; // bytes of image records and final packets written
    int slot = -1;               // the image whose first record went out last
    bool identityKnown = false;  // the last identification of the turn succeeded
    DeviceIdentity identity{};
    std::string adapterSerial; // as the adapter's info call reports it; "" unknown
};

// What the front end hears of the adapter, on the worker thread, after the call returned.
struct WireWatchEvents {
    void (*openFailed)() = nullptr;  // an FT_OpenEx failed
    void (*opened)() = nullptr;      // an FT_OpenEx succeeded
    void (*closed)() = nullptr;      // FT_Close
    void (*deviceFound)() = nullptr; // the first identity request of a cycle went out
};

// Lays the watch around the driver installed now, for `catalogue`. Install before the
// worker starts; events may be nullptr.
void InstallWireWatch(const Catalogue& catalogue, const WireWatchEvents* events);

// At a cycle's end, on the worker thread, with the engine's result: settles the last
// attempt of the exchange that was going on (failed when the result says that exchange
// failed) and returns the turn's tally. endsTurn: this was the device's outcome, so the
// next adapter call starts a new turn; a silent cycle without a device leaves it open.
WireTally WireCycleEnded(int result, bool endsTurn);

// The tally now, from any thread (for a run that ends by time or by a signal).
WireTally WireSnapshot();

// The watch's table, for tests that drive it directly.
const AdapterDriver* WireWatchDriver();
