// The supervisor end to end, with a stand-in child whose devices take a time the test sets:
// slots that run side by side into one record file, a child killed mid-device, both ways of
// stopping, the lot, a station killed outright, start-up errors, and the summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/station/station_process.h"

namespace {

using stationtest::Json;
using stationtest::Process;
using stationtest::Scratch;

// Prepends the station program and its --child option naming the child program, so each test lists
// only its own options.
std::vector<std::string> Runner(std::vector<std::string> args) {
    args.insert(args.begin(), {STATION_RUNNER, "--child", FAKE_CHILD});
    return args;
}

// Keeps, in order, the events whose "event" equals name; with slot empty every slot matches,
// otherwise only events whose "slot" equals it.
std::vector<Json> Of(const std::vector<Json>& events, const std::string& name,
                     const std::string& slot = "") {
    std::vector<Json> found;
    for (const Json& e : events) {
        if (e.value("event", "") == name && (slot.empty() || e.value("slot", "") == slot)) {
            found.push_back(e);
        }
    }
    return found;
}

// Groups records by slot label as "outcome number1" strings, such as "updated 100", in the order
// they were written; the std::map keeps the labels sorted.
std::map<std::string, std::vector<std::string>> OutcomesBySlot(const std::vector<Json>& records) {
    std::map<std::string, std::vector<std::string>> by;
    for (const Json& r : records) {
        by[r["slot"].get<std::string>()].push_back(r["outcome"].get<std::string>() + " " +
                                                   r["identity"]["number1"].dump());
    }
    return by;
}

TEST(Supervisor, SlotsRunSideBySideIntoOneRecordFileAndEveryEventValidates) {
    Scratch scratch;
    // Three labelled bays read from a file whose # line is a comment; B's simulated port gives
    // unsupported devices, A's and C's healthy ones.
    scratch.Write("slots", "# the fixture's bays\nA simulated:healthy\nB simulated:unsupported\n"
                           "C simulated:healthy\n");
    Process station(
        Runner({"--simulate", "--slots", scratch.Path("slots"), "--stop-after", "2500", "--json",
                "--record", scratch.Path("records.jsonl"), "--lot", "L-7", "--operator", "ana"}),
        {"FAKE_CHILD_PROGRAM_MS=300"}, scratch.Path("stderr"));
    EXPECT_EQ(station.Wait(), 4); // a device failed (unsupported)
    const std::vector<Json> events = station.Events();
    ASSERT_FALSE(events.empty());
    // The first event describes the station with one entry per slot; the last one carries the exit
    // code and the reason the station ended.
    EXPECT_EQ(events.front()["event"], "station");
    EXPECT_EQ(events.front()["slots"].size(), 3u);
    EXPECT_EQ(events.back()["event"], "end");
    EXPECT_EQ(events.back()["code"], 4);
    EXPECT_EQ(events.back()["reason"], "every slot has ended");

    const std::vector<Json> records = scratch.Records("records.jsonl");
    const auto by = OutcomesBySlot(records);
    // A and C each go through devices 100, 101 and 102 in order, while both of B's devices end
    // unsupported.
    EXPECT_EQ(by.at("A"), (std::vector<std::string>{"updated 100", "updated 101", "updated 102"}));
    EXPECT_EQ(by.at("B"), (std::vector<std::string>{"unsupported 100", "unsupported 101"}));
    EXPECT_EQ(by.at("C"), (std::vector<std::string>{"updated 100", "updated 101", "updated 102"}));
    int repeats = 0;
    for (const Json& r : records) {
        EXPECT_EQ(r["lot"], "L-7");
        EXPECT_EQ(r["operator"], "ana");
        // The ports are simulated, so no record has a physical port.
        EXPECT_TRUE(r["physical_port"].is_null());
        repeats += r["repeat"].get<bool>() ? 1 : 0;
    }
    // A and C hold the same three devices: whichever updates one second repeats it.
    EXPECT_EQ(repeats, 3);
    // Each child's events come with their slot; the outcomes are the records' lines.
    EXPECT_EQ(Of(events, "outcome", "B").size(), 2u);
    const std::vector<Json> totals = Of(events, "totals");
    ASSERT_FALSE(totals.empty());
    // The last totals event sums every slot: three updates each for A and C, and B's two
    // unsupported failures.
    EXPECT_EQ(totals.back()["updated"], 6);
    EXPECT_EQ(totals.back()["failed_by"]["unsupported"], 2);
    stationtest::SaveLines(station.Lines(), scratch.Path("events.jsonl"));
    // Every event line the station printed must validate.
    stationtest::ExpectValidEvents(scratch.Path("events.jsonl"));

    // The same table read back from the record file.
    Process summary({STATION_RUNNER, "--summary", scratch.Path("records.jsonl")});
    EXPECT_EQ(summary.Wait(), 0);
    std::string text;
    for (const std::string& l : summary.Lines()) {
        text += l + "\n";
    }
    EXPECT_NE(text.find("Devices: 8  passed 6  failed 2  yield 75.0 %"), std::string::npos) << text;
    EXPECT_NE(text.find("Repeats: 3 flagged by the station, 3 devices updated more than once"),
              std::string::npos)
        << text;
}

TEST(Supervisor, AChildKilledMidDeviceIsRecordedRestartedAndTheOtherSlotGoesOn) {
    Scratch scratch;
    Process station(Runner({"--simulate=healthy", "--slots", "2", "--json", "--record",
                            scratch.Path("records.jsonl")}),
                    {"FAKE_CHILD_PROGRAM_MS=1500"}, scratch.Path("stderr"));
    // Waits until slot 2's child has reported at least 20 % progress, so the kill lands in the
    // middle of a device.
    const Json progress = station.WaitFor([](const Json& e) {
        return e.value("event", "") == "progress" && e.value("slot", "") == "2" &&
               e.value("percent", 0) >= 20;
    });
    ASSERT_FALSE(progress.is_null());
    const std::vector<Json> starts = Of(station.Events(), "start", "2");
    ASSERT_EQ(starts.size(), 1u);
    // The pid in slot 2's one start event is the child to kill.
    const pid_t killed = starts[0]["pid"].get<pid_t>();
    kill(killed, SIGKILL);
    const Json restarted = station.WaitFor([](const Json& e) {
        return e.value("event", "") == "start" && e.value("slot", "") == "2";
    });
    ASSERT_FALSE(restarted.is_null());
    // The restart is a new process, so its pid differs from the killed one.
    EXPECT_NE(restarted["pid"].get<pid_t>(), killed);
    // Slot 1 keeps on while slot 2 restarts: let both finish a device, then stop.
    station.WaitFor([](const Json& e) {
        return e.value("event", "") == "outcome" && e.value("slot", "") == "2";
    });
    // The stop comes only after the restarted child has finished a device, so slot 2 has both its
    // interrupted record and an update.
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(), 4); // the killed child's device counts as failed

