// kestrel --station on the real clock: four slots of kestrel-vdev, each on its pty, with a
// lot of eight devices.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "tests/station/station_process.h"

namespace {

using stationtest::Json;
using stationtest::Process;
using stationtest::Scratch;

TEST(StationProgram, FourSlotsOfTheVirtualDeviceUpdateALotOfEightOnTheRealClock) {
    Scratch scratch;
    std::vector<std::unique_ptr<Process>> devices;
    std::vector<std::string> argv = {KESTREL, "--station"};
    for (int i = 0; i < 4; ++i) {
        devices.push_back(std::make_unique<Process>(
            std::vector<std::string>{KESTREL_VDEV, "--scenario", "healthy"},
            std::vector<std::string>{}, "/dev/null"));
        std::string pty;
        ASSERT_TRUE(devices.back()->ReadLine(&pty, 10));
        argv.insert(argv.end(), {"--port", pty});
    }
    argv.insert(argv.end(), {"--count", "8", "--record", scratch.Path("records.jsonl")});
    Process station(argv, {}, scratch.Path("stderr"));
    EXPECT_EQ(station.Wait(240), 0);
    const std::vector<Json> records = scratch.Records("records.jsonl");
    EXPECT_EQ(records.size(), 8u);
    std::map<std::string, int> perSlot;
    for (const Json& r : records) {
        EXPECT_EQ(r["outcome"], "updated") << r.dump();
        ++perSlot[r["slot"].get<std::string>()];
    }
    EXPECT_EQ(perSlot.size(), 4u);
    // Not on a terminal: a line per slot event, the last of them the station's end.
    bool ended = false;
    for (const std::string& line : station.Lines()) {
        ended = ended ||
                line.find("ended: the lot of 8 is complete (exit code 0)") != std::string::npos;
    }
    EXPECT_TRUE(ended);
    for (auto& d : devices) {
        d->Signal(SIGTERM);
    }
}

} // namespace
