// The update cycle and the worker, driven like a bench: the scripted device is unplugged
// the moment the worker tells the host how a cycle ended (a success or an error), message
// boxes are answered from a script, and a run that would go on for ever is stopped through
// the host when the next cycle starts.
#include "engine/cycle.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace enginetest {
namespace {

using Lines = std::vector<std::string>;

// H1 and H2 are the H codes of catalogue slots 0 and 1, matched against the H code of each device
// identified.
constexpr uint16_t H1 = 0x0B11;
constexpr uint16_t H2 = 0x0B22;
constexpr uint16_t B = 0x0235;
// The Identity fields print in order as "ID (number1:number2) H:codeH B:codeB S:codeS": numbers as
// five decimal digits, codes as four hex digits. S 0x0100 is below the catalogue's 0x013F, so both
// devices are offered an update.
constexpr Identity FRONT{123, 4567, H1, B, 0x0100};
constexpr Identity BEHIND{5, 6, H2, B, 0x0100};
const std::string FRONT_ID = "ID (00123:04567) H:0B11 B:0235 S:0100";
const std::string BEHIND_ID = "ID (00005:00006) H:0B22 B:0235 S:0100";
// Ten minutes of virtual time; keepRunning stops any run that goes past it, and RunWorker then
// fails.
constexpr uint64_t RUN_LIMIT_MS = 10 * 60 * 1000;

// How the worker goes on after the result it told the host. Exit: the "Update another device?"
// question answered No ends the worker. NewCycleAtOnce: the next cycle starts with no pause and no
// host call. ErrorThenNewCycle: the error line, a pause of ERROR_PAUSE_MS, and then the next
// cycle.
enum class Reaction { Exit, NewCycleAtOnce, ErrorThenNewCycle };

class CycleTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Slot 0 serves FRONT and slot 1 serves BEHIND; both images carry S 0x013F.
        catalogue.SetSimple(0, "KX100_EN", H1, B, 0x013F);
        catalogue.SetSimple(1, "KX200_EN", H2, B, 0x013F);
        device.identity = FRONT;
        device.behind = BEHIND;
        // Counting the clears is how keepRunning knows which cycle has started.
        ASSERT_TRUE(LogAddObserver(&CycleTest::CountClears, this));
        // The bench: the device is unplugged as soon as the worker has told the host that
        // it is done with it, after a success or an error; a silent new cycle keeps it.
        host.onResult = [this](int result) {
            // RESULT_NO_DEVICE is excluded so that the device is still there for the next cycle.
            // Any other result unplugs it at the current virtual time.
            if (result != RESULT_NO_DEVICE) {
                device.unplugAtUs = sim::VirtualNowUs();
            }
        };
        host.keepRunning = [this] {
            // stopped_ records that the host made the stop. For example, with stopAtClear_ = 2,
            // the first cycle's clear brings clears_ to 1 and the run goes on; the second clear
            // brings it to 2 and the run stops.
            stopped_ = clears_ >= stopAtClear_ || sim::VirtualNowMs() - runStart_ > RUN_LIMIT_MS;
            return !stopped_;
        };
    }
    void TearDown() override {
        // The callbacks capture this, and the observer was added in SetUp. Clearing both before
        // the base TearDown keeps each TearDown/SetUp pair, as the case loops below use them,
        // balanced.
        host.keepRunning = nullptr;
        host.onResult = nullptr;
        LogRemoveObserver(&CycleTest::CountClears, this);
        EngineTest::TearDown();
    }

    // Runs the worker until it ends by itself or the stopAtClear-th cycle has started.
    void RunWorker(int stopAtClear = 2) {
        // Resets the counters that keepRunning reads, since one fixture can run several workers.
        stopAtClear_ = stopAtClear;
        clears_ = 0;
        runStart_ = sim::VirtualNowMs();
        stopped_ = false;
        // The worker runs on this thread under virtual time and returns only when it ends or
        // keepRunning says stop.
        workerResult_ = static_cast<int>(UpdateThread(nullptr));
        // If keepRunning never returned false, the worker ended by itself, for example after the
        // No answer.
        workerEnded_ = !stopped_;
        // A run stopped by the time limit always ends past RUN_LIMIT_MS, so that case fails here.
        ASSERT_LE(sim::VirtualNowMs() - runStart_, RUN_LIMIT_MS)
            << "the run did not come to its end";
    }

    // The appended lines of the n-th cycle (1-based), from its clear to the next.
    Lines CycleLines(int n) const {
        // Appends before the first clear count as cycle 0 and are never returned. For n = 1, the
        // result is everything appended between the first clear and the second.
        Lines out;
        int cycle = 0;
        for (const auto& e : log.Events()) {
            if (e.op == LogOp::Clear) {
                ++cycle;
            } else if (e.op == LogOp::Append && cycle == n) {
                out.push_back(e.text);
            }
        }
        return out;
    }

    // The virtual-time millisecond of each clear, one per cycle started.
    std::vector<uint64_t> Clears() const { return log.TimesOf(LogOp::Clear); }

    std::vector<uint64_t> CallTimes(const std::string& name) const {
        std::vector<uint64_t> out;
        for (const sim::DriverCall& c : adapter.Calls()) {
            if (c.name == name) {
                // Driver calls are stamped in microseconds and cut down to whole milliseconds, for
                // example 1'234'567 µs gives 1234 ms.
                out.push_back(c.atUs / 1000u);
            }
        }
        return out;
    }

    bool workerEnded_ = false; // the worker ended by itself, not stopped by the host
    bool stopped_ = false;
    int workerResult_ = -1;
    int clears_ = 0;
    int stopAtClear_ = 2;
    uint64_t runStart_ = 0;

  private:
    // Every cycle starts with a clear of the log.
    static void CountClears(void* self, LogOp op, const char*) {
        if (op == LogOp::Clear) {
            ++static_cast<CycleTest*>(self)->clears_;
        }
    }
};

