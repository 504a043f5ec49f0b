// The terminal program's option table: the station's, the machine interface's and the
// catalogue bundle's options read into their fields, and every combination that cannot
// mean anything refused with a reason that names both options, never silently dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/console/options.h"
#include "ui/console/outcome.h"

namespace {

// Holds ParseConsoleOptions's return value, its reason text and the options it filled.
struct Parsed {
    int result;
    std::string error;
    ConsoleOptions o;
};

// Puts "kestrel" in argv[0]; the other pointers point into `args`, which outlives the call.
Parsed Kestrel(const std::vector<std::string>& args) {
    std::vector<const char*> argv = {"kestrel"};
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    Parsed p;
    p.result = ParseConsoleOptions(static_cast<int>(argv.size()), argv.data(), &p.o, &p.error);
    return p;
}

std::string Line(const std::vector<std::string>& args) {
    std::string text = "kestrel";
    for (const std::string& a : args) {
        text += " " + a;
    }
    return text;
}

TEST(ConsoleOptionTable, RefusesWhatCannotGoTogetherNamingBoth) {
    struct Case {
        std::vector<std::string> args;
        // Each of these must appear somewhere in the reason. For example, two --port options
        // without --station must name --station.
        std::vector<std::string> mentions; // every one must be in the reason
    };
    const std::vector<Case> cases = {
        // One action at a time: the second was once dropped without a word.
        {{"--list-ports", "--list-firmware"}, {"--list-ports", "--list-firmware"}},
        {{"--version", "--help"}, {"--version", "--help"}},
        {{"--continuous", "--once"}, {"--continuous", "--once"}},
        {{"--identify", "--continuous"}, {"--identify", "--continuous"}},
        {{"--station", "--once"}, {"--station", "--once"}},
        {{"--summary", "a.jsonl", "--list-ports"}, {"--summary", "--list-ports"}},
        // A one-shot command takes no option of a run (--record was once ignored).
        {{"--record", "r.jsonl", "--list-ports"}, {"--list-ports", "--record"}},
        {{"--list-firmware", "--port", "/dev/ttyUSB0"}, {"--list-firmware", "--port"}},
        {{"--help", "--simulate"}, {"--help", "--simulate"}},
        {{"--list-ports", "--catalogue", "c.kcat"}, {"--list-ports", "--catalogue"}},
        {{"--summary", "a.jsonl", "--lot", "L1"}, {"--summary", "--lot"}},
        // Options of one mode in another.
        {{"--slots", "slots.txt"}, {"--slots", "--station"}},
        {{"--count", "5", "--continuous"}, {"--count", "--station"}},
        {{"--lot", "L1"}, {"--lot", "--station"}},
        {{"--operator", "ann"}, {"--operator", "--station"}},
        {{"--journal"}, {"--journal", "--station"}},
        {{"--port", "a", "--port", "b"}, {"--port", "--station"}},
        {{"--port", "a", "--port", "b", "--continuous"}, {"--port", "--station"}},
        {{"--station", "--slots", "4"}, {"--slots", "--simulate"}},
        {{"--continuous", "--timeout", "5"}, {"--timeout", "--once", "--identify"}},
        {{"--trust", "k.pub"}, {"--trust", "--catalogue"}},
        {{"--allow-older", "--once"}, {"--allow-older", "--catalogue"}},
        {{"--station", "--port", "a", "--simulate"}, {"--port", "--simulate"}},
        // Values: the limit is said; a wait of nothing ended a run at once as no-device.
        {{"--once", "--timeout", "9999999999999"}, {"--timeout", "0.25 to 4294967.295 seconds"}},
        {{"--once", "--timeout", "0"}, {"--timeout", "0.25", "leave --timeout out"}},
        {{"--identify", "--timeout", "0.1"}, {"--timeout", "0.25"}},
        {{"--stop-after", "4294967296"}, {"--stop-after", "0 to 4294967295 milliseconds"}},
        {{"--station", "--simulate", "--slots", "0"}, {"--slots", "1 to 64"}},
        {{"--station", "--count", "0"}, {"--count", "out of range"}},
        {{"--station", "--lot", "L\n2"}, {"--lot", "control character"}},
        {{"--station", "--operator", "a\x1b[2Jb"}, {"--operator", "control character"}},
        {{"--summary"}, {"--summary", "FILE"}},
        {{"--summary=a.jsonl"}, {"--summary"}},
        {{"records.jsonl"}, {"unexpected argument 'records.jsonl'"}},
        {{"--json=yes"}, {"--json takes no value"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Line(c.args));
        const Parsed p = Kestrel(c.args);
        // Every case here is refused with the same usage status, EXIT_USAGE from outcome.h.
        EXPECT_EQ(p.result, EXIT_USAGE);
        for (const std::string& m : c.mentions) {
            EXPECT_NE(p.error.find(m), std::string::npos) << m << " not in: " << p.error;
        }
    }
}

TEST(ConsoleOptionTable, ReadsTheStationMachineAndBundleOptions) {
    // Under --station, --port may repeat: `port` keeps the first one and `ports` keeps all of
    // them, in order.
    Parsed p = Kestrel({"--station", "--port", "/dev/ttyUSB0", "--port=/dev/ttyUSB1", "--slots",
                        "bench.slots", "--count", "8", "--lot", "L-2024-17", "--operator", "ann",
                        "--journal", "--record", "r.jsonl", "--json"});
    ASSERT_EQ(p.result, 0) << p.error;
    EXPECT_TRUE(p.o.station);
    EXPECT_EQ(p.o.port, "/dev/ttyUSB0");
    EXPECT_EQ(p.o.ports, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
    EXPECT_EQ(p.o.slotsFile, "bench.slots");
    // When --slots names a file, no simulated slot count is set.
    EXPECT_EQ(p.o.simulatedSlots, 0);
    EXPECT_EQ(p.o.count, 8);
    EXPECT_EQ(p.o.lot, "L-2024-17");
    EXPECT_EQ(p.o.operatorName, "ann");
    EXPECT_TRUE(p.o.journal);
    EXPECT_EQ(p.o.recordPath, "r.jsonl");
    EXPECT_TRUE(p.o.json);
    EXPECT_FALSE(p.o.once || p.o.identify || p.o.continuous);

    // With --simulate, a numeric --slots is a count of simulated slots, and no slots file is set.
    p = Kestrel({"--station", "--simulate=noisy", "--slots", "8", "--virtual-time"});
    ASSERT_EQ(p.result, 0) << p.error;
    EXPECT_EQ(p.o.simulatedSlots, 8);
    EXPECT_EQ(p.o.slotsFile, "");
    EXPECT_EQ(p.o.scenario, "noisy");
    // "./4" is not a plain number, so it is read as a file name; this is how a file named 4 is
    // given.
    p = Kestrel({"--station", "--slots", "./4"}); // a slots file whose name is a number
    ASSERT_EQ(p.result, 0) << p.error;
    EXPECT_EQ(p.o.slotsFile, "./4");

    p = Kestrel({"--summary", "mon.jsonl", "tue.jsonl", "--json"});
    ASSERT_EQ(p.result, 0) << p.error;
    EXPECT_EQ(p.o.summaryFiles, (std::vector<std::string>{"mon.jsonl", "tue.jsonl"}));
    EXPECT_TRUE(p.o.json);

    // Repeated --trust options collect in order, and a --timeout of 0.25 seconds is stored as 250
    // ms.
    p = Kestrel({"--once", "--catalogue", "fw.kcat", "--trust", "a.pub", "--trust=b.pub",
                 "--allow-older", "--timeout", "0.25"});
    ASSERT_EQ(p.result, 0) << p.error;
    EXPECT_EQ(p.o.cataloguePath, "fw.kcat");
    EXPECT_EQ(p.o.trustFiles, (std::vector<std::string>{"a.pub", "b.pub"}));
    EXPECT_TRUE(p.o.allowOlder);
    EXPECT_EQ(p.o.timeoutMs, 250);

    p = Kestrel({"--continuous", "--port", "/dev/pts/3", "--json"});
    ASSERT_EQ(p.result, 0) << p.error;
    EXPECT_TRUE(p.o.continuous);
    // A single --port still fills `ports`, with one entry.
    EXPECT_EQ(p.o.ports.size(), 1u);

    // The one-shot commands that name the catalogue take it, and every one takes --json.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--list-firmware", "--catalogue", "fw.kcat", "--json"},
          {"--version", "--catalogue=fw.kcat", "--trust", "k.pub"},
          {"--list-ports", "--json"}}) {
        SCOPED_TRACE(Line(args));
        // Kestrel is called a second time only to put the reason into the failure message.
        EXPECT_EQ(Kestrel(args).result, 0) << Kestrel(args).error;
    }
}

} // namespace
