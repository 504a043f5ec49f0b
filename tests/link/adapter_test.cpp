// Adapter acquisition and setup against the simulated FT232R, in virtual time.
#include "link/adapter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_adapter.h"
#include "support/log_recorder.h"

namespace {

using Names = std::vector<std::string>;

class AdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::StartVirtualClock(0xFFFFF000u); // crosses the 32-bit wrap after 4 s
        AdapterReset();
        adapter.Install();
    }
    void TearDown() override {
        CloseAdapter();
        sim::StopVirtualClock();
    }

    testsupport::FreshLog freshLog;
    testsupport::LogRecorder log;
    sim::SimAdapter adapter{sim::VirtualTime(), sim::CallRecord::On};
};

TEST_F(AdapterTest, OpenMakesTheDriverCallsInOrderAndSetsTheLine) {
    // A nonzero count beforehand shows that a successful open resets adapterLost to 0.
    adapterLost = 3;
    EXPECT_EQ(0, OpenAdapter(false));
    EXPECT_EQ((Names{"FT_CreateDeviceInfoList", "FT_OpenEx", "FT_SetFlowControl",
                     "FT_SetDataCharacteristics", "FT_SetBaudRate"}),
              adapter.CallNames());
    EXPECT_NE(nullptr, adapterHandle);
    EXPECT_EQ(0u, adapterLost);
    EXPECT_EQ(38400u, adapter.BaudRate());
    EXPECT_EQ((Names{"USB adapter o.k."}), log.Appends());

    adapter.ClearCalls();
    // The timing step is separate from the open; here it sets a 4 ms latency and enables carriage
    // return as the event character.
    EXPECT_EQ(0, ConfigureAdapterTimings());
    EXPECT_EQ((Names{"FT_SetLatencyTimer", "FT_SetChars"}), adapter.CallNames());
    EXPECT_EQ(4, adapter.LatencyMs());
    EXPECT_EQ(0x0D, adapter.EventChar());
    EXPECT_TRUE(adapter.EventCharEnabled());
}

TEST_F(AdapterTest, ReopenClosesTheOldHandleFirst) {
    ASSERT_EQ(0, OpenAdapter(false));
    const FT_HANDLE first = adapterHandle;
    adapter.ClearCalls();
    ASSERT_EQ(0, OpenAdapter(true));
    // The silent reopen closes the current handle before any other driver call.
    EXPECT_EQ("FT_Close", adapter.CallNames().front());
    EXPECT_NE(first, adapterHandle);
    // A second open without the close would have been refused by the adapter.
    EXPECT_TRUE(adapter.IsOpen());
}