TEST_F(CycleTest, EachResultAsTheUserSeesIt) {
    // The unsupported-device box text. The device's H:0C99 matches no slot, and the supported list
    // names both valid slots in slot order.
    const std::string report = "Firmware for your device is not included.\r\n"
                               "Your device: (00001:00002) H:0C99 B:0235 S:0100\r\n\r\n"
                               "Supported devices:\r\n"
                               "KX100_EN (H:0B11), KX200_EN (H:0B22)";
    // The lines every cycle that finds FRONT begins with; with() adds a case's own lines after
    // them.
    const Lines start = {"USB adapter o.k.", "Device searching...", "Device detected.", FRONT_ID};
    auto with = [&start](const Lines& rest) {
        Lines out = start;
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    const Lines done = {"", "Update done o.k.", "Disconnect device please."};
    const std::string error = "Update error. Try again please.";
    const Lines bridgePass = {"Bridge mode activated", "Device searching...", "Device detected.",
                              BEHIND_ID};

    // lastLineBefore is the last line appended when the host was called for this box. It pins the
    // box's place in the transcript.
    struct Box {
        std::string caption;
        std::string text;
        unsigned style;
        std::string lastLineBefore;
    };
    // The Yes/No question with its default on the second button, which follows each successful
    // update.
    const Box another{"Update done o.k.", "Update another device?",
                      BOX_YESNO | BOX_ICONQUESTION | BOX_DEFBUTTON2, "Disconnect device please."};
    // heard lists the kinds of the requests the device received; an empty list leaves them
    // unchecked.
    struct Case {
        const char* name;
        std::function<void()> setup;
        Lines lines;
        std::vector<Box> boxes;
        int result; // told to the host
        Reaction reaction;
        std::vector<std::string> heard; // kinds of the requests, when the case says
    };
    const std::vector<Case> cases = {
        {"success, bridge refused: the main pass alone",
         [] {},
         with({"KX100_EN ver. 01.02", "", FRONT_ID, "", "Update done o.k.",
               "Disconnect device please."}),
         {another},
         RESULT_OK,
         Reaction::Exit,
         {"info", "bridge", "bridge", "bridge", "info", "record", "record", "info", "final"}},
        {"success with a bridge pass",
         [this] { device.grantsBridge = true; },
         with({"Bridge mode activated", "Device searching...", "Device detected.", BEHIND_ID,
               "KX200_EN ver. 01.02", "", BEHIND_ID, FRONT_ID, "KX100_EN ver. 01.02", "", FRONT_ID,
               "", "Update done o.k.", "Disconnect device please."}),
         {another},
         RESULT_OK,
         Reaction::Exit,
         {"info", "bridge", "info", "record", "record", "info", "final", "info", "record", "record",
          "info", "final"}},
        {"bridge granted at the third request, whatever the reply's tag",
         [this] {
             // The first two bridge requests get no reply, and the third gets a reply tagged "R8".
             // The expected lines still show the bridge granted and both passes run.
             device.script["bridge"] = {Silent(), Silent(), Tagged("R8")};
         },
         with({"Bridge mode activated", "Device searching...", "Device detected.", BEHIND_ID,
               "KX200_EN ver. 01.02", "", BEHIND_ID, FRONT_ID, "KX100_EN ver. 01.02", "", FRONT_ID,
               "", "Update done o.k.", "Disconnect device please."}),
         {another},
         RESULT_OK,
         Reaction::Exit,
         {}},
        {"a main image without final packet sends none, though the bridge pass kept one",
         [this] {
             device.grantsBridge = true;
             // The main image has only one RT_SEND record. Its pass sends one record and no final
             // packet (heard ends record, info), while the bridge pass still sends its final.
             catalogue.SetSlot(0, "KX100_EN", IMAGE_VALID, H1, B, 0x013F, {{RT_SEND}});
         },
         with({"Bridge mode activated", "Device searching...", "Device detected.", BEHIND_ID,
               "KX200_EN ver. 01.02", "", BEHIND_ID, FRONT_ID, "KX100_EN ver. 01.02", "", FRONT_ID,
               "", "Update done o.k.", "Disconnect device please."}),
         {another},
         RESULT_OK,
         Reaction::Exit,
         {"info", "bridge", "info", "record", "record", "info", "final", "info", "record", "info"}},
        {"1: no device found",
         [this] { device.unplugAtUs = 0; },
         {"USB adapter o.k.", "Device searching...", "Device not detected."},
         {},
         RESULT_NO_DEVICE,
         Reaction::NewCycleAtOnce,
         {}},
        {"1: no device found by the bridge pass's search",
         [this] {
             device.grantsBridge = true;
             device.onHeard = [this](const Heard& h) {
                 if (h.kind == "bridge") {
                     // Unplugged 10 ms after the bridge request was heard, once its reply is out.
                     // For example, a request heard at 250 ms unplugs at 260'000 µs, so the bridge
                     // pass's new search finds nothing.
                     device.unplugAtUs = h.atMs * 1000 + 10'000; // after its reply
                 }
             };
         },
         with({"Bridge mode activated", "Device searching...", "Device not detected."}),
         {},
         RESULT_NO_DEVICE,
         Reaction::NewCycleAtOnce,
         {}},
        {"1: the final packet's echo was not seen",
         [this] {
             // The cable stops echoing once the device is identified after programming,
             // and the device answers nothing more: the identity check before the retry
             // finds no one, so the first attempt's missing echo decides.
             device.onHeard = [this](const Heard& h) {
                 // Only the identification after programming is heard with more than five requests
                 // before it; the two earlier info requests come at the first and fifth places.
                 if (h.kind == "info" && device.HeardKinds().size() > 5) {
                     wire.Faults().noEcho = true;
                 }
                 if (h.kind == "final") {
                     // From the final packet on, the device leaves the next five final and five
                     // info requests unanswered; heard shows the five info requests that follow.
                     device.script["final"].assign(5, Silent());
                     device.script["info"].assign(5, Silent());
                 }
             };
         },
         with({"KX100_EN ver. 01.02", "", FRONT_ID}),
         {},
         RESULT_NO_DEVICE,
         Reaction::NewCycleAtOnce,
         {"info", "bridge", "bridge", "bridge", "info", "record", "record", "info", "final", "info",
          "info", "info", "info", "info"}},
        {"2: the final packet was not acknowledged",
         [this] { device.script["final"].assign(5, Silent()); },
         with({"KX100_EN ver. 01.02", "", FRONT_ID, error}),
         {},
         RESULT_FINAL_NOT_ACKNOWLEDGED,
         Reaction::ErrorThenNewCycle,
         {}},
        {"2: the final packet was refused",
         [this] { device.script["final"].assign(5, Tagged("R8")); },
         with({"KX100_EN ver. 01.02", "", FRONT_ID, error}),
         {},
         RESULT_FINAL_NOT_ACKNOWLEDGED,
         Reaction::ErrorThenNewCycle,
         {}},
        {"7: the device does not identify itself",
         [this] { device.script["info"].assign(5, Silent()); },
         {"USB adapter o.k.", "Device searching...", "Device detected.", "Error_GetDeviceInfo !!!",
          error},
         {},
         RESULT_NO_IDENTITY,
         Reaction::ErrorThenNewCycle,
         {}},
        {"121 in the main pass: the unsupported-device report",
         [this] {
             // H 0x0C99 matches no catalogue slot, so the main pass finds no image and shows the
             // report box.
             device.identity = Identity{1, 2, 0x0C99, B, 0x0100};
         },
         {"USB adapter o.k.", "Device searching...", "Device detected.",
          "ID (00001:00002) H:0C99 B:0235 S:0100", "Error: No update data found", error},
         {{"Unsupported device", report, BOX_ICONERROR | BOX_OK, "Error: No update data found"}},
         RESULT_NO_IMAGE,
         Reaction::ErrorThenNewCycle,
         {}},
        {"121 in the bridge pass: no box, no main pass",
         [this] {
             device.grantsBridge = true;
             // The device behind the bridge is the unsupported one: the error ends the cycle in
             // the bridge pass, so heard stops at info, bridge, info, and no box is shown.
             device.behind = Identity{1, 2, 0x0C99, B, 0x0100};
         },
         with({"Bridge mode activated", "Device searching...", "Device detected.",
               "ID (00001:00002) H:0C99 B:0235 S:0100", "Error: No update data found", error}),
         {},
         RESULT_NO_IMAGE,
         Reaction::ErrorThenNewCycle,
         {"info", "bridge", "info"}},
        {"122: up to date",
         [this] { device.identity.codeS = 0x013F; },
         {"USB adapter o.k.", "Device searching...", "Device detected.",
          "ID (00123:04567) H:0B11 B:0235 S:013F", "KX100_EN ver. 01.02", "Device is up to date",
          error},
         {},
         RESULT_UP_TO_DATE,
         Reaction::ErrorThenNewCycle,
         {}},
        {"122 in the bridge pass",
         [this] {
             device.grantsBridge = true;
             // Only the device behind the bridge is already at the catalogue's S 0x013F.
             device.behind.codeS = 0x013F;
         },
         with({"Bridge mode activated", "Device searching...", "Device detected.",
               "ID (00005:00006) H:0B22 B:0235 S:013F", "KX200_EN ver. 01.02",
               "Device is up to date", error}),
         {},
         RESULT_UP_TO_DATE,
         Reaction::ErrorThenNewCycle,
         {"info", "bridge", "info"}},
        {"201: a record not acknowledged",
         [this] {
             // The first record is acknowledged; the second record and up to five more record
             // requests get no reply.
             device.script["record"] = {Healthy(), Silent(), Silent(),
                                        Silent(),  Silent(), Silent()};
         },
         with({"KX100_EN ver. 01.02", "", "Error_flash_prog_1 !!!", error}),
         {},
         RESULT_RECORD_FAILED,
         Reaction::ErrorThenNewCycle,
         {}},
    };

    const std::string changed = DEVICE_CHANGED_LINE;
    const std::vector<Case> changedCases = {
        {"202: a device swapped during programming gets no final packet",
         [this] {
             device.onHeard = [this](const Heard& h) {
                 if (h.kind == "record" && h.index == 1) {
                     // Changes number2 from 4567 to 4568 while records are sent. The
                     // identification after programming sees a different device, so no final
                     // packet follows (heard ends at info).
                     device.identity = Identity{123, 4568, H1, B, 0x0100};
                 }
             };
         },
         with({"KX100_EN ver. 01.02", "", "ID (00123:04568) H:0B11 B:0235 S:0100", changed, error}),
         {},
         RESULT_DEVICE_CHANGED,
         Reaction::ErrorThenNewCycle,
         {"info", "bridge", "bridge", "bridge", "info", "record", "record", "info"}},
        {"202: another variant before the final packet",
         [this] {
             device.onHeard = [this](const Heard& h) {
                 if (h.kind == "record" && h.index == 1) {
                     // A changed H code, with the same numbers, also counts as a changed device.
                     device.identity.codeH = H2;
                 }
             };
         },
         with({"KX100_EN ver. 01.02", "", "ID (00123:04567) H:0B22 B:0235 S:0100", changed, error}),
         {},
         RESULT_DEVICE_CHANGED,
         Reaction::ErrorThenNewCycle,
         {"info", "bridge", "bridge", "bridge", "info", "record", "record", "info"}},
        {"202 in the bridge pass: the device behind changed",
         [this] {
             device.grantsBridge = true;
             device.onHeard = [this](const Heard& h) {
                 // bridgeOn limits the change to the bridge pass; the device behind then reads 77
                 // where it read 5.
                 if (h.kind == "record" && h.index == 1 && device.bridgeOn) {
                     device.behind.number1 = 77;
                 }
             };
         },
         with({"Bridge mode activated", "Device searching...", "Device detected.", BEHIND_ID,
               "KX200_EN ver. 01.02", "", "ID (00077:00006) H:0B22 B:0235 S:0100", changed, error}),
         {},
         RESULT_DEVICE_CHANGED,
         Reaction::ErrorThenNewCycle,
         {"info", "bridge", "info", "record", "record", "info"}},
        {"a new level after programming is the same device",
         [this] {
             device.onHeard = [this](const Heard& h) {
                 if (h.kind == "record" && h.index == 1) {
                     // Only S changes, as a newly flashed device reports, and the update counts as
                     // done.
                     device.identity.codeS = 0x013F;
                 }
             };
         },
         with({"KX100_EN ver. 01.02", "", "ID (00123:04567) H:0B11 B:0235 S:013F", "",
               "Update done o.k.", "Disconnect device please."}),
         {another},
         RESULT_OK,
         Reaction::Exit,
         {"info", "bridge", "bridge", "bridge", "info", "record", "record", "info", "final"}},
    };
    std::vector<Case> all = cases;
    all.insert(all.end(), changedCases.begin(), changedCases.end());

    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        // TearDown then SetUp gives every case the fixture's starting callbacks. The lines after
        // it clear what earlier cases left in the device, wire, adapter, log and clock.
        TearDown();
        SetUp();
        device.Reset();
        device.identity = FRONT;
        device.behind = BEHIND;
        wire.Faults().noEcho = false;
        clears_ = 0;
        adapter.ClearCalls();
        log.Clear();
        clock.sleeps.clear();
        // Every box is answered No, so a successful case ends the worker at the question.
        host.Answer({ANSWER_NO});
        Lines lastLineAtBox;
        // Called for every host call, the exit included. Box calls come before the exit, so index
        // i of lastLineAtBox belongs to the i-th box.
        host.onCall = [this, &lastLineAtBox](const HostCall&) {
            lastLineAtBox.push_back(log.Appends().empty() ? "" : log.Appends().back());
        };
        c.setup();

        // Host calls and results pile up across the cases, so only those after these counts belong
        // to this run.
        const size_t hostCallsBefore = host.Calls().size();
        const size_t resultsBefore = host.Results().size();
        RunWorker();
        host.onCall = nullptr;

        EXPECT_EQ(c.lines, CycleLines(1));
        std::vector<HostCall> calls(host.Calls().begin() + static_cast<long>(hostCallsBefore),
                                    host.Calls().end());
        std::vector<HostCall> boxes;
        for (const HostCall& call : calls) {
            if (call.what == "box") {
                boxes.push_back(call);
            }
        }
        ASSERT_EQ(c.boxes.size(), boxes.size());
        for (size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(c.boxes[i].caption, boxes[i].caption);
            EXPECT_EQ(c.boxes[i].text, boxes[i].text);
            EXPECT_EQ(c.boxes[i].style, boxes[i].style);
            EXPECT_EQ(c.boxes[i].lastLineBefore, lastLineAtBox[i]);
        }
        if (!c.heard.empty()) {
            EXPECT_EQ(c.heard, device.HeardKinds());
        }

        // Exactly one result is told to the host in each case.
        EXPECT_EQ(std::vector<int>{c.result},
                  std::vector<int>(host.Results().begin() + static_cast<long>(resultsBefore),
                                   host.Results().end()));
        const std::vector<uint64_t> clears = Clears();
        switch (c.reaction) {
        case Reaction::Exit: {
            EXPECT_TRUE(workerEnded_);
            EXPECT_EQ(0, workerResult_);
            // Two calls: the question box and then the exit.
            ASSERT_EQ(2u, calls.size());
            EXPECT_EQ("exit", calls.back().what);
            EXPECT_EQ(1u, clears.size());
            // Unplugged when asked: a 100 ms wait and three silent pings of 20 ms, then the
            // adapter is closed and the question asked.
            const uint64_t asked = log.TimesOf(LogOp::Append, "Disconnect device please.").at(0);
            // 160 = 100 + 3 × 20 ms. The box and the adapter close land in the same millisecond.
            EXPECT_EQ(asked + 160, boxes.at(0).atMs);
            EXPECT_EQ(asked + 160, CallTimes("FT_Close").back());
            EXPECT_TRUE(clock.SleepsOf(ERROR_PAUSE_MS).empty());
            break;
        }
        case Reaction::NewCycleAtOnce: {
            EXPECT_FALSE(workerEnded_);
            ASSERT_EQ(2u, clears.size());
            // Nothing between the end of the cycle's last wait and the next cycle's clear.
            EXPECT_EQ(clock.sleeps.back().atMs + clock.sleeps.back().ms, clears[1]);
            EXPECT_TRUE(clock.SleepsOf(ERROR_PAUSE_MS).empty());
            EXPECT_TRUE(calls.empty());
            break;
        }
        case Reaction::ErrorThenNewCycle: {
            EXPECT_FALSE(workerEnded_);
            ASSERT_EQ(2u, clears.size());
            const uint64_t shown = log.TimesOf(LogOp::Append, error).at(0);
            // Exactly one error pause, starting in the millisecond the error line is shown.
            EXPECT_EQ(std::vector<uint64_t>{shown}, clock.SleepsOf(ERROR_PAUSE_MS));
            // 2000 ms, then the wait for the unplugged device, then the close.
            EXPECT_EQ(shown + 2000 + 160, clears[1]);
            EXPECT_EQ(shown + 2000 + 160, CallTimes("FT_Close").back());
            // No exit call; the only host calls are the case's boxes, which is one for the
            // unsupported report and none otherwise.
            EXPECT_EQ(c.boxes.size() + 0, calls.size());
            break;
        }
        }
    }
}

