// --simulate: the simulated bench in this process, on virtual time or on the real clock,
// installed as the real adapter would be (real_adapter_linux.cpp). The bench is told each
// cycle's result, so it unplugs the device as a user would; on virtual time the program's
// own clock decides --stop-after and --timeout.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "kestrel_build_info.h"
#include "sim/scenario.h"
#include "sim/sim_adapter.h"
#include "sim/virtual_clock.h"
#include "ui/console/adapter_source.h"
#include "ui/console/run.h"
#include "ui/console/run_end.h"

namespace {

std::unique_ptr<sim::Bench> bench;
std::string portLabel;

std::string PortLabel() {
    return portLabel;
}

// The bench's adapter has no port to fail on: a failed open is a missing adapter.
PortFailure LastFailure() {
    PortFailure failure;
    failure.problem = PortProblem::NoAdapter;
    return failure;
}

void CycleEnded(int result) {
    bench->CycleEnded(result);
}

std::string Summary() {
    return " (" + bench->Summary() + ")";
}

// Holds the worker where it stands, for good: the program ends around it.
[[noreturn]] void HoldForGood() {
    static std::mutex mutex;
    static std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        never.wait(lock);
    }
}

// On the virtual clock the program's own time decides --stop-after and --timeout: the
// worker that reaches either stops there for good, so the transcript ends exactly then.
void StopAtVirtualTime(void*, uint64_t nowUs) {
    if (Concluded()) {
        HoldForGood();
    }
    const int64_t stopAfterMs = Settings().stopAfterMs;
    if (TimedOut()) {
        ConcludeWait();
    } else if (stopAfterMs >= 0 && nowUs >= static_cast<uint64_t>(stopAfterMs) * 1000u) {
        RequestStop();
    } else {
        return;
    }
    HoldForGood();
}

} // namespace

const AdapterSource* InstallSimulatedBench(const std::string& scenario, bool virtualTime) {
    static AdapterSource source;
    if (virtualTime) {
        sim::StartVirtualClock(0);
    }
    bench = sim::Bench::Create(scenario, virtualTime ? sim::VirtualTime() : sim::RealTime());
    bench->Adapter().Install();
    if (virtualTime) {
        sim::SetVirtualSleepHook(StopAtVirtualTime, nullptr);
    }
    portLabel = "simulated:" + scenario;
    source = AdapterSource{};
    source.title = std::string("KESTREL ") + kestrel_build::VERSION + " - simulated bench '" +
                   scenario + "'" + (virtualTime ? ", virtual time" : "") + " - Ctrl-C ends";
    source.portLabel = PortLabel;
    source.lastFailure = LastFailure;
    source.cycleEnded = CycleEnded;
    source.summary = Summary;
    return &source;
}
