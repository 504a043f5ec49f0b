// The bench runner of the reliability runs. The worker runs on this thread in virtual
// time; the bench acts between the worker's sleeps (plugging, unplugging, bringing a lost
// adapter back), learns each cycle's outcome from the host seam, and stops the worker
// through the host's keepRunning once every device has had its turn.
#include "reliability/bench_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/cycle.h"
#include "platform/host.h"
#include "sim/reply_encoder.h"
#include "sim/sim_adapter.h"
#include "sim/virtual_clock.h"
#include "sim/wire.h"
#include "ui/status_log.h"

namespace reliability {
namespace {

constexpr uint64_t NONE = UINT64_MAX;
// Once asked to stop, the worker reaches a stopping point within one cycle's bounded
// steps; far beyond that it is stuck in a loop without one, which is a defect to report.
constexpr uint64_t STOP_GRACE_US = 6ull * 3600 * 1'000'000;

// Sits on the wire in front of the plugged device and notes whether the host has sent it
// a framed request (anything but an alive request) in the current cycle: a cycle that got
// that far had the device, wherever it began.
class Watched : public sim::DeviceModel {
  public:
    sim::DeviceModel* inner = nullptr;
    bool heardFramed = false;

    void OnBreak(uint64_t atUs, bool on) override { inner->OnBreak(atUs, on); }
    bool OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n, std::vector<uint8_t>* reply,
                  uint64_t* replyAtUs) override {
        const std::vector<uint8_t>& alive = sim::ALIVE_REQUEST_BYTES;
        if (n != alive.size() || !std::equal(bytes, bytes + n, alive.begin())) {
            heardFramed = true;
        }
        return inner->OnPacket(atUs, bytes, n, reply, replyAtUs);
    }
    bool Present(uint64_t atUs) const override { return inner->Present(atUs); }
    uint64_t Occupant(uint64_t atUs) const override { return inner->Occupant(atUs); }
};

struct Run {
    sim::SimAdapter* adapter = nullptr;
    sim::Wire* wire = nullptr;
    std::vector<BenchDevice>* devices = nullptr;
    BenchReport* report = nullptr;
    uint64_t budgetUs = 0;
    int current = -1;
    bool plugged = false;
    bool cyclePlugged = false; // the cycle under way began while the device was plugged
    Watched watched;           // the plugged device, seen from the wire
    bool stop = false;         // the bench is over: the worker is asked to stop
    uint64_t stopAtUs = NONE;
    uint64_t unplugAtUs = NONE;
    uint64_t plugAtUs = NONE;
    uint64_t adapterBackUs = NONE;
    bool finished = false;
    sim::Wire::Stats atPlug{};
};

Run* run = nullptr;

DeviceResult& Current() {
    return run->report->devices[static_cast<std::size_t>(run->current)];
}

void ScheduleUnplug(uint64_t atUs) {
    if (run->plugged && run->unplugAtUs == NONE) {
        run->unplugAtUs = atUs;
    }
}

// The log is kept for the diagnosis of a finding; a clear marks the start of a cycle.
void Observe(void*, LogOp op, const char* text) {
    if (run == nullptr || run->current < 0) {
        return;
    }
    if (op == LogOp::Clear) {
        run->cyclePlugged = run->plugged;
        run->watched.heardFramed = false;
    } else if (op == LogOp::Append) {
        Current().log.emplace_back(text);
    }
}

// The outcome of a cycle, as the worker tells the host: the device's outcome is the first
// one that came while it was plugged in. After a success or an error the user unplugs it
// a second later; after a silent restart of a cycle that had the device, at once.
void OnCycleEnded(int result) {
    if (run == nullptr || run->current < 0 || !run->plugged) {
        return;
    }
    DeviceResult& d = Current();
    const uint64_t now = sim::VirtualNowUs();
    if (result == RESULT_NO_DEVICE) {
        if ((run->cyclePlugged || run->watched.heardFramed) && d.outcome == Outcome::Pending) {
            d.outcome = Outcome::SilentRestart;
            d.result = result;
            d.outcomeUs = now;
            ScheduleUnplug(now);
        }
        return;
    }
    if (d.outcome == Outcome::Pending) {
        d.outcome = result == RESULT_OK ? Outcome::Success : Outcome::ErrorLine;
        d.result = result;
        d.outcomeUs = now;
        if (result == RESULT_OK) {
            const Holding h = (*run->devices)[static_cast<std::size_t>(run->current)].holding();
            d.falseSuccess = !h.complete;
        }
    }
    ScheduleUnplug(now + BENCH_UNPLUG_DELAY_US);
}

bool KeepRunning() {
    return run == nullptr || !run->stop;
}

void Stop(uint64_t now) {
    if (!run->stop) {
        run->stop = true;
        run->stopAtUs = now;
    }
}

int AnswerBox(const char*, const char*, unsigned style) {
    if (run != nullptr && run->current >= 0) {
        ++Current().boxes;
    }
    // The bench always goes on to the next device.
    return (style & 0x0Fu) == BOX_YESNO ? ANSWER_YES : ANSWER_OK;
}

void NoExit() {}

const HostBackend BENCH_HOST{.messageBox = AnswerBox,
                             .requestExit = NoExit,
                             .cycleEnded = OnCycleEnded,
                             .keepRunning = KeepRunning};

// Line faults since the current device was plugged in.
void CountLineFaults() {
    const sim::Wire::Stats now = run->wire->stats();
    DeviceResult& d = Current();
    d.corrupted = now.corrupted - run->atPlug.corrupted;
    d.dropped = now.dropped - run->atPlug.dropped;
    d.inserted = now.inserted - run->atPlug.inserted;
    d.duplicated = now.duplicated - run->atPlug.duplicated;
}

void PlugNext(uint64_t now) {
    ++run->current;
    BenchDevice& next = (*run->devices)[static_cast<std::size_t>(run->current)];
    run->wire->Faults() = next.line;
    run->watched.inner = next.model;
    run->watched.heardFramed = false;
    run->wire->AttachDevice(&run->watched);
    // Each device brings its own adapter fault; none carries over to the next.
    run->adapter->behaviour.loseAfterCalls = next.loseAdapterAfterCalls;
    run->plugged = true;
    run->cyclePlugged = false;
    run->atPlug = run->wire->stats();
    Current().plugUs = now;
}

void AtSleep(void*, uint64_t now) {
    if (run == nullptr) {
        return;
    }
    if (run->stop) {
        // The bench is over; the worker is on its way to a stopping point.
        if (now - run->stopAtUs > STOP_GRACE_US) {
            std::fprintf(stderr,
                         "the worker did not stop within %llu s of virtual time after "
                         "it was asked: a loop without a stopping point\n",
                         static_cast<unsigned long long>(STOP_GRACE_US / 1'000'000));
            std::abort();
        }
        return;
    }
    if (run->adapter->behaviour.lost && run->adapterBackUs == NONE) {
        // The user notices and plugs the adapter in again.
        run->adapter->UnplugAt(now);
        run->adapterBackUs = now + ADAPTER_REPLUG_US;
        if (run->current >= 0) {
            Current().adapterLost = true;
        }
    }
    if (run->adapterBackUs != NONE && now >= run->adapterBackUs) {
        run->adapter->behaviour.lost = false;
        run->adapter->behaviour.loseAfterCalls = -1;
        run->adapter->PlugAt(now);
        run->adapterBackUs = NONE;
    }
    if (run->unplugAtUs != NONE && now >= run->unplugAtUs) {
        CountLineFaults();
        run->wire->AttachDevice(nullptr);
        run->wire->Faults() = sim::LineFaults{};
        run->adapter->behaviour.loseAfterCalls = -1;
        run->plugged = false;
        run->unplugAtUs = NONE;
        if (static_cast<std::size_t>(run->current + 1) < run->devices->size()) {
            run->plugAtUs = now + BENCH_PLUG_GAP_US;
        } else {
            run->finished = true;
        }
    }
    if (run->plugAtUs != NONE && now >= run->plugAtUs) {
        run->plugAtUs = NONE;
        PlugNext(now);
    }
    if (run->current >= 0) {
        DeviceResult& d = Current();
        if (d.outcome == Outcome::Pending && now - d.plugUs > run->budgetUs) {
            d.outcome = Outcome::Hang;
            d.outcomeUs = now;
            Stop(now);
        }
    }
    if (run->finished) {
        Stop(now);
    }
}

} // namespace