    const std::vector<Json> events = station.Events();
    const std::vector<Json> slot2 = Of(events, "slot", "2");
    // The slot event for the restart gives the killing signal in its reason: "signal 9" for
    // SIGKILL.
    const bool sawRestarting = std::any_of(slot2.begin(), slot2.end(), [](const Json& e) {
        return e["state"] == "restarting" &&
               e["why"].get<std::string>().find("signal 9") != std::string::npos;
    });
    EXPECT_TRUE(sawRestarting);
    const auto by = OutcomesBySlot(scratch.Records("records.jsonl"));
    ASSERT_FALSE(by.at("2").empty());
    EXPECT_EQ(by.at("2")[0], "interrupted 100");
    // The restarted child begins its bench again with the device that was cut short.
    EXPECT_EQ(by.at("2")[1], "updated 100");
    // Slot 1 was never touched, so every record it wrote is an update.
    for (const std::string& o : by.at("1")) {
        EXPECT_EQ(o.rfind("updated", 0), 0u) << o;
    }
    const Json interrupted = scratch.Records("records.jsonl")[0]["outcome"] == "interrupted"
                                 ? scratch.Records("records.jsonl")[0]
                                 : scratch.Records("records.jsonl")[1];
    // 137 is 128 + 9, the killed child's death by SIGKILL written the way a shell reports it.
    EXPECT_EQ(interrupted["exit_code"], 137);
    EXPECT_EQ(interrupted["entry"]["name"], "DVA1_EN");
    stationtest::SaveLines(station.Lines(), scratch.Path("events.jsonl"));
    stationtest::ExpectValidEvents(scratch.Path("events.jsonl"));
    // No child named in any start event may still be running after the station has ended.
    EXPECT_TRUE(stationtest::StillAlive(stationtest::ChildPids(events)).empty());
}