TEST_F(AdapterTest, OpenFailuresGiveTheirCodesAndLines) {
    struct Case {
        const char* name;
        sim::AdapterBehaviour behaviour;
        bool silent;
        int result;
        Names lines;
    };
    sim::AdapterBehaviour unplugged;
    unplugged.plugged = false;
    sim::AdapterBehaviour listFails;
    listFails.listFails = true;
    sim::AdapterBehaviour noHandle;
    noHandle.openGivesNoHandle = true;
    sim::AdapterBehaviour settingsFail;
    settingsFail.flowFails = settingsFail.dataFails = settingsFail.baudFails = true;
    // Missing adapters and handles give 102, and a failing device list gives 101. Silent mode
    // hides the two "no adapter" lines but not the list error. Failing line settings are only
    // logged: the open still returns 0 and ends with "o.k.".
    const std::vector<Case> cases = {
        {"no adapter",
         unplugged,
         false,
         102,
         {"USB adapter connection - Failed", "Insert USB adapter please."}},
        {"no adapter, silent", unplugged, true, 102, {}},
        {"device list fails", listFails, false, 101, {"Error USB adapter invalid"}},
        {"device list fails, silent", listFails, true, 101, {"Error USB adapter invalid"}},
        // The settings go to the missing handle and fail; no "o.k." line follows.
        {"open without a handle",
         noHandle,
         false,
         102,
         {"Error FT_SetFlowControl Failed", "Error FT_SetDataCharacteristics Failed",
          "Error FT_SetBaudRate Failed"}},
        {"line settings fail",
         settingsFail,
         false,
         0,
         {"Error FT_SetFlowControl Failed", "Error FT_SetDataCharacteristics Failed",
          "Error FT_SetBaudRate Failed", "USB adapter o.k."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts closed and with an empty log, so no handle or line carries over from
        // the case before.
        CloseAdapter();
        log.Clear();
        adapter.behaviour = c.behaviour;
        EXPECT_EQ(c.result, OpenAdapter(c.silent));
        EXPECT_EQ(c.lines, log.Appends());
        // The handle is set exactly when the open returns 0.
        EXPECT_EQ(c.result == 0, adapterHandle != nullptr);
    }
}

TEST_F(AdapterTest, TimingStepFailuresAreLoggedAndTheSecondStepStillRuns) {
    ASSERT_EQ(0, OpenAdapter(false));
    adapter.behaviour.latencyFails = true;
    adapter.ClearCalls();
    log.Clear();
    // Either failure gives 2, yet both driver calls are made.
    EXPECT_EQ(2, ConfigureAdapterTimings());
    EXPECT_EQ((Names{"FT_SetLatencyTimer", "FT_SetChars"}), adapter.CallNames());
    EXPECT_EQ((Names{"\r\n FT_SetLatencyTimer Failed"}), log.Appends());

    adapter.behaviour.latencyFails = false;
    adapter.behaviour.charsFails = true;
    log.Clear();
    EXPECT_EQ(2, ConfigureAdapterTimings());
    EXPECT_EQ((Names{"\r\n FT_SetChars Failed"}), log.Appends());

    CloseAdapter();
    adapter.ClearCalls();
    // Without a handle the step returns 0 and makes no driver call.
    EXPECT_EQ(0, ConfigureAdapterTimings());
    EXPECT_TRUE(adapter.Calls().empty());
}

TEST_F(AdapterTest, WithoutAnAdapterTheTwoLinesReappearEveryFiveSeconds) {
    adapter.behaviour.plugged = false;
    // Log times are in ms. The rounds start at 0, 5000 and 10000, with silent attempts at 10000,
    // 10100 and so on. The plug at 12.05 s is first seen by the attempt at 12100, which then
    // clears the log.
    adapter.PlugAt(12'050'000); // plugged in during the third round of silent attempts
    AcquireAdapter();

    // Each round: clear, the two lines, then silent attempts every 100 ms for 5 s.
    EXPECT_EQ((std::vector<uint64_t>{0, 5000, 10000, 12100}), log.TimesOf(LogOp::Clear));
    EXPECT_EQ((std::vector<uint64_t>{0, 5000, 10000}),
              log.TimesOf(LogOp::Append, "USB adapter connection - Failed"));
    EXPECT_EQ((std::vector<uint64_t>{0, 5000, 10000}),
              log.TimesOf(LogOp::Append, "Insert USB adapter please."));
    // The silent success at 12.1 s is not kept: the log is cleared and the adapter is
    // closed and opened again, with its line.
    EXPECT_EQ((Names{"USB adapter o.k."}), testsupport::LogRecorder::Visible());
    // The silent open logs its line too, just before the clear wipes it.
    EXPECT_EQ((std::vector<uint64_t>{12100, 12100}),
              log.TimesOf(LogOp::Append, "USB adapter o.k."));
    EXPECT_NE(nullptr, adapterHandle);

    // Silent attempts are 100 ms apart: 50 of them in each full round.
    int opensInFirstRound = 0;
    for (const sim::DriverCall& c : adapter.Calls()) {
        if (c.name == "FT_OpenEx" && c.atUs < 5'000'000) {
            ++opensInFirstRound;
        }
    }
    // The open at the start of the round, plus silent ones at 0, 100, … 4900 ms. The attempt at 5
    // s starts the next round and falls outside the strict bound.
    EXPECT_EQ(1 + 50, opensInFirstRound);

    const Names names = adapter.CallNames();
    // After the silent handle is closed comes a full open followed by the timing step, so
    // acquisition ends with these eight calls.
    const Names tail(names.end() - 8, names.end());
    EXPECT_EQ(
        (Names{"FT_Close", "FT_CreateDeviceInfoList", "FT_OpenEx", "FT_SetFlowControl",
               "FT_SetDataCharacteristics", "FT_SetBaudRate", "FT_SetLatencyTimer", "FT_SetChars"}),
        tail);
}

TEST_F(AdapterTest, AFailingDeviceListIsReportedAtEveryAttemptAndClearedEveryFiveSeconds) {
    adapter.behaviour.listFails = true;
    struct Stop {
        sim::SimAdapter* adapter;
    } stop{&adapter};
    // The sleep hook sees the virtual time at each sleep and lets the device list work again from
    // 11 s. The first attempt after that succeeds, so the log is cleared at 11000 and the adapter
    // is reopened.
    sim::SetVirtualSleepHook(
        [](void* ctx, uint64_t nowUs) {
            if (nowUs >= 11'000'000) {
                static_cast<Stop*>(ctx)->adapter->behaviour.listFails = false;
            }
        },
        &stop);
    AcquireAdapter();

    const std::vector<uint64_t> invalid = log.TimesOf(LogOp::Append, "Error USB adapter invalid");
    // Every attempt logs the error, silent ones included, so at least 50 silent attempts in each
    // of the first two rounds pass the bound.
    ASSERT_GE(invalid.size(), 100u);
    EXPECT_EQ(0u, invalid[0]);
    EXPECT_EQ(0u, invalid[1]); // the first silent attempt follows at once
    EXPECT_EQ(100u, invalid[2]);
    EXPECT_EQ((std::vector<uint64_t>{0, 5000, 10000, 11000}), log.TimesOf(LogOp::Clear));
    EXPECT_EQ((Names{"USB adapter o.k."}), testsupport::LogRecorder::Visible());
}

TEST_F(AdapterTest, BaudRateFailureIsFollowedByAdapterOk) {
    adapter.behaviour.baudFails = true;
    // The baud failure still lets the open return 0, so acquisition proceeds straight to the
    // timing step with no retry round.
    AcquireAdapter();
    EXPECT_EQ((Names{"Error FT_SetBaudRate Failed", "USB adapter o.k."}),
              testsupport::LogRecorder::Visible());
    EXPECT_EQ(
        (Names{"FT_CreateDeviceInfoList", "FT_OpenEx", "FT_SetFlowControl",
               "FT_SetDataCharacteristics", "FT_SetBaudRate", "FT_SetLatencyTimer", "FT_SetChars"}),
        adapter.CallNames());
}

TEST_F(AdapterTest, PulseBreakHoldsTheBreakFor20Ms) {
    ASSERT_EQ(0, OpenAdapter(false));
    adapter.ClearCalls();
    PulseBreak();
    ASSERT_EQ((Names{"FT_SetBreakOn", "FT_SetBreakOff"}), adapter.CallNames());
    // The 20 ms hold is measured in virtual time between the two driver calls.
    EXPECT_EQ(20'000u, adapter.Calls()[1].atUs - adapter.Calls()[0].atUs);
    EXPECT_FALSE(adapter.BreakOn());

    CloseAdapter();
    adapter.ClearCalls();
    const uint64_t before = sim::VirtualNowUs();
    PulseBreak(); // no adapter: only the pause
    EXPECT_TRUE(adapter.Calls().empty());
    // Without a handle the 20 ms wait still happens, so callers see the same timing either way.
    EXPECT_EQ(20'000u, sim::VirtualNowUs() - before);
}

} // namespace
