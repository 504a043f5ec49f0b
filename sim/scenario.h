// Named scenarios: benches of simulated devices that every front end shares (the terminal
// program, the test-only FTD2XX.dll, the virtual device on a pty, benchmarks, the fault
// campaign). A bench connects one device after another to one simulated adapter, unplugs
// each a moment after the host has finished with it and plugs in the next. The host says
// so through the host seam's cycleEnded (in-process front ends) or by what the device
// hears (a host in another process).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/virtual_clock.h"

struct Catalogue;

namespace sim {

class SimAdapter;
class Wire;

// How a bench knows that the host has finished with the connected device.
enum class UnplugTrigger {
    // From the host, in the same process: the front end passes every cycle's result on to
    // Bench::CycleEnded; a success or an error unplugs the device UNPLUG_DELAY_MS later.
    HostOutcome,
    // From what the device hears, for a host in another process: once the device has
    // heard only alive requests, each at least SLOW_PING_GAP_MS after the one before,
    // for SLOW_PING_UNPLUG_MS (the host's disconnection wait), it is unplugged.
    DeviceSide,
};

constexpr uint64_t UNPLUG_DELAY_MS = 1000;     // log line to unplug
constexpr uint64_t PLUG_GAP_MS = 1500;         // unplug to the next device plugged in
constexpr uint64_t SLOW_PING_GAP_MS = 50;      // alive requests further apart are "slow"
constexpr uint64_t SLOW_PING_UNPLUG_MS = 1000; // slow pinging this long unplugs

struct BenchOptions {
    UnplugTrigger trigger = UnplugTrigger::HostOutcome;
    uint64_t seed = 1;                    // for scenarios with random faults
    const Catalogue* catalogue = nullptr; // nullptr: CurrentCatalogue()
    // Devices the bench serves: the scenario's own in turn and then again from the first,
    // each a new device with serial numbers of its own, until this many have had their
    // turn. 0: the scenario's own devices, once.
    uint32_t devices = 0;
    // The host's breaks never reach the bench (a pseudo-terminal carries none: the tool
    // on it stands for the break at each open of the port). One more break is certain
    // without an open: the one that ends bridge mode after the device behind has taken its
    // final packet, since the host sends nothing else before it. With this set the device
    // that granted bridge mode hears that break just before the host's next packet, so the
    // main pass reaches it rather than the device behind once more.
    bool hostBreaksUnseen = false;
    // DeviceSide: the host closing its port (HostClosed) also takes out a device that has
    // answered it, as an operator swaps devices between runs of a one-device program.
    bool swapOnClose = false;
};

// What one device of a bench holds now.
struct HeldFirmware {
    int device = 0;       // 0-based, in the order of plugging in
    bool behind = false;  // a device carried behind another (reached in bridge mode)
    uint16_t number1 = 0; // identity as the device reports it now
    uint16_t number2 = 0;
    uint16_t codeH = 0;
    uint16_t codeB = 0;
    uint16_t codeS = 0;           // the level it runs
    uint16_t startCodeS = 0;      // the level it ran when the bench was built
    int slot = -1;                // catalogue slot whose image it runs since an update; -1: none
    bool complete = false;        // slot's image received whole, in order, unaltered, and finalised
    uint32_t updates = 0;         // completed updates
    uint32_t recordsAccepted = 0; // image records accepted since the last completed update
    uint32_t foreignRecords = 0;  // records heard of images for another codeH/codeB
    bool plugged = false;         // connected now
};

class Bench {
  public:
    // Builds the bench of a named scenario on a time source (VirtualTime() or RealTime()).
    // Returns nullptr for an unknown name.
    static std::unique_ptr<Bench> Create(const std::string& scenario, const TimeSource* time,
                                         const BenchOptions& options = {});
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    const std::string& Name() const;

    // The simulated adapter (call Install() on it) and the wire behind it.
    SimAdapter& Adapter();
    Wire& GetWire();

    // Every device of the bench, front devices and the devices behind them, in order of
    // plugging in. Safe to call from another thread than the one driving the adapter.
    std::vector<HeldFirmware> Devices() const;

    // Devices plugged in so far, and whether every device has had its turn.
    int DevicesPlugged() const;
    bool Exhausted() const;

    // One line: scenario, devices updated of devices used, foreign records.
    std::string Summary() const;

    // The host's outcome of an update cycle (a value of engine/results.h), for the
    // HostOutcome trigger: after a success or an error the user unplugs the device;
    // after RESULT_NO_DEVICE (a silent new cycle) nothing happens. Call it from the
    // host seam's cycleEnded, on the worker thread.
    void CycleEnded(int result);

    // The host closed its port at atUs (a host in another process). With swapOnClose a
    // device that has answered the host since it was plugged in is taken out, and the
    // next one goes in PLUG_GAP_MS after the host's next break. Otherwise nothing.
    void HostClosed(uint64_t atUs);

    // What an operator does by hand. Unplug takes the device out at atUs and leaves the
    // socket empty until PlugNext, whatever the host does. PlugNext puts the next device
    // in at atUs, taking out the one in the socket first. PlugNext returns the device put
    // in (its place in Devices' order of plugging), or -1 when every device has had its
    // turn (a device in the socket then stays); Unplug returns the device taken out, or
    // -1 when the socket was empty.
    int Unplug(uint64_t atUs);
    int PlugNext(uint64_t atUs);

    struct Impl;

  private:
    explicit Bench(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The scenario names, in a fixed order, and a one-line description of each ("" unknown).
const std::vector<std::string>& ScenarioNames();
std::string ScenarioDescription(const std::string& name);
// Whether the scenario's bench has its adapter on the USB bus throughout (false for
// no-adapter, for adapter-pulled, whose adapter leaves in the middle, and for an unknown
// name). A tool that is itself the adapter cannot play one without.
bool ScenarioHasAdapter(const std::string& name);

} // namespace sim