// One identity reply lost at any identification of the cycle costs one attempt, nothing
// more: the line echoes, so every request after it still waits for its echo, and the
// update completes.
TEST_F(CycleTest, OneLostIdentityReplyKeepsTheEchoModeAndTheUpdate) {
    for (int lost = 0; lost < 3; ++lost) {
        SCOPED_TRACE("identification " + std::to_string(lost + 1) + " loses its reply");
        TearDown();
        SetUp();
        device.Reset();
        device.identity = FRONT;
        host.Answer({ANSWER_NO});
        // For lost = 1: the first identification is answered and the second gets silence; each
        // later info request falls back to the device's default reply.
        std::deque<Answer> answers(static_cast<size_t>(lost), Healthy());
        answers.push_back(Silent());
        device.script["info"] = answers;
        const size_t resultsBefore = host.Results().size();
        RunWorker();
        ASSERT_EQ(resultsBefore + 1, host.Results().size());
        EXPECT_EQ(RESULT_OK, host.Results().back());
        ASSERT_FALSE(device.heard.empty());
        EXPECT_EQ("final", device.heard.back().kind);
        for (const Heard& h : device.heard) {
            // echoSkip set would mean a request was sent without waiting for its echo; after the
            // lost reply, every request must still wait.
            EXPECT_FALSE(h.echoSkip) << h.kind << " " << h.index << " at " << h.atMs;
        }
    }
}

