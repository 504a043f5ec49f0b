// The benches as a host in another process meets them: the devices served one after
// another beyond the scenario's own, an operator's unplug and swap, the swap when a
// one-device run closes its port, and a bridge pass on a line that carries no break.
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/cycle.h"
#include "engine/results.h"
#include "platform/host.h"
#include "sim/device_model.h"
#include "sim/reply_encoder.h"
#include "sim/sim_adapter.h"
#include "sim/virtual_clock.h"
#include "sim/wire.h"
#include "tests/support/log_recorder.h"

namespace {

constexpr uint64_t US_PER_MS = 1000;
constexpr uint64_t BREAK_US = 20'000;

class BenchSchedule : public ::testing::Test {
  protected:
    void SetUp() override { sim::StartVirtualClock(); }
    void TearDown() override { sim::StopVirtualClock(); }

    std::unique_ptr<sim::Bench> Make(const char* scenario, const sim::BenchOptions& options) {
        auto bench = sim::Bench::Create(scenario, sim::VirtualTime(), options);
        EXPECT_NE(bench, nullptr);
        return bench;
    }

    // The host's side of the socket, as a process on a pty drives it.
    static void Break(sim::Bench& bench) {
        const uint64_t now = sim::VirtualNowUs();
        bench.GetWire().Device()->OnBreak(now, true);
        sim::AdvanceVirtualUs(BREAK_US);
        bench.GetWire().Device()->OnBreak(now + BREAK_US, false);
    }
    static bool Ping(sim::Bench& bench) {
        std::vector<uint8_t> reply;
        uint64_t replyAtUs = 0;
        const std::vector<uint8_t>& alive = sim::ALIVE_REQUEST_BYTES;
        return bench.GetWire().Device()->OnPacket(sim::VirtualNowUs(), alive.data(), alive.size(),
                                                  &reply, &replyAtUs);
    }

    // The devices in the socket now, front devices only.
    static std::vector<int> PluggedIn(const sim::Bench& bench) {
        std::vector<int> in;
        for (const sim::HeldFirmware& h : bench.Devices()) {
            if (!h.behind && h.plugged) {
                in.push_back(h.device);
            }
        }
        return in;
    }
};

TEST_F(BenchSchedule, ServesMoreDevicesThanItsOwnEachANewOne) {
    sim::BenchOptions options;
    options.trigger = sim::UnplugTrigger::DeviceSide;
    options.devices = 5;
    auto bench = Make("up-to-date", options); // two devices of its own
    std::vector<int> order = PluggedIn(*bench);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bench->PlugNext(sim::VirtualNowUs()), i + 1);
        sim::AdvanceVirtualUs(1000);
        const std::vector<int> in = PluggedIn(*bench);
        order.insert(order.end(), in.begin(), in.end());
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // Every device has had its turn: the last one stays, as nothing can take its place.
    EXPECT_EQ(bench->PlugNext(sim::VirtualNowUs()), -1);
    sim::AdvanceVirtualUs(1000);
    EXPECT_EQ(PluggedIn(*bench), std::vector<int>{4});
    EXPECT_EQ(bench->Unplug(sim::VirtualNowUs()), 4);
    EXPECT_TRUE(bench->Exhausted());
    EXPECT_EQ(bench->PlugNext(sim::VirtualNowUs()), -1);

    const std::vector<sim::HeldFirmware> held = bench->Devices();
    ASSERT_EQ(held.size(), 5u);
    std::set<uint16_t> numbers;
    for (const sim::HeldFirmware& h : held) {
        numbers.insert(h.number1);
        // A repeat is a device of the same variant at the same level as its original.
        EXPECT_EQ(h.codeH, held[h.device % 2].codeH);
        EXPECT_EQ(h.startCodeS, held[h.device % 2].startCodeS);
        EXPECT_EQ(h.updates, 0u);
    }
    EXPECT_EQ(numbers.size(), 5u) << "each device has serial numbers of its own";
    EXPECT_NE(bench->Summary().find("of 5 devices"), std::string::npos) << bench->Summary();
}

TEST_F(BenchSchedule, AnUnpluggedSocketStaysEmptyUntilTheNextIsPutIn) {
    sim::BenchOptions options;
    options.trigger = sim::UnplugTrigger::DeviceSide;
    auto bench = Make("healthy", options);
    EXPECT_EQ(PluggedIn(*bench), std::vector<int>{0});
    EXPECT_EQ(bench->Unplug(sim::VirtualNowUs()), 0);
    sim::AdvanceVirtualUs(1000);
    EXPECT_TRUE(PluggedIn(*bench).empty());
    // The host's break at its next open brings no device while the operator holds it back.
    Break(*bench);
    sim::AdvanceVirtualUs((sim::PLUG_GAP_MS + 500) * US_PER_MS);
    EXPECT_TRUE(PluggedIn(*bench).empty());
    EXPECT_FALSE(Ping(*bench));
    EXPECT_EQ(bench->Unplug(sim::VirtualNowUs()), -1); // nothing to take out

    EXPECT_EQ(bench->PlugNext(sim::VirtualNowUs()), 1);
    sim::AdvanceVirtualUs(1000);
    EXPECT_EQ(PluggedIn(*bench), std::vector<int>{1});
    EXPECT_TRUE(Ping(*bench));
    // A swap: the device in the socket comes out as the next goes in.
    EXPECT_EQ(bench->PlugNext(sim::VirtualNowUs()), 2);
    sim::AdvanceVirtualUs(1000);
    EXPECT_EQ(PluggedIn(*bench), std::vector<int>{2});
}

