// The engine's own account of its work through the host seam: how each exchange attempt
// ended, and the steps of a cycle in order, so that front ends count retries and show
// progress without watching the wire.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace enginetest {
namespace {

// H1 and H2 match the variant codes given to catalogue slots 0 and 1 in SetUp. FRONT fits slot 0
// and BEHIND fits slot 1, both at level 0x0100, below the slots' 0x013F, so either device would
// get an image.
constexpr uint16_t H1 = 0x0B11;
constexpr uint16_t H2 = 0x0B22;
constexpr uint16_t B = 0x0235;
constexpr Identity FRONT{123, 4567, H1, B, 0x0100};
constexpr Identity BEHIND{5, 6, H2, B, 0x0100};

// An attempt as the expectations write it.
struct Tried {
    // what is an ATTEMPT_* kind and index is a record index, or -1 where the exchange has none.
    // attempt counts from 1 within one exchange, status is an EXCHANGE_* code, and accepted tells
    // whether the device took it. The defaulted == lets whole vectors be compared with EXPECT_EQ.
    int what;
    int index;
    int attempt;
    int status;
    bool accepted;
    bool operator==(const Tried&) const = default;
};

// Lets gtest print each attempt of a mismatched vector instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Tried& t) {
    return out << "{what " << t.what << ", index " << t.index << ", attempt " << t.attempt
               << ", status " << t.status << (t.accepted ? ", taken}" : ", failed}");
}

class EngineReports : public EngineTest {
  protected:
    // Runs after the base SetUp so every case, and every TearDown/SetUp pair inside a table,
    // starts the same way. The line echoes, the adapter is present, no reports are held, two
    // simple slots exist, FRONT answers directly and BEHIND is the device a bridge pass reaches.
    void SetUp() override {
        EngineTest::SetUp();
        device.Reset();
        wire.Faults().noEcho = false;
        adapter.behaviour.lost = false;
        host.ClearReports();
        catalogue.SetSimple(0, "KX100_EN", H1, B, 0x013F);
        catalogue.SetSimple(1, "KX200_EN", H2, B, 0x013F);
        device.identity = FRONT;
        device.behind = BEHIND;
    }

    // Keeps only the fields a table row states; writeFailed and adapterLost are checked by their
    // own loops.
    std::vector<Tried> Attempts() const {
        std::vector<Tried> out;
        for (const AttemptReport& r : host.Attempts()) {
            out.push_back(Tried{r.what, r.index, r.attempt, r.status, r.accepted});
        }
        return out;
    }

    // The steps reported, without the progress steps.
    std::vector<std::pair<int, int>> Steps() const {
        std::vector<std::pair<int, int>> out;
        for (const StepReport& s : host.Steps()) {
            if (s.step != STEP_PROGRESS) {
                out.emplace_back(s.step, s.value);
            }
        }
        return out;
    }

    // The progress of each programming pass: percentages and record indices.
    std::vector<std::vector<StepReport>> ProgressByPass() const {
        std::vector<std::vector<StepReport>> out;
        for (const StepReport& s : host.Steps()) {
            if (s.step == STEP_PROGRAMMING) {
                out.emplace_back();
            } else if (s.step == STEP_PROGRESS && !out.empty()) {
                out.back().push_back(s);
            }
        }
        return out;
    }
};