// The default device refuses the bridge, so the worker sends the break twice: once before the
// bridge requests and once before the main pass.
TEST_F(CycleTest, RefusedBridgeThenSecondBreakAnd200ms) {
    RunWorker();
    ASSERT_TRUE(workerEnded_);
    // Three bridge requests; then the break and 200 ms; then the identity request of the
    // main pass, whose line is not shown.
    const std::vector<uint64_t> breaksOff = CallTimes("FT_SetBreakOff");
    ASSERT_EQ(2u, breaksOff.size());
    EXPECT_EQ(1u, clock.SleepsOf(AFTER_BREAK_MS).size());
    // The AFTER_BREAK_MS wait starts in the millisecond of the second break's release.
    EXPECT_EQ(breaksOff[1], clock.SleepsOf(AFTER_BREAK_MS).at(0));
    ASSERT_GE(device.heard.size(), 5u);
    // Places 1 to 3 of heard are the three refused bridge requests; place 4 is the first info
    // request of the main pass.
    EXPECT_EQ("bridge", device.heard[3].kind);
    EXPECT_EQ("info", device.heard[4].kind);
    EXPECT_LT(device.heard[3].atMs, breaksOff[1]);
    EXPECT_GT(device.heard[4].atMs, breaksOff[1] + 200);
    EXPECT_EQ(2u, device.breaksSeen);
}

