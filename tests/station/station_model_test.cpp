// The station's model fed with children's events as they come on the pipes: slot states,
// the records with the station's fields, repeats, a child gone mid-device, the lot, and
// the slot clocks of virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/console/station/station_model.h"

namespace {

using station::Json;
using station::SlotState;
using station::StationModel;

// Events as a child writes them, with its t.
std::string Ev(const std::string& name, int64_t t, const std::string& fields = "") {
    // The same line shape as the layout test builds: seq is always 1 and t is the child's own
    // clock in ms.
    return R"({"version":1,"event":")" + name + R"(","t":)" + std::to_string(t) + R"(,"seq":1)" +
           (fields.empty() ? "" : "," + fields) + "}";
}

// A main-pass device event with the two identity numbers given. The codes are fixed at 2990, 565
// and 318.
std::string Device(int n1, int n2) {
    return "\"pass\":\"main\",\"number1\":" + std::to_string(n1) +
           ",\"number2\":" + std::to_string(n2) +
           R"(,"codeH":2990,"codeB":565,"codeS":318,"identity":"ID")";
}

// The main image. Its line_seconds of 26.5 is what a slot's time left is drawn from.
const char* IMAGE = R"("pass":"main","entry":"DVA1_EN","entry_version":"01.02","records":93,)"
                    R"("bytes":9000,"line_seconds":26.5,"why_none":null)";

// A full outcome with the child's record. code goes in as the event's code and as the record's
// exit_code. The record's host "h" and its catalogue are the child's own, which the first test
// checks survive.
std::string Outcome(const std::string& name, int code, int n1, int n2) {
    return R"("name":")" + name + R"(","code":)" + std::to_string(code) +
           R"(,"record":{"time":"2024-05-01T09:30:12Z","host":"h","port":"/dev/ttyUSB0",)"
           R"("adapter_serial":"A1","mode":"update","identity":{"number1":)" +
           std::to_string(n1) + R"(,"number2":)" + std::to_string(n2) +
           R"(,"codeH":"0BAE","codeB":"0235","codeS":"013E"},"entry":{"name":"DVA1_EN",)"
           R"("version":"01.02"},"why_none":null,"outcome":")" +
           name + R"(","exit_code":)" + std::to_string(code) +
           R"(,"failed_attempts":{"identity":0,"records":0,"final":0},)"
           R"("seconds":{"searching":1.0,"programming":26.6,"total":28.0},"program":"kestrel 1.2",)"
           R"("catalogue":{"source":"compiled-in","entries":20,"digest":"ab","sequence":0,"key_id":null}})";
}

// This start names port /dev/ttyUSB0 and the catalogue. The interrupted record below expects both,
// though that slot was started on /dev/pts/3.
const std::string START = Ev("start", 0,
                             R"("program":"kestrel","program_version":"1.2","catalogue":)"
                             R"({"source":"compiled-in","entries":20,"digest":"ab","sequence":0,)"
                             R"("key_id":null},"port":"/dev/ttyUSB0","scenario":null,"pid":7,)"
                             R"("mode":"continuous")");

// Each sink callback appends to the vectors below, so tests can count slot changes, records,
// totals and notes. The lambda runs once to build the sink handed to the model.
struct Harness {
    explicit Harness(station::ModelConfig config = {})
        : model(config, [this] {
              station::ModelSink sink;
              sink.slotChanged = [this](const station::Slot& s) { states.push_back(s.state); };
              sink.record = [this](const Json& r, const station::Slot&) { records.push_back(r); };
              sink.totals = [this](const station::Totals& t) { totals.push_back(t); };
              sink.note = [this](const std::string& n) { notes.push_back(n); };
              return sink;
          }()) {}

    StationModel model;
    std::vector<SlotState> states;
    std::vector<Json> records;
    std::vector<station::Totals> totals;
    std::vector<std::string> notes;
};