TEST_F(EngineReports, EveryAttemptWithItsStatusAndWhetherTheDeviceTookIt) {
    constexpr int OK = EXCHANGE_OK;
    constexpr int NO_ECHO = EXCHANGE_NO_ECHO;
    constexpr int NO_REPLY = EXCHANGE_NO_REPLY;
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<int()> run;
        int result;
        std::vector<Tried> attempts;
    };
    // Puts the catalogue's payload at index 2 into finalPacket and sets finalLength, as a
    // programming pass would leave them, so SendFinalPacket has something to send.
    const auto keepFinal = [this] {
        const std::vector<uint8_t>& payload = catalogue.MadePayload(2);
        std::memcpy(finalPacket, payload.data(), payload.size());
        finalLength = static_cast<int>(payload.size());
    };
    // In the records row, the silence costs attempt 1. "R5" is a valid reply with the wrong tag
    // for RT_SEND, so attempt 2 reports OK but not accepted. The script then runs out and attempt
    // 3 is taken. Record 1 restarts its count at 1.
    const std::vector<Case> cases = {
        {"identity: a lost reply, then the identity",
         [this] { device.script["info"] = {Silent()}; },
         GetDeviceInfo,
         RESULT_OK,
         {{ATTEMPT_IDENTITY, -1, 1, NO_REPLY, false}, {ATTEMPT_IDENTITY, -1, 2, OK, true}}},
        {"identity on a cable without echo",
         [this] { wire.Faults().noEcho = true; },
         GetDeviceInfo,
         RESULT_OK,
         {{ATTEMPT_IDENTITY, -1, 1, NO_ECHO, false}, {ATTEMPT_IDENTITY, -1, 2, OK, true}}},
        {"identity: a reply too short to hold one is none",
         [this] { device.script["info"] = {ShortIdentity(10)}; },
         GetDeviceInfo,
         RESULT_OK,
         {{ATTEMPT_IDENTITY, -1, 1, OK, false}, {ATTEMPT_IDENTITY, -1, 2, OK, true}}},
        {"records: a silence and a refusal, then taken; two equal records count apart",
         [this] {
             catalogue.SetSlot(0, "KX100_EN", IMAGE_VALID, H1, B, 0x013F, {{RT_SEND}, {RT_SEND}});
             device.script["record"] = {Silent(), Tagged("R5")};
             deviceIdentity = DeviceIdentity{1, 2, H1, B, 0x0100};
         },
         flash_prog,
         RESULT_OK,
         {{ATTEMPT_RECORD, 0, 1, NO_REPLY, false},
          {ATTEMPT_RECORD, 0, 2, OK, false},
          {ATTEMPT_RECORD, 0, 3, OK, true},
          {ATTEMPT_RECORD, 1, 1, OK, true}}},
        {"final packet: refused, then acknowledged after the device is identified again",
         [this, keepFinal] {
             keepFinal();
             device.script["final"] = {Tagged("R8")};
             device.identity = Identity{1, 2, H1, B, 0x0100};
             deviceIdentity = DeviceIdentity{1, 2, H1, B, 0x0100};
         },
         [] { return SendFinalPacket(deviceIdentity); },
         RESULT_OK,
         {{ATTEMPT_FINAL, -1, 1, OK, false},
          {ATTEMPT_IDENTITY, -1, 1, OK, true},
          {ATTEMPT_FINAL, -1, 2, OK, true}}},
        {"bridge: never granted",
         [] {},
         RequestBridgeMode,
         RESULT_BRIDGE_REFUSED,
         {{ATTEMPT_BRIDGE, -1, 1, NO_REPLY, false},
          {ATTEMPT_BRIDGE, -1, 2, NO_REPLY, false},
          {ATTEMPT_BRIDGE, -1, 3, NO_REPLY, false}}},
        {"bridge: granted at the second request",
         [this] {
             device.script["bridge"] = {Silent(), Tagged("R8")};
         },
         RequestBridgeMode,
         RESULT_OK,
         {{ATTEMPT_BRIDGE, -1, 1, NO_REPLY, false}, {ATTEMPT_BRIDGE, -1, 2, OK, true}}},
    };
    // Rebuilding the fixture per case keeps scripts, faults and kept packets from leaking into the
    // next row. setup runs on an open line, and ClearReports drops whatever OpenLine itself
    // reported, so only the run's attempts are compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        OpenLine();
        c.setup();
        host.ClearReports();
        EXPECT_EQ(c.result, c.run());
        EXPECT_EQ(c.attempts, Attempts());
        // None of these rows fails a write or loses the adapter, so both flags stay clear on every
        // report.
        for (const AttemptReport& r : host.Attempts()) {
            EXPECT_FALSE(r.writeFailed || r.adapterLost);
        }
    }
}

TEST_F(EngineReports, AFailedWriteAndAnAdapterKnownLostAreToldApart) {
    OpenLine();
    adapter.behaviour.lost = true; // pulled while open: every write fails
    EXPECT_EQ(RESULT_NO_IDENTITY, GetDeviceInfo());
    // The identity retry still runs to its full limit when every write fails, and it reports each
    // attempt.
    ASSERT_EQ(static_cast<std::size_t>(IDENTIFY_ATTEMPTS), host.Attempts().size());
    const AttemptReport& first = host.Attempts().front();
    EXPECT_TRUE(first.writeFailed);
    EXPECT_FALSE(first.adapterLost); // the first failure is the write's own
    // Once the first write has failed, every later attempt is flagged adapterLost and none counts
    // as taken.
    for (std::size_t i = 1; i < host.Attempts().size(); ++i) {
        EXPECT_TRUE(host.Attempts()[i].adapterLost) << i;
        EXPECT_FALSE(host.Attempts()[i].accepted) << i;
    }
}