TEST_F(BenchSchedule, AOneDeviceRunThatClosesItsPortSwapsTheDeviceItTalkedTo) {
    struct Case {
        bool swapOnClose;
        bool answered; // the device answered the host before the close
        bool swapped;
    };
    for (const Case c :
         {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(std::string(c.swapOnClose ? "swap on close" : "no swap on close") +
                     (c.answered ? ", answered" : ", never answered"));
        sim::StartVirtualClock();
        sim::BenchOptions options;
        options.trigger = sim::UnplugTrigger::DeviceSide;
        options.swapOnClose = c.swapOnClose;
        auto bench = Make("healthy", options);
        Break(*bench); // the first run's open
        if (c.answered) {
            EXPECT_TRUE(Ping(*bench));
        }
        bench->HostClosed(sim::VirtualNowUs());
        sim::AdvanceVirtualUs(1000);
        EXPECT_EQ(PluggedIn(*bench), c.swapped ? std::vector<int>{} : std::vector<int>{0});
        // The next run's open: the next device comes a moment after its break.
        Break(*bench);
        sim::AdvanceVirtualUs((sim::PLUG_GAP_MS + 10) * US_PER_MS);
        EXPECT_EQ(PluggedIn(*bench), c.swapped ? std::vector<int>{1} : std::vector<int>{0});
    }
}

// The host seam of a worker that answers Yes once, then No, and stops after two outcomes.
struct TwoOutcomes {
    static std::vector<int> results;
    static int answers;
    static int Box(const char*, const char*, unsigned style) {
        if ((style & 0x0Fu) != BOX_YESNO) {
            return ANSWER_OK;
        }
        return ++answers == 1 ? ANSWER_YES : ANSWER_NO;
    }
    static void CycleEnded(int result) { results.push_back(result); }
    static bool KeepRunning() {
        return std::count_if(results.begin(), results.end(),
                             [](int r) { return r != RESULT_NO_DEVICE; }) < 2;
    }
};
std::vector<int> TwoOutcomes::results;
int TwoOutcomes::answers = 0;

// A pseudo-terminal between the program and the bench: it carries no break, and the
// virtual device stands for one at each open of the port, which the program makes at the
// start of every cycle. The line hands the bench only that first break of each cycle.
class BreaklessLine : public sim::DeviceModel {
  public:
    explicit BreaklessLine(sim::DeviceModel* bench) : bench_(bench) {}
    void CycleEnded() { armed_ = true; }
    sim::DeviceModel* Wrapped() const { return bench_; }

    void OnBreak(uint64_t atUs, bool on) override {
        if (on && armed_) {
            armed_ = false;
            passing_ = true;
            bench_->OnBreak(atUs, true);
        } else if (!on && passing_) {
            passing_ = false;
            bench_->OnBreak(atUs, false);
        }
    }
    bool OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n, std::vector<uint8_t>* reply,
                  uint64_t* replyAtUs) override {
        return bench_->OnPacket(atUs, bytes, n, reply, replyAtUs);
    }
    bool Present(uint64_t atUs) const override { return bench_->Present(atUs); }
    uint64_t Occupant(uint64_t atUs) const override { return bench_->Occupant(atUs); }

  private:
    sim::DeviceModel* bench_;
    bool armed_ = true;
    bool passing_ = false;
};

BreaklessLine* breakless = nullptr;
void CycleEndedOnBreaklessLine(int result) {
    TwoOutcomes::CycleEnded(result);
    breakless->CycleEnded();
}
const HostBackend breaklessHost{.messageBox = TwoOutcomes::Box,
                                .cycleEnded = CycleEndedOnBreaklessLine,
                                .keepRunning = TwoOutcomes::KeepRunning};

TEST(BridgeWithoutBreaks, TheMainPassReachesTheDeviceThatGrantedBridgeMode) {
    struct Case {
        bool hostBreaksUnseen;
        std::vector<bool> complete; // device 0, the one behind it, device 1, the one behind
        int upToDate;               // RESULT_UP_TO_DATE results: a pass for a device never
                                    // programmed, as a one-device run would report it
    };
    // Without the stand-in break the main pass identified the device behind once more,
    // found it up to date and ended there, the device in front never programmed.
    for (const Case& c :
         {Case{false, {false, true, false, true}, 2}, Case{true, {true, true, true, true}, 0}}) {
        SCOPED_TRACE(c.hostBreaksUnseen ? "bench stands for the unseen break" : "no stand-in");
        testsupport::FreshLog fresh;
        EngineReset();
        sim::StartVirtualClock(0xFFFFFFFFu - 3000u);
        TwoOutcomes::results.clear();
        TwoOutcomes::answers = 0;
        sim::BenchOptions options;
        options.trigger = sim::UnplugTrigger::DeviceSide;
        options.hostBreaksUnseen = c.hostBreaksUnseen;
        auto bench = sim::Bench::Create("bridge", sim::VirtualTime(), options);
        ASSERT_NE(bench, nullptr);
        BreaklessLine line(bench->GetWire().Device());
        breakless = &line;
        bench->GetWire().AttachDevice(&line);
        bench->Adapter().Install();
        InstallHost(&breaklessHost);
        EXPECT_EQ(UpdateThread(nullptr), 0u);
        InstallHost(nullptr);
        bench->GetWire().AttachDevice(line.Wrapped());
        sim::StopVirtualClock();

        std::vector<bool> complete;
        for (const sim::HeldFirmware& h : bench->Devices()) {
            complete.push_back(h.complete);
        }
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(
            std::count(TwoOutcomes::results.begin(), TwoOutcomes::results.end(), RESULT_UP_TO_DATE),
            c.upToDate);
        if (c.hostBreaksUnseen) {
            EXPECT_EQ(TwoOutcomes::results, (std::vector<int>{RESULT_OK, RESULT_OK}));
        }
    }
}

} // namespace