TEST_F(CycleTest, AnotherDeviceYesThenNo) {
    host.Answer({ANSWER_YES, ANSWER_NO});
    const Identity second{200, 300, H2, B, 0x0001};
    // Setting unplugAtUs to NEVER_US undoes the bench's unplug from onResult, and the new identity
    // gives the second cycle another device.
    host.onCall = [this, second](const HostCall& call) {
        if (call.what == "box") {
            // The next device is plugged in while the question is on screen.
            device.unplugAtUs = sim::NEVER_US;
            device.awake = false;
            device.identity = second;
        }
    };
    // A limit of 3 leaves room for the second cycle; the worker is expected to end by itself after
    // the second answer, No.
    RunWorker(3);
    host.onCall = nullptr;

    ASSERT_TRUE(workerEnded_);
    EXPECT_EQ(0, workerResult_);
    ASSERT_EQ(3u, host.Calls().size());
    EXPECT_EQ("box", host.Calls()[0].what);
    EXPECT_EQ("box", host.Calls()[1].what);
    EXPECT_EQ("exit", host.Calls()[2].what);
    // Yes: the next cycle starts at once and clears the log.
    const std::vector<uint64_t> clears = Clears();
    ASSERT_EQ(2u, clears.size());
    // Yes starts the next cycle in the same millisecond as the question, with no wait for an
    // unplug.
    EXPECT_EQ(host.Calls()[0].atMs, clears[1]);
    EXPECT_EQ((Lines{"USB adapter o.k.", "Device searching...", "Device detected.",
                     "ID (00200:00300) H:0B22 B:0235 S:0001", "KX200_EN ver. 01.02", "",
                     "ID (00200:00300) H:0B22 B:0235 S:0001", "", "Update done o.k.",
                     "Disconnect device please."}),
              CycleLines(2));
}