TEST(Supervisor, AFirstStopFinishesTheDevicesUnderWayASecondEndsAtOnce) {
    // One SIGINT lets the devices under way finish as updated and ends with 0; a second ends at
    // once with 128 + SIGINT and marks them interrupted.
    const struct {
        int stops;
        int code;
        const char* outcome; // of the devices under way at the stop
    } cases[] = {{1, 0, "updated"}, {2, 128 + SIGINT, "interrupted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stops);
        Scratch scratch;
        Process station(Runner({"--simulate=healthy", "--slots", "3", "--json", "--record",
                                scratch.Path("records.jsonl")}),
                        {"FAKE_CHILD_PROGRAM_MS=1500"}, scratch.Path("stderr"));
        int programming = 0;
        // Counts image events across all slots; at three, each of the three slots has reached its
        // image when the stops are sent.
        station.WaitFor([&](const Json& e) {
            programming += e.value("event", "") == "image" ? 1 : 0;
            return programming == 3;
        });
        for (int i = 0; i < c.stops; ++i) {
            station.Signal(SIGINT);
            usleep(50'000);
        }
        EXPECT_EQ(station.Wait(30), c.code);
        const std::vector<Json> records = scratch.Records("records.jsonl");
        // Whichever stop is used, each of the three devices under way leaves exactly one record.
        ASSERT_EQ(records.size(), 3u);
        for (const Json& r : records) {
            EXPECT_EQ(r["outcome"], c.outcome);
        }
        const std::vector<Json> events = station.Events();
        const bool finishing = std::any_of(events.begin(), events.end(), [](const Json& e) {
            return e.value("event", "") == "slot" && e["state"] == "finishing";
        });
        EXPECT_TRUE(finishing); // from the first stop on
        // No slot started another device after the first stop.
        EXPECT_EQ(Of(events, "device").size(), 3u);
        EXPECT_TRUE(stationtest::StillAlive(stationtest::ChildPids(events)).empty());
        stationtest::SaveLines(station.Lines(), scratch.Path("events.jsonl"));
        stationtest::ExpectValidEvents(scratch.Path("events.jsonl"));
    }
}

TEST(Supervisor, TheLotStopsTheStationOnceItsDevicesHavePassed) {
    Scratch scratch;
    // Two slots in step and a lot of three: after two devices one slot is held back, so the
    // third is the last.
    Process station(Runner({"--simulate=healthy", "--slots", "2", "--count", "3", "--json",
                            "--record", scratch.Path("records.jsonl")}),
                    {"FAKE_CHILD_PROGRAM_MS=300"}, scratch.Path("stderr"));
    // With three of three devices passed, the station ends on its own with code 0, without any
    // stop being sent.
    EXPECT_EQ(station.Wait(), 0);
    const std::vector<Json> records = scratch.Records("records.jsonl");
    EXPECT_EQ(records.size(), 3u);
    for (const Json& r : records) {
        EXPECT_EQ(r["outcome"], "updated");
    }
    const std::vector<Json> events = station.Events();
    EXPECT_EQ(events.back()["reason"], "the lot of 3 is complete");
    const std::vector<Json> totals = Of(events, "totals");
    // The totals report both the lot's size and how much of it is done.
    EXPECT_EQ(totals.back()["lot_done"], 3);
    EXPECT_EQ(totals.back()["lot_count"], 3);
}

TEST(Supervisor, NoChildOutlivesAStationKilledOutright) {
    // The station's stderr is thrown away; the event stream alone gives the children's pids.
    Process station(Runner({"--simulate=healthy", "--slots", "3", "--json"}),
                    {"FAKE_CHILD_PROGRAM_MS=1500"}, "/dev/null");
    int started = 0;
    station.WaitFor([&](const Json& e) {
        started += e.value("event", "") == "start" ? 1 : 0;
        return started == 3;
    });
    // The three start events give the three child pids before the station is killed.
    const std::vector<pid_t> children = stationtest::ChildPids(station.Events());
    ASSERT_EQ(children.size(), 3u);
    station.Signal(SIGKILL);
    // SIGKILL gives the station no chance to clean up, yet every child must still be gone; 137 is
    // 128 + 9.
    EXPECT_EQ(station.Wait(10), 128 + SIGKILL);
    EXPECT_TRUE(stationtest::StillAlive(children).empty());
}

TEST(Supervisor, WhatCannotStartEndsWithCodeOneAndSaysWhy) {
    Scratch scratch;
    scratch.Write("bad-slots", "A 1-1.1\nA 1-1.2\n");
    // An empty plain file exists but is no serial port.
    scratch.Write("plain-file", "");
    const struct {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{"--slots", scratch.Path("bad-slots")}, "line 2: the label \"A\" is given twice"},
        {{"--slots", scratch.Path("missing")}, "cannot read the slots file"},
        {{"--port", scratch.Path("plain-file")}, "is no serial port"},
        {{"--simulate", "--record", scratch.Path("no/such/folder/r.jsonl")},
         "cannot write the record file"},
        {{"--port", "simulated:healthy"}, "a simulated port needs --simulate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Process station(Runner(c.args), {}, scratch.Path("stderr"));
        // Each bad start-up exits with 1, and its stderr must contain that case's reason.
        EXPECT_EQ(station.Wait(10), 1);
        std::ifstream err(scratch.Path("stderr"));
        const std::string text((std::istreambuf_iterator<char>(err)), {});
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
    }
}

} // namespace