TEST(StationModel, ADeviceTakesItsSlotThroughEveryStateAndLeavesARecord) {
    station::ModelConfig config;
    config.lot = "L-0423";
    config.host = "bench-1";
    Harness h(config);
    // AddSlot gives the index every later call for this slot uses.
    const int a = h.model.AddSlot("A1", "/dev/ttyUSB0", "1-1.3");
    h.model.ChildStarted(a, 4242, "/dev/ttyUSB0", 100);
    const struct {
        std::string line;
        // Each line fed, then the state the slot must be in after it. Searching leaves it Waiting,
        // progress leaves it Programming, unplugging returns it to Waiting, and a lost adapter
        // gives NoAdapter.
        SlotState state;
    } steps[] = {
        {START, SlotState::Starting},
        {Ev("adapter", 5, R"("state":"found","port":"/dev/ttyUSB0","serial":"A1")"),
         SlotState::Waiting},
        {Ev("searching", 6), SlotState::Waiting},
        {Ev("device", 1000, Device(100, 4000)), SlotState::Identifying},
        {Ev("image", 1100, IMAGE), SlotState::Programming},
        {Ev("progress", 2000, R"("pass":"main","percent":40,"record":37)"), SlotState::Programming},
        {Ev("outcome", 28000, Outcome("updated", 0, 100, 4000)), SlotState::Passed},
        {Ev("unplugged", 30000), SlotState::Waiting},
        {Ev("adapter", 31000, R"("state":"lost","port":"/dev/ttyUSB0","serial":"A1")"),
         SlotState::NoAdapter},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        h.model.ChildLine(a, step.line, 200);
        EXPECT_EQ(h.model.Slots()[0].state, step.state);
    }
    // The last progress percent is still there after the pass.
    EXPECT_EQ(h.model.Slots()[0].percent, 40);
    ASSERT_EQ(h.records.size(), 1u);
    const Json& r = h.records[0];
    // The child's record, field by field, then the station's fields.
    EXPECT_EQ(r["outcome"], "updated");
    EXPECT_EQ(r["adapter_serial"], "A1");
    // Then the station's fields: the slot's label, its physical port, the configured lot, a null
    // operator when none is set, and repeat false.
    EXPECT_EQ(r["slot"], "A1");
    EXPECT_EQ(r["physical_port"], "1-1.3");
    EXPECT_EQ(r["lot"], "L-0423");
    EXPECT_TRUE(r["operator"].is_null());
    EXPECT_EQ(r["repeat"], false);
    // The child's fields come first and in the child's order: its host "h" is kept though the
    // config names bench-1.
    EXPECT_EQ(r.dump().find(R"({"time":"2024-05-01T09:30:12Z","host":"h",)"), 0u);
    ASSERT_EQ(h.totals.size(), 1u);
    EXPECT_EQ(h.totals[0].updated, 1);
    // One device, one update: yield 1.
    EXPECT_EQ(h.totals[0].yield, 1.0);
    EXPECT_EQ(h.model.Slots()[0].passed, 1);
}

TEST(StationModel, ADeviceUpdatedBeforeInThisRunIsARepeatOnEverySlot) {
    Harness h;
    const int a = h.model.AddSlot("A", "simulated:healthy", "");
    const int b = h.model.AddSlot("B", "simulated:healthy", "");
    for (int slot : {a, b}) {
        h.model.ChildStarted(slot, 10 + slot, "", 0);
        h.model.ChildLine(slot, START, 0);
    }
    // One device on a slot: identity, outcome, then unplugged, at child times 1, 2 and 3.
    const auto device = [&](int slot, const std::string& outcome, int code, int n1) {
        h.model.ChildLine(slot, Ev("device", 1, Device(n1, 4000)), 0);
        h.model.ChildLine(slot, Ev("outcome", 2, Outcome(outcome, code, n1, 4000)), 0);
        h.model.ChildLine(slot, Ev("unplugged", 3), 0);
    };
    // The order of records: A fails on 100, B updates 100, A finds 100 up to date, A updates 101.
    device(a, "no-identity", 21, 100); // a failure does not make later ones repeats
    device(b, "updated", 0, 100);
    EXPECT_FALSE(h.model.Slots()[1].repeat);
    // Only the third record is a repeat: 100 was updated on slot B, and a repeat counts across
    // slots.
    device(a, "up-to-date", 10, 100); // the same device back, now up to date
    EXPECT_TRUE(h.model.Slots()[0].repeat);
    device(a, "updated", 0, 101);
    ASSERT_EQ(h.records.size(), 4u);
    const bool expected[] = {false, false, true, false};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(h.records[i]["repeat"], expected[i]) << i;
    }
    const station::Totals t = h.model.TotalsAt(0);
    EXPECT_EQ(t.repeats, 1);
    EXPECT_EQ(t.failedBy.at("no-identity"), 1);
    EXPECT_EQ(t.devices, 4);
    // Three of the four devices did not fail, since up-to-date counts with updated: 3 / 4 = 0.75.
    EXPECT_DOUBLE_EQ(t.yield, 0.75);
}

