// The station's screen as text: 8 slots in every state fit 80x24 and 60 columns, with the
// words that say pass and fail whatever the colours; more slots than rows are counted.
#include <gtest/gtest.h>

#include "ui/console/station/screen_layout.h"

namespace {

using station::Json;
using station::SlotState;

// Given to info.realMs below, so the clock the layout reads through it answers 0 ms on every call
// and the screen text does not depend on when the test runs.
int64_t Zero() {
    return 0;
}

// Builds one child event line: version 1, the name, t in ms and seq 1, then any fields after a
// comma. For example, Ev("progress", 9, "\"percent\":48") gives
// {"version":1,"event":"progress","t":9,"seq":1,"percent":48}. With no fields the object closes
// right after seq.
std::string Ev(const std::string& name, int64_t t, const std::string& fields = "") {
    return R"({"version":1,"event":")" + name + R"(","t":)" + std::to_string(t) + R"(,"seq":1)" +
           (fields.empty() ? "" : "," + fields) + "}";
}

// A child's start event with the healthy scenario and a null port. It is fed to each slot ahead of
// its adapter and device events.
const char* START = R"({"version":1,"event":"start","t":0,"seq":1,"program":"kestrel",)"
                    R"("program_version":"1.2","catalogue":{},"port":null,"scenario":"healthy",)"
                    R"("pid":7,"mode":"continuous"})";

// Every outcome here has exit code 0 and a record with identity 100:4000 and a null entry. Slot 4
// gets 'updated' and slot 5 'no-identity', and the test expects PASS for one and 'FAIL no
// identity' for the other. So the slot's state follows the outcome's name, not its code.
std::string Outcome(const std::string& name) {
    return Ev(
        "outcome", 30000,
        R"("name":")" + name +
            R"(","code":0,"record":{"identity":{"number1":100,"number2":4000},"entry":null})");
}

// Eight slots, one in each state a bench shows.
struct Bench {
    // An empty config and an empty sink: nothing is collected on the way, and the tests read the
    // slots afterwards.
    Bench() : model({}, {}) {
        for (int i = 0; i < 8; ++i) {
            // Label Bay-N, device /dev/ttyUSB(N-1), physical port 1-1.N. Labels run 1 to 8 while
            // the indexes passed to the model run 0 to 7.
            model.AddSlot("Bay-" + std::to_string(i + 1), "/dev/ttyUSB" + std::to_string(i),
                          "1-1." + std::to_string(i + 1));
            // Child pid 100+i, all at time 0. The start and a found adapter leave the slot
            // Waiting, which is where slot 0 stays.
            model.ChildStarted(i, 100 + i, "/dev/ttyUSB" + std::to_string(i), 0);
            model.ChildLine(i, START, 0);
            model.ChildLine(i, Ev("adapter", 1, R"("state":"found","port":null,"serial":null)"), 0);
        }
        const std::string device =
            R"("pass":"main","number1":100,"number2":4000,"codeH":1,"codeB":2,)"
            R"("codeS":3,"identity":"ID")";
        const std::string image = R"("pass":"main","entry":"DVA1_EN","entry_version":"01.02",)"
                                  R"("records":9,"bytes":9,"line_seconds":26.5,"why_none":null)";
        // 1 waiting; 2 identifying; 3 programming; 4 passed; 5 failed; 6 no adapter;
        // 7 restarting; 8 programming a repeat.
        model.ChildLine(1, Ev("device", 2, device), 0);
        // Slot 2 gets its device, image and progress, so it is programming at 48 %, which the test
        // looks for as '48%'.
        model.ChildLine(2, Ev("device", 2, device), 0);
        model.ChildLine(2, Ev("image", 3, image), 0);
        model.ChildLine(2, Ev("progress", 9, R"("pass":"main","percent":48,"record":4)"), 0);
        model.ChildLine(3, Ev("device", 2, device), 0);
        model.ChildLine(3, Outcome("updated"), 0);
        model.ChildLine(4, Ev("device", 2, device), 0);
        model.ChildLine(4, Outcome("no-identity"), 0);
        // A lost adapter after a found one, with no device yet, gives NoAdapter.
        model.ChildLine(5, Ev("adapter", 4, R"("state":"lost","port":null,"serial":null)"), 0);
        station::ChildEnd end;
        end.signaled = true;
        end.code = 9;
        // Slot 6's child ends by signal 9 and no new child is started, so the slot shows
        // restarting.
        model.ChildEnded(6, end, 0);
        // Slot 7 identifies 100:4000, which slot 3 already updated, so its programming is a repeat
        // and is drawn as REPEAT.
        model.ChildLine(7, Ev("device", 2, device), 0);
        model.ChildLine(7, Ev("image", 3, image), 0);
        info.realMs = Zero;
        info.hotplug = "udev";
        info.lot = "L-0423";
        // A long catalogue line with a 64-character digest, so it must still fit within 60
        // columns; the test looks only for its start.
        info.dataSetLine = "dev.kcat, 20 entries, sequence 12, key cebadeb1cb0a941b, digest " +
                           std::string(64, 'a');
        // facts points at this Bench's own info, so the facts are good only while the Bench lives.
        facts.info = &info;
    }
    station::StationModel model;
    station::StationInfo info;
    station::ScreenFacts facts;
};