sim::SimAdapter* BenchAdapter() {
    return run != nullptr ? run->adapter : nullptr;
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Pending:
        return "pending";
    case Outcome::Success:
        return "success";
    case Outcome::ErrorLine:
        return "error line";
    case Outcome::SilentRestart:
        return "silent restart";
    case Outcome::Hang:
        return "hang";
    }
    return "?";
}

BenchReport RunBench(const Catalogue& catalogue, std::vector<BenchDevice> devices,
                     uint64_t budgetUs, const std::function<void()>& afterInstall) {
    BenchReport report;
    report.devices.resize(devices.size());
    if (devices.empty()) {
        return report;
    }
    LogReset();
    sim::StartVirtualClock();
    sim::SimAdapter adapter(sim::VirtualTime());
    sim::Wire wire(sim::VirtualTime());
    adapter.AttachWire(&wire);
    adapter.Install();
    if (afterInstall) {
        afterInstall();
    }
    InstallHost(&BENCH_HOST);
    SelectCatalogue(&catalogue);
    EngineReset();
    Run state;
    state.adapter = &adapter;
    state.wire = &wire;
    state.devices = &devices;
    state.report = &report;
    state.budgetUs = budgetUs;
    run = &state;
    LogAddObserver(Observe, nullptr);
    sim::SetVirtualSleepHook(AtSleep, nullptr);
    PlugNext(0);
    UpdateThread(nullptr);
    report.workerReturned = !state.stop;
    report.endUs = sim::VirtualNowUs();
    if (state.plugged) {
        CountLineFaults();
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        report.devices[i].atEnd = devices[i].holding();
    }
    sim::SetVirtualSleepHook(nullptr, nullptr);
    LogRemoveObserver(Observe, nullptr);
    run = nullptr;
    wire.AttachDevice(nullptr);
    EngineReset();
    SelectCatalogue(nullptr);
    InstallHost(nullptr);
    sim::StopVirtualClock();
    LogReset();
    return report;
}

} // namespace reliability
