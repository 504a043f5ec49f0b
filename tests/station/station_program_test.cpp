// kestrel --station with the program itself as each slot's child: four simulated slots on
// virtual time (one with unsupported devices, one whose adapter is pulled mid-programming,
// one whose child is killed), each slot's outcomes against the same child run alone, and
// the summary of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "tests/station/station_process.h"

namespace {

using stationtest::Json;
using stationtest::Process;
using stationtest::Scratch;

constexpr int64_t SLOT_TIME_MS = 300'000; // each child's own (virtual) time

// "updated 100": a device's outcome and its number1.
std::string Said(const Json& record) {
    const Json& id = record["identity"];
    return record["outcome"].get<std::string>() + " " +
           (id.is_object() ? id["number1"].dump() : "-");
}

// What one child of a scenario says alone in SLOT_TIME_MS of its virtual time.
std::vector<std::string> Alone(const std::string& scenario) {
    Process child({KESTREL, "--simulate=" + scenario, "--virtual-time", "--json", "--continuous",
                   "--stop-after=" + std::to_string(SLOT_TIME_MS)},
                  {}, "/dev/null");
    child.Wait(60);
    std::vector<std::string> said;
    for (const Json& e : child.Events()) {
        if (e.value("event", "") == "outcome") {
            said.push_back(Said(e["record"]));
        }
    }
    return said;
}

TEST(StationProgram, FourSimulatedSlotsOnVirtualTimeEachAsItsChildAloneButTheKilledOne) {
    Scratch scratch;
    scratch.Write("slots", "A simulated:healthy\n"
                           "B simulated:unsupported\n"
                           "C simulated:adapter-pulled\n"
                           "D simulated:healthy\n");
    Process station({KESTREL, "--station", "--simulate", "--slots", scratch.Path("slots"),
                     "--virtual-time", "--stop-after", std::to_string(SLOT_TIME_MS), "--json",
                     "--record", scratch.Path("records.jsonl"), "--lot", "L-1"},
                    {}, scratch.Path("stderr"));
    // D's child is killed in the middle of its run: the station is held still as soon as it
    // has started the child (before it has read from it), so that the child fills its pipe
    // (64 KiB of events, a few devices) and waits on it; then the child is killed and the
    // station goes on.
    const Json started = station.WaitFor([](const Json& e) {
        return e.value("event", "") == "slot" && e.value("slot", "") == "D" &&
               e["state"] == "starting";
    });
    ASSERT_FALSE(started.is_null());
    station.Signal(SIGSTOP);
    usleep(500'000);
    const pid_t killed = started["pid"].get<pid_t>();
    kill(killed, SIGKILL);
    station.Signal(SIGCONT);
    EXPECT_EQ(station.Wait(), 4); // unsupported devices failed

    std::map<std::string, std::vector<Json>> by;
    const std::vector<Json> records = scratch.Records("records.jsonl");
    std::set<std::string> updated;
    for (const Json& r : records) {
        by[r["slot"].get<std::string>()].push_back(r);
        // A repeat is a device updated before in this run, and only that.
        const std::string device =
            r["identity"].is_object()
                ? r["identity"]["number1"].dump() + ":" + r["identity"]["number2"].dump()
                : "";
        EXPECT_EQ(r["repeat"].get<bool>(), !device.empty() && updated.count(device) > 0)
            << r.dump();
        if (r["outcome"] == "updated") {
            updated.insert(device);
        }
        EXPECT_EQ(r["lot"], "L-1");
        EXPECT_TRUE(r["physical_port"].is_null());
    }
    const auto said = [&](const std::string& slot, std::size_t from = 0) {
        std::vector<std::string> s;
        for (std::size_t i = from; i < by[slot].size(); ++i) {
            s.push_back(Said(by[slot][i]));
        }
        return s;
    };
    // The slots left alone say what their child says alone.
    const std::vector<std::string> healthy = Alone("healthy");
    ASSERT_GE(healthy.size(), 3u);
    EXPECT_EQ(said("A"), healthy);
    EXPECT_EQ(said("B"), Alone("unsupported"));
    EXPECT_EQ(said("C"), Alone("adapter-pulled"));
    ASSERT_FALSE(said("C").empty());
    EXPECT_NE(said("C")[0].rfind("updated", 0), 0u) << "the pulled adapter's device did not fail";

    // D: every device its first child began has one record; the one under way at the kill
    // says so (interrupted, 128 + SIGKILL); then the new child runs its bench again.
    const std::vector<Json> events = station.Events();
    std::size_t begun = 0;
    bool restarted = false;
    for (const Json& e : events) {
        if (e.value("slot", "") != "D") {
            continue;
        }
        if (e.value("event", "") == "start" && e["pid"].get<pid_t>() != killed) {
            break; // the new child's events
        }
        if (e.value("event", "") == "device" && e["pass"] == "main") {
            ++begun;
        }
        restarted =
            restarted || (e.value("event", "") == "slot" && e["state"] == "restarting" &&
                          e["why"].get<std::string>().find("signal 9") != std::string::npos);
    }
    EXPECT_TRUE(restarted);
    ASSERT_GE(begun, 1u);
    ASSERT_GE(by["D"].size(), begun);
    for (std::size_t i = 0; i + 1 < begun; ++i) {
        EXPECT_EQ(Said(by["D"][i]), healthy[i]);
    }
    const Json& cut = by["D"][begun - 1];
    if (cut["outcome"] == "interrupted") {
        EXPECT_EQ(cut["exit_code"], 128 + SIGKILL);
    } else {
        // The station had read from the child before it was held, and the pipe filled
        // between two devices: the last one begun had its outcome.
        EXPECT_EQ(Said(cut), healthy[begun - 1]);
    }
    EXPECT_EQ(said("D", begun), healthy);

    stationtest::SaveLines(station.Lines(), scratch.Path("events.jsonl"));
    stationtest::ExpectValidEvents(scratch.Path("events.jsonl"));
    EXPECT_TRUE(stationtest::StillAlive(stationtest::ChildPids(events)).empty());

    // The summary reads the same records back.
    Process summary({KESTREL, "--summary", scratch.Path("records.jsonl")}, {}, "/dev/null");
    EXPECT_EQ(summary.Wait(), 0);
    int passed = 0;
    for (const Json& r : records) {
        passed += r["outcome"] == "updated" || r["outcome"] == "up-to-date" ? 1 : 0;
    }
    std::string text;
    for (const std::string& l : summary.Lines()) {
        text += l + "\n";
    }
    const std::string devices = "Devices: " + std::to_string(records.size()) + "  passed " +
                                std::to_string(passed) + "  failed " +
                                std::to_string(records.size() - static_cast<std::size_t>(passed));
    EXPECT_NE(text.find(devices), std::string::npos) << devices << "\n" << text;
}

} // namespace

// A record file that takes no more lines (here the file size limit, as a full disk would)
// stops the station: it tells each lost record, starts no new device, lets the devices under
// way finish and ends with the program's code for a lost record.
TEST(StationProgram, ALostRecordStopsTheStationWithItsOwnCode) {
    Scratch scratch;
    // The limit of 1 KiB lets the first record (about 700 bytes) through and cuts the
    // second; the signal of a file grown past it is ignored, so the write fails instead.
    Process station({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", KESTREL,
                     "--station", "--simulate", "--slots", "2", "--virtual-time", "--stop-after",
                     std::to_string(SLOT_TIME_MS), "--json", "--record",
                     scratch.Path("records.jsonl")},
                    {}, scratch.Path("stderr"));
    EXPECT_EQ(station.Wait(), 5);
    const std::vector<Json> events = station.Events();
    int outcomes = 0;
    int lost = 0;
    for (const Json& e : events) {
        outcomes += e.value("event", "") == "outcome" ? 1 : 0;
        lost += e.value("event", "") == "note" &&
                        e["text"].get<std::string>().find("could not write the record") == 0
                    ? 1
                    : 0;
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "end");
    EXPECT_EQ(events.back()["reason"], "record-failed");
    // The second outcome's record was lost; each slot finishes at most the device it had
    // under way then. Alone, each slot's child has more than twice that many in its time.
    EXPECT_GE(lost, 1);
    EXPECT_EQ(lost, outcomes - 1);
    EXPECT_LE(outcomes, 4);
    EXPECT_GT(Alone("healthy").size(), 2u);
    // The file holds the first record whole and nothing of the one that did not fit.
    std::ifstream in(scratch.Path("records.jsonl"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << text;
}