// Joins each line's cell texts and ends each line with a newline. Searches then see the words
// without any colouring.
std::string Text(const std::vector<station::ScreenLine>& lines) {
    std::string text;
    for (const station::ScreenLine& line : lines) {
        for (const station::Cell& c : line) {
            text += c.text;
        }
        text += "\n";
    }
    return text;
}

TEST(ScreenLayout, EightSlotsFitTheTerminalWithTheirStatesInWords) {
    Bench bench;
    const SlotState expected[] = {
        SlotState::Waiting, SlotState::Identifying, SlotState::Programming, SlotState::Passed,
        SlotState::Failed,  SlotState::NoAdapter,   SlotState::Restarting,  SlotState::Programming};
    for (int i = 0; i < 8; ++i) {
        // Checks the fixture's states first, so a missing word below is not really a wrong state.
        ASSERT_EQ(bench.model.Slots()[static_cast<std::size_t>(i)].state, expected[i]) << i;
    }
    for (const int columns : {80, 60}) {
        SCOPED_TRACE(columns);
        // Time 0, the width under test, 24 rows.
        const auto lines = station::LayoutScreen(bench.model, bench.facts, 0, columns, 24);
        ASSERT_LE(lines.size(), 24u);
        for (const auto& line : lines) {
            EXPECT_LE(station::LineWidth(line), static_cast<std::size_t>(columns)) << Text({line});
        }
        const std::string text = Text(lines);
        for (const char* words : {"Bay-1", "Bay-8", "waiting for a device", "identifying", "48%",
                                  "PASS", "FAIL no identity", "no adapter", "restarting", "REPEAT",
                                  "DVA1_EN 01.02", "lot L-0423", "Failed: no-identity 1", "q stops",
                                  "Catalogue dev.kcat, 20 entries, sequence 12"}) {
            EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
        }
    }
}

TEST(ScreenLayout, SlotsBeyondTheRowsAreCounted) {
    station::StationModel model({}, {});
    for (int i = 0; i < 30; ++i) {
        model.AddSlot(std::to_string(i + 1), "/dev/pts/" + std::to_string(i), "");
    }
    station::StationInfo info;
    info.realMs = Zero;
    station::ScreenFacts facts;
    facts.info = &info;
    const auto lines = station::LayoutScreen(model, facts, 0, 80, 24);
    ASSERT_EQ(lines.size(), 24u);
    // 13 is 30 slots less those drawn on the rows between the header and this last line.
    EXPECT_EQ(Text({lines.back()}), "... 13 more slots: enlarge the terminal\n");
    // Slot 1 starts row 6, below the six rows above it.
    EXPECT_EQ(Text({lines[6]}).substr(0, 2), "1 ");
}

TEST(ScreenLayout, BarsAndTimes) {
    // Width 17 is the brackets with 10 cells, a space and a four-wide percent. 48 % fills 4 cells,
    // since 4.8 is cut down to 4.
    EXPECT_EQ(station::Bar(0, 17), "[..........]   0%");
    EXPECT_EQ(station::Bar(48, 17), "[####......]  48%");
    EXPECT_EQ(station::Bar(100, 17), "[##########] 100%");
    // 65 400 ms is 65 s, drawn as 1:05 with the 400 ms dropped; 3 723 000 ms is 1 h 2 min 3 s.
    EXPECT_EQ(station::Duration(65'400), "1:05");
    EXPECT_EQ(station::Duration(3'723'000), "1:02:03");
    station::Slot s;
    s.inFlight = true;
    s.deviceStartMs = 1000;
    s.expectedSeconds = 26.5;
    s.imageT = 1000;
    // Identifying: no image yet, no time left to tell.
    s.percent = -1;
    // 17 000 - 1 000 = 16 000 ms since the device started gives 0:16.
    EXPECT_EQ(station::SlotTimes(s, 17'000), "0:16");
    // 16 s since the identity, 40 % of the image out: 60 % of its 26.5 s on the line left.
    s.percent = 40;
    // 60 % of 26.5 s is 15.9 s, which is drawn as 0:16.
    EXPECT_EQ(station::SlotTimes(s, 17'000), "0:16 -0:16");
    s.percent = 100;
    EXPECT_EQ(station::SlotTimes(s, 17'000), "0:16 -0:00");
}

} // namespace
