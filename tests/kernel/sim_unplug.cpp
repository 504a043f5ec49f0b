// The adapter pulled out mid-programming on the simulated wire, on the virtual clock: the
// reference for the kernel test's figure "device_del/detach to the error line". Runs the
// engine against the healthy bench, unplugs the simulated FT232R when the live line shows
// 30 %, and prints the virtual time from the unplug to "Update error. Try again please.".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/cycle.h"
#include "platform/host.h"
#include "sim/scenario.h"
#include "sim/sim_adapter.h"
#include "sim/virtual_clock.h"
#include "ui/status_log.h"

namespace {

sim::Bench* bench = nullptr;
uint64_t unpluggedUs = 0;
bool unplugged = false;

void Observe(void*, LogOp op, const char* text) {
    const uint64_t now = sim::VirtualNowUs();
    if (!unplugged && op == LogOp::Live &&
        std::strcmp(text, "Programming, please wait ( 30%)") == 0) {
        bench->Adapter().UnplugAt(now);
        unpluggedUs = now;
        unplugged = true;
    } else if (unplugged && op == LogOp::Append &&
               std::strcmp(text, "Update error. Try again please.") == 0) {
        std::printf("unplug-to-error-ms %llu\n",
                    static_cast<unsigned long long>((now - unpluggedUs) / 1000u));
        std::fflush(stdout);
        std::_Exit(0);
    }
}

int AnswerNo(const char*, const char*, unsigned) {
    return ANSWER_NO;
}
void NoExit() {}
const HostBackend host{AnswerNo, NoExit};

void GiveUp(void*, uint64_t nowUs) {
    if (nowUs > 600'000'000u) {
        std::printf("no error line within 600 s of virtual time\n");
        std::_Exit(1);
    }
}

} // namespace

int main() {
    sim::StartVirtualClock(0);
    std::unique_ptr<sim::Bench> b = sim::Bench::Create("healthy", sim::VirtualTime());
    bench = b.get();
    bench->Adapter().Install();
    InstallHost(&host);
    LogAddObserver(Observe, nullptr);
    sim::SetVirtualSleepHook(GiveUp, nullptr);
    UpdateThread(nullptr);
    return 1;
}
