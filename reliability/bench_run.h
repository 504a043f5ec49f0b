// Runs the real worker (UpdateThread) in virtual time against a line of simulated devices
// plugged in one after another, as at a bench: each device is unplugged a second after the
// worker has told the host how its cycle ended (a success or an error), or at once after a
// silent restart, and the next one is plugged in 1.5 s later. Every device gets the
// outcome the host was told, checked against what the device now holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "sim/device_model.h"
#include "sim/faults.h"

namespace sim {
class SimAdapter;
class Wire;
} // namespace sim

namespace reliability {

constexpr uint64_t BENCH_UNPLUG_DELAY_US = 1'000'000;
constexpr uint64_t BENCH_PLUG_GAP_US = 1'500'000;
constexpr uint64_t ADAPTER_REPLUG_US = 2'000'000; // a lost adapter is back after this

enum class Outcome {
    Pending,       // the run ended before the device had an outcome
    Success,       // result 0: the user is told the update is done
    ErrorLine,     // any other result but 1: the user is shown the error line
    SilentRestart, // result 1 in a cycle that had the device: a new cycle, silently
    Hang,          // no outcome within the budget
};
const char* OutcomeName(Outcome outcome);

// What the bench asks of the device it has just checked.
struct Holding {
    bool complete = false; // holds the expected image, whole, unaltered and finalised
    uint32_t foreignRecords = 0;
};

struct BenchDevice {
    sim::DeviceModel* model = nullptr; // what sits on the wire (may wrap the firmware device)
    // Reads what the device holds; called at a success and at the end of the run.
    std::function<Holding()> holding;
    sim::LineFaults line;               // the line while this device is plugged
    int64_t loseAdapterAfterCalls = -1; // the adapter is lost this many calls after the plug
};

struct DeviceResult {
    Outcome outcome = Outcome::Pending;
    int result = -1;              // the cycle's result the outcome comes from
    bool falseSuccess = false;    // success shown while the device lacks its image
    Holding atEnd;                // what it held when the run ended
    bool adapterLost = false;     // the adapter was lost while it was plugged
    uint64_t plugUs = 0;          // when it was plugged in
    uint64_t outcomeUs = 0;       // when its outcome was seen
    std::vector<std::string> log; // appended lines while it was current, for diagnosis only
    int boxes = 0;                // message boxes shown while it was current
    // Line faults that struck while it was plugged in.
    uint64_t corrupted = 0, dropped = 0, inserted = 0, duplicated = 0;
};

struct BenchReport {
    std::vector<DeviceResult> devices;
    uint64_t endUs = 0;
    bool workerReturned = false; // UpdateThread ended without being stopped (it never should)
};

// The simulated adapter of the run in progress (nullptr outside RunBench), for device
// models that act on it.
sim::SimAdapter* BenchAdapter();

// Runs the worker over `devices` with catalogue `catalogue`. A device with no outcome
// `budgetUs` after its plug is a hang and ends the run.
// `afterInstall`, when given, runs once the simulated adapter is installed in the driver
// seam and before the worker starts: a run that watches the driver calls installs its
// proxy there (the adapter's own table is InstalledAdapterDriver() then).
BenchReport RunBench(const Catalogue& catalogue, std::vector<BenchDevice> devices,
                     uint64_t budgetUs, const std::function<void()>& afterInstall = nullptr);

} // namespace reliability