TEST_F(CycleTest, SupportedListBreaksLinesLongerThan80) {
    const std::string n30(30, 'A');
    const std::string n31(31, 'B');
    struct Case {
        const char* name;
        // Slot s gets H 0x0B00 + s, so the hex in each expected entry is the slot number.
        std::vector<std::pair<int, std::string>> slots; // valid images, codeH 0x0B00 + slot
        std::string list;
    };
    const std::vector<Case> cases = {
        {"line of exactly 80 goes on",
         {{0, n30}, {1, n30}, {2, "KX1_EN"}},
         n30 + " (H:0B00), " + n30 + " (H:0B01), KX1_EN (H:0B02)"},
        {"line of 81 breaks before the next entry",
         {{0, n30}, {1, n31}, {2, "KX1_EN"}},
         n30 + " (H:0B00), " + n31 + " (H:0B01),\r\nKX1_EN (H:0B02)"},
        {"the last line carries no comma",
         {{0, n30}, {1, n31}},
         n30 + " (H:0B00), " + n31 + " (H:0B01)"},
        {"slot 0 not listed: no separator before the first entry",
         {{3, "KX1_EN"}, {20, "KX2_FR"}},
         "KX1_EN (H:0B03), KX2_FR (H:0B14)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCatalogue cat;
        for (const auto& [slot, name] : c.slots) {
            cat.SetSimple(slot, name, static_cast<uint16_t>(0x0B00 + slot), B, 1);
        }
        // Passed over: a skipped image and one with a bad status.
        cat.SetSimple(5, "SKIPPED_EN", 0x0B05, B, 1, IMAGE_SKIPPED);
        cat.SetSimple(6, "BROKEN_EN", 0x0B06, B, 1, 0x07);
        SelectCatalogue(cat.Get());
        char text[REPORT_BYTES] = "List:";
        // The list is appended after the text already in the buffer; the size given is the whole
        // capacity, not the room that is left.
        AppendSupportedList(text, sizeof text);
        EXPECT_EQ("List:" + c.list, std::string(text));
    }
}

TEST_F(CycleTest, SupportedListNeverWritesPastItsArea) {
    TestCatalogue cat;
    // Every slot gets a name of the longest length, so every entry is longer than 80 characters
    // and the largest possible list is written.
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        cat.SetSimple(slot, std::string(MAX_NAME_CHARS, static_cast<char>('A' + slot)),
                      static_cast<uint16_t>(slot), B, 1);
    }
    SelectCatalogue(cat.Get());
    struct Case {
        size_t filled; // characters already in the text
        size_t size;   // the area's capacity
    };
    // These cover lists that fit, lists cut short near the end of the area, an area with room only
    // for the terminator, and a small area that is partly filled.
    for (const Case& c : {Case{0, REPORT_BYTES}, Case{4000, REPORT_BYTES}, Case{4998, REPORT_BYTES},
                          Case{4999, REPORT_BYTES}, Case{0, 1}, Case{10, 40}}) {
        SCOPED_TRACE(std::to_string(c.filled) + " of " + std::to_string(c.size));
        // 64 '#' bytes past the capacity reveal any write beyond it.
        std::vector<char> area(c.size + 64, '#');
        std::memset(area.data(), 'x', c.filled);
        area[c.filled] = '\0';
        AppendSupportedList(area.data(), c.size);
        const size_t length = std::strlen(area.data());
        // Every entry is longer than 80 characters, so each ends its line: 21 entries of
        // 165 + 9 characters and 20 line ends of 3.
        const size_t whole = 21 * (MAX_NAME_CHARS + 9) + 20 * 3;
        // The text stops at size - 1 characters, which keeps the terminator inside the capacity.
        // For example, size 40 with 10 filled gives a length of 39; Case{0, 1} gives 0.
        EXPECT_EQ(std::min(c.size - 1, c.filled + whole), length);
        for (size_t i = c.size; i < area.size(); ++i) {
            ASSERT_EQ('#', area[i]) << "written at " << i;
        }
    }
}

} // namespace
} // namespace enginetest