TEST(StationModel, AChildGoneMidDeviceLeavesAnInterruptedRecordAndRestarts) {
    Harness h;
    const int a = h.model.AddSlot("A", "/dev/pts/3", "");
    h.model.ChildStarted(a, 99, "/dev/pts/3", 0);
    h.model.ChildLine(a, START, 0);
    h.model.ChildLine(a, Ev("searching", 500), 0);
    h.model.ChildLine(a, Ev("device", 1500, Device(103, 4111)), 0);
    h.model.ChildLine(
        a,
        Ev("attempt-failed", 1600, R"("what":"record","index":3,"attempt":1,"cause":"no-reply")"),
        0);
    h.model.ChildLine(a, Ev("image", 2000, IMAGE), 0);
    h.model.ChildLine(a, Ev("progress", 12000, R"("pass":"main","percent":37,"record":30)"), 0);
    station::ChildEnd end;
    end.signaled = true;
    end.code = 9;
    // The child dies by signal 9 during programming, with no outcome sent.
    h.model.ChildEnded(a, end, 13000);
    ASSERT_EQ(h.records.size(), 1u);
    const Json& r = h.records[0];
    EXPECT_EQ(r["outcome"], "interrupted");
    // 137 is 128 + 9 for signal 9.
    EXPECT_EQ(r["exit_code"], 137);
    EXPECT_EQ(r["identity"].dump(),
              R"({"number1":103,"number2":4111,"codeH":"0BAE","codeB":"0235","codeS":"013E"})");
    EXPECT_EQ(r["entry"].dump(), R"({"name":"DVA1_EN","version":"01.02"})");
    EXPECT_TRUE(r["why_none"].is_null());
    // The one attempt-failed event with what "record" is counted here.
    EXPECT_EQ(r["failed_attempts"]["records"], 1);
    // Traced on the child's times: searching 1500 - 500 = 1.0 s, programming 12000 - 2000 = 10.0
    // s, total 12000 - 500 = 11.5 s. Each ends at the last event, not at the 13000 given to
    // ChildEnded.
    EXPECT_DOUBLE_EQ(r["seconds"]["searching"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(r["seconds"]["programming"].get<double>(), 10.0);
    EXPECT_DOUBLE_EQ(r["seconds"]["total"].get<double>(), 11.5);
    EXPECT_EQ(r["port"], "/dev/ttyUSB0"); // as the child's start event named it
    EXPECT_EQ(r["program"], "kestrel 1.2");
    EXPECT_EQ(r["catalogue"]["entries"], 20);
    EXPECT_EQ(h.model.Slots()[0].state, SlotState::Restarting);
    // The slot restarts and its why names the signal.
    EXPECT_NE(h.model.Slots()[0].why.find("signal 9"), std::string::npos);

    // Asked to end with no device under way: stopped, and no record.
    h.model.ChildStarted(a, 100, "/dev/pts/3", 14000);
    h.model.ChildLine(a, START, 14000);
    station::ChildEnd asked;
    asked.asked = true;
    asked.code = 3;
    asked.why = "stopped";
    // An asked end with no device under way leaves no record, so the count stays at 1.
    h.model.ChildEnded(a, asked, 15000);
    EXPECT_EQ(h.records.size(), 1u);
    EXPECT_EQ(h.model.Slots()[0].state, SlotState::Stopped);
}

TEST(StationModel, AFailureThatCameOfThePulledAdapterSaysSo) {
    Harness h;
    const int a = h.model.AddSlot("A", "/dev/ttyUSB0", "3-2");
    h.model.ChildStarted(a, 5, "/dev/ttyUSB0", 0);
    h.model.ChildLine(a, START, 0);
    h.model.ChildLine(a, Ev("device", 1, Device(100, 4000)), 0);
    h.model.ChildLine(a, Ev("image", 2, IMAGE), 0);
    h.model.ChildLine(
        a,
        Ev("attempt-failed", 3, R"("what":"record","index":8,"attempt":2,"cause":"adapter-gone")"),
        0);
    // The adapter is lost mid-programming; the cause comes from the attempt-failed event just
    // before.
    h.model.ChildLine(a, Ev("adapter", 4, R"("state":"lost","port":"/dev/ttyUSB0","serial":"A1")"),
                      0);
    // Still programming until the child tells the outcome.
    EXPECT_EQ(h.model.Slots()[0].state, SlotState::Programming);
    h.model.ChildLine(a, Ev("outcome", 5, Outcome("programming-failed", 22, 100, 4000)), 0);
    EXPECT_EQ(h.model.Slots()[0].state, SlotState::Failed);
    // A programming failure takes its words from the last attempt's cause.
    EXPECT_EQ(h.model.Slots()[0].why, "record refused (adapter gone)");
    // The next device's failure has its own cause.
    h.model.ChildLine(a, Ev("unplugged", 6), 0);
    // Unplugged with the adapter lost leaves NoAdapter, and the old cause is cleared.
    EXPECT_EQ(h.model.Slots()[0].state, SlotState::NoAdapter);
    EXPECT_EQ(h.model.Slots()[0].why, "");
    h.model.ChildLine(a, Ev("device", 7, Device(101, 4037)), 0);
    h.model.ChildLine(a, Ev("outcome", 8, Outcome("no-identity", 21, 101, 4037)), 0);
    // No attempt failed for this device, so why is the outcome's own words.
    EXPECT_EQ(h.model.Slots()[0].why, "no identity");
    // An outcome that names the lost adapter itself needs no more words.
    h.model.ChildLine(a, Ev("unplugged", 9), 0);
    h.model.ChildLine(a, Ev("device", 10, Device(102, 4040)), 0);
    h.model.ChildLine(
        a,
        Ev("attempt-failed", 11, R"("what":"record","index":3,"attempt":1,"cause":"adapter-gone")"),
        0);
    h.model.ChildLine(a, Ev("outcome", 12, Outcome("adapter-lost", 26, 102, 4040)), 0);
    // An adapter-lost outcome gives "adapter lost" alone, without the attempt's "(adapter gone)".
    EXPECT_EQ(h.model.Slots()[0].why, "adapter lost");
}

// A bridge pass has two outcomes: the device behind the bridge's, then the main device's.
// Each is a record; the slot stays on its device until the main one's.
TEST(StationModel, ABridgePassRecordsBothDevicesAndTheSlotWaitsForTheMainOne) {
    Harness h;
    const int a = h.model.AddSlot("A", "/dev/ttyUSB0", "3-2");
    h.model.ChildStarted(a, 5, "/dev/ttyUSB0", 0);
    h.model.ChildLine(a, START, 0);
    std::string behind = Outcome("updated", 0, 300, 9);
    // The bridge record is marked by inserting a pass field just before its outcome field.
    behind.insert(behind.find(R"("outcome":)"), R"("pass":"bridge",)");
    const std::string main = Outcome("updated", 0, 100, 4000);
    h.model.ChildLine(a, Ev("device", 1, Device(100, 4000)), 0);
    h.model.ChildLine(a,
                      Ev("image", 2,
                         R"("pass":"bridge","entry":"BRG_EN","entry_version":"01.00",)"
                         R"("records":4,"bytes":900,"line_seconds":2.5,"why_none":null)"),
                      0);
    h.model.ChildLine(a, Ev("outcome", 3, behind), 0);
    // The bridge's outcome leaves the slot Programming; only the main device's ends it.
    EXPECT_EQ(h.model.Slots()[0].state, SlotState::Programming);
    h.model.ChildLine(a, Ev("device", 4, Device(100, 4000)), 0);
    h.model.ChildLine(a, Ev("image", 5, IMAGE), 0);
    EXPECT_EQ(h.model.Slots()[0].state, SlotState::Programming);
    h.model.ChildLine(a, Ev("outcome", 6, main), 0);
    EXPECT_EQ(h.model.Slots()[0].state, SlotState::Passed);
    ASSERT_EQ(h.records.size(), 2u);
    EXPECT_EQ(h.records[0]["pass"], "bridge");
    EXPECT_EQ(h.records[0]["identity"]["number1"], 300);
    EXPECT_EQ(h.records[1]["identity"]["number1"], 100);
    // Both outcomes count: passed 2 and updated 2 for one slot.
    EXPECT_EQ(h.model.Slots()[0].passed, 2);
    EXPECT_EQ(h.model.TotalsAt(0).updated, 2);
}

TEST(StationModel, DevicesUnderWayAreReservedForTheLotAndFinishWhileStopping) {
    station::ModelConfig config;
    config.count = 2;
    Harness h(config);
    const int a = h.model.AddSlot("A", "simulated:healthy", "");
    const int b = h.model.AddSlot("B", "simulated:healthy", "");
    for (int slot : {a, b}) {
        h.model.ChildStarted(slot, 10 + slot, "", 0);
        h.model.ChildLine(slot, START, 0);
    }
    h.model.ChildLine(a, Ev("device", 1, Device(100, 4000)), 0);
    h.model.ChildLine(a, Ev("image", 2, IMAGE), 0);
    EXPECT_EQ(h.model.Passed(), 0);
    // Reserved counts devices under way toward the lot. Programming A is 1, and B's identity alone
    // makes 2.
    EXPECT_EQ(h.model.Reserved(), 1);
    h.model.ChildLine(b, Ev("device", 1, Device(200, 4000)), 0);
    EXPECT_EQ(h.model.Reserved(), 2);
    // Stopping turns the programming slot to Finishing; the identifying one stays as it was.
    h.model.Stopping();
    EXPECT_EQ(h.model.Slots()[0].state, SlotState::Finishing);
    EXPECT_EQ(h.model.Slots()[1].state, SlotState::Identifying); // not programming yet
    h.model.ChildLine(a, Ev("outcome", 3, Outcome("updated", 0, 100, 4000)), 0);
    EXPECT_EQ(h.model.Passed(), 1);
    // After A passes, reserved stays 2: the passed device plus B's still under way.
    EXPECT_EQ(h.model.Reserved(), 2);
    EXPECT_EQ(h.model.TotalsAt(0).lotDone, 1);
    EXPECT_EQ(h.model.TotalsAt(0).lotCount, 2);
}

// Here a slot's clock comes from its child's t, not from the real times passed in.
TEST(StationModel, OnVirtualTimeEachSlotRunsOnItsChildsClockAcrossRestarts) {
    station::ModelConfig config;
    config.virtualTime = true;
    Harness h(config);
    const int a = h.model.AddSlot("A", "simulated:healthy", "");
    const int b = h.model.AddSlot("B", "simulated:healthy", "");
    h.model.ChildStarted(a, 1, "", 5);
    h.model.ChildStarted(b, 2, "", 5);
    h.model.ChildLine(a, Ev("device", 3000, Device(100, 4000)), 999'999);
    h.model.ChildLine(a, Ev("outcome", 30000, Outcome("updated", 0, 100, 4000)), 999'999);
    h.model.ChildLine(b, Ev("searching", 1000), 999'999);
    // The station's clock is the furthest slot's, whatever the real time.
    EXPECT_EQ(h.model.NowMs(999'999), 30000);
    station::ChildEnd end;
    end.signaled = true;
    end.code = 9;
    h.model.ChildEnded(a, end, 999'999);
    h.model.ChildStarted(a, 3, "", 999'999);
    // The new child's clock starts at 0 again; the slot's goes on from where it was.
    h.model.ChildLine(a, Ev("device", 6000, Device(101, 4037)), 999'999);
    // The restarted child's t of 6000 is added to the 30000 the slot had reached: 36000.
    EXPECT_EQ(h.model.Slots()[0].clockMs, 36000);
    EXPECT_EQ(h.model.NowMs(0), 36000);
    h.model.ChildLine(a, Ev("outcome", 36000, Outcome("updated", 0, 101, 4037)), 0);
    const station::Totals t = h.model.TotalsAt(0);
    // 30000 + 36000 = 66000 ms on the furthest slot's clock.
    EXPECT_EQ(t.elapsedMs, 66000);
    // Two devices in 66 s of the furthest slot's clock.
    EXPECT_NEAR(t.perHourSinceStart, 2 * 3600.0 / 66.0, 1e-9);
    EXPECT_NEAR(t.perHourLastHour, 2 * 3600.0 / 66.0, 1e-9);
}

TEST(StationModel, ALineThatIsNoEventIsToldOnceAndChangesNothing) {
    Harness h;
    const int a = h.model.AddSlot("A", "/dev/pts/1", "");
    h.model.ChildStarted(a, 5, "/dev/pts/1", 0);
    const std::size_t before = h.states.size();
    h.model.ChildLine(a, "kestrel: a word for people on the wrong stream", 0);
    h.model.ChildLine(a, "{\"no\": \"event\"}", 0);
    h.model.ChildLine(a, "[1,2", 0);
    // Three lines are no event (plain text, JSON without event, broken JSON), and together they
    // give one note.
    EXPECT_EQ(h.notes.size(), 1u);
    EXPECT_EQ(h.states.size(), before);
    // The slot is still Starting from ChildStarted, and no slot change was sent.
    EXPECT_EQ(h.model.Slots()[0].state, SlotState::Starting);
}

} // namespace