TEST_F(EngineReports, TheStepsOfACycleInOrderAndProgressInEachPass) {
    struct Case {
        const char* name;
        bool bridge;
        std::vector<std::pair<int, int>> steps;
    };
    // The main pass identifies before choosing the image, and again after programming before the
    // final packet.
    const std::vector<std::pair<int, int>> mainPass = {
        {STEP_PASS, PASS_MAIN}, {STEP_IDENTIFY, 0}, {STEP_IMAGE, 0},
        {STEP_PROGRAMMING, 0},  {STEP_IDENTIFY, 0}, {STEP_FINAL, 0}};
    auto join = [](std::vector<std::pair<int, int>> a, const std::vector<std::pair<int, int>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // With a bridge, the first identify is followed by a bridge pass that searches and identifies
    // again. It reports image 1, the slot made for BEHIND's H2, and runs its own programming and
    // final packet before the main pass starts.
    const std::vector<Case> cases = {
        {"the main pass alone", false, join({{STEP_SEARCH, 0}, {STEP_IDENTIFY, 0}}, mainPass)},
        {"a bridge pass first", true,
         join({{STEP_SEARCH, 0},
               {STEP_IDENTIFY, 0},
               {STEP_PASS, PASS_BRIDGE},
               {STEP_SEARCH, 0},
               {STEP_IDENTIFY, 0},
               {STEP_IMAGE, 1},
               {STEP_PROGRAMMING, 0},
               {STEP_IDENTIFY, 0},
               {STEP_FINAL, 0}},
              mainPass)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        device.grantsBridge = c.bridge;
        EXPECT_EQ(RESULT_OK, UpdateCycle());
        EXPECT_EQ(c.steps, Steps());
        // Each pass counts from 0 % to 100 %, never back, through its records in order.
        const auto passes = ProgressByPass();
        ASSERT_EQ(c.bridge ? 2u : 1u, passes.size());
        for (const auto& progress : passes) {
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(0, progress.front().value);
            EXPECT_EQ(100, progress.back().value);
            for (std::size_t i = 1; i < progress.size(); ++i) {
                EXPECT_GE(progress[i].value, progress[i - 1].value);
                EXPECT_GE(progress[i].index, progress[i - 1].index);
            }
            EXPECT_EQ(2, progress.back().index); // the kept final packet, last of three
        }
    }
}

TEST_F(EngineReports, TheWorkerReportsTheWaitForTheUnplugAndItsEnd) {
    // The queued ANSWER_NO is the host's reply to the worker's question. onResult unplugs the
    // device at the virtual instant the cycle's result is told, which is what ends the worker's
    // wait for the unplug.
    host.Answer({ANSWER_NO});
    host.onResult = [this](int) { device.unplugAtUs = sim::VirtualNowUs(); };
    EXPECT_EQ(0u, UpdateThread(nullptr));
    const auto steps = Steps();
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(STEP_UNPLUG_WAIT, steps[steps.size() - 2].first);
    EXPECT_EQ(STEP_UNPLUGGED, steps.back().first);
    // Cleared because the callback captures this test's device.
    host.onResult = nullptr;
}

TEST_F(EngineReports, AnIdentifyCycleStopsAtTheImageChoice) {
    struct Case {
        const char* name;
        Identity identity;
        std::deque<Answer> infoAnswers;
        int result;
        int slot;
        // 99 is outside the STEP_IMAGE values these cases can report, so it marks that no image
        // step came.
        int image; // the STEP_IMAGE value, or 99: none reported
    };
    const std::vector<Case> cases = {
        {"an image would be programmed", FRONT, {}, RESULT_OK, 0, 0},
        {"up to date", {123, 4567, H1, B, 0x013F}, {}, RESULT_UP_TO_DATE, -1, FIND_UP_TO_DATE},
        {"no image for the variant", {1, 2, 0x0C99, B, 0x0100}, {}, RESULT_NO_IMAGE, -1, FIND_NONE},
        {"no identity", FRONT, std::deque<Answer>(5, Silent()), RESULT_NO_IDENTITY, -1, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        device.identity = c.identity;
        device.script["info"] = c.infoAnswers;
        host.ClearReports();
        // Starts at 7 so the check sees IdentifyThread write the slot: 0 when an image would be
        // programmed, -1 otherwise.
        int slot = 7;
        // Results are counted before the call so exactly one new result must appear.
        const std::size_t told = host.Results().size();
        EXPECT_EQ(c.result, IdentifyThread(&slot));
        EXPECT_EQ(c.slot, slot);
        ASSERT_EQ(told + 1, host.Results().size()); // the one cycle's result
        EXPECT_EQ(c.result, host.Results().back());
        EXPECT_EQ(nullptr, adapterHandle); // left closed
        int image = 99;
        // The last STEP_IMAGE wins; when no such step is reported, image stays 99.
        for (const StepReport& s : host.Steps()) {
            image = s.step == STEP_IMAGE ? s.value : image;
        }
        EXPECT_EQ(c.image, image);
        // Nothing but identity requests reached the device.
        for (const std::string& kind : device.HeardKinds()) {
            EXPECT_EQ("info", kind);
        }
    }
}

} // namespace
} // namespace enginetest
