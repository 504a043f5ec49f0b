// Slots: which texts are physical ports, their order, and the slots file.
#include <gtest/gtest.h>

#include "ui/console/station/slot_spec.h"

namespace {

using station::SlotSpec;

// A physical port is a bus number, a dash, then numbers joined by single dots. A trailing or
// doubled dot, a colon suffix, letters, an empty text and a device path are refused.
TEST(SlotSpec, PhysicalPortPathsAreBusDashPorts) {
    const struct {
        const char* text;
        bool physical;
    } cases[] = {
        {"1-1", true},
        {"1-1.3", true},
        {"3-2.4.1", true},
        {"12-10", true},
        {"1-", false},
        {"-1", false},
        {"1-1.", false},
        {"1-1..2", false},
        {"1-1:1.0", false},
        {"usb1", false},
        {"/dev/ttyUSB0", false},
        {"1-1.3a", false},
        {"", false},
        {"simulated:healthy", false},
    };
    for (const auto& c : cases) {
        // Each case prints its text when it fails.
        EXPECT_EQ(station::IsPhysicalPortPath(c.text), c.physical) << c.text;
    }
}

// Ports compare number by number, so 1-1.10 comes after 1-1.2 although plain text order would put
// it first. A path comes before its longer ones, and a text that is no physical port sorts after
// all of them.
TEST(SlotSpec, PhysicalPortsSortNumberByNumber) {
    std::vector<std::string> ports = {"1-1.10", "2-1", "1-1.2", "1-1", "1-1.2.1", "/dev/x"};
    std::sort(ports.begin(), ports.end(), station::PhysicalPortBefore);
    EXPECT_EQ(ports,
              (std::vector<std::string>{"1-1", "1-1.2", "1-1.2.1", "1-1.10", "2-1", "/dev/x"}));
}

TEST(SlotSpec, SimulatedPortsNameTheirScenario) {
    std::string scenario;
    // A scenario wrapped by SimulatedPort comes back out unchanged.
    EXPECT_TRUE(station::SimulatedScenario(station::SimulatedPort("no-echo"), &scenario));
    EXPECT_EQ(scenario, "no-echo");
    // A device path is no simulated port.
    EXPECT_FALSE(station::SimulatedScenario("/dev/ttyUSB0", &scenario));
}

TEST(SlotSpec, SlotsFileKeepsItsOrderAndSkipsCommentsAndBlanks) {
    std::vector<SlotSpec> slots;
    std::string why;
    ASSERT_TRUE(
        station::ParseSlotsText("# front panel, left to right\n"
                                "B2   1-1.4\n"
                                "\n"
                                "  A1\t/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0\n"
                                "C    /dev/pts/7   \n",
                                &slots, &why))
        << why;
    // Three slots from five lines: the comment and the blank line give none.
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].label, "B2");
    EXPECT_EQ(slots[0].port, "1-1.4");
    EXPECT_EQ(slots[0].line, 2);
    EXPECT_EQ(slots[1].label, "A1");
    EXPECT_EQ(slots[1].port, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0");
    EXPECT_EQ(slots[2].port, "/dev/pts/7");
}

// A mistake names the line where it was found: for a repeated label or port, that is the second
// use. A 13-character label exceeds the limit of 12, and a file with no slots names no line.
TEST(SlotSpec, SlotsFileMistakesNameTheLine) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"A 1-1.1\nB\n", "line 2: \"B\" has no port"},
        {"A 1-1.1 extra\n", "line 1: more than LABEL PORT (\"extra\")"},
        {"A 1-1.1\nA 1-1.2\n", "line 2: the label \"A\" is given twice"},
        {"A 1-1.1\nB 1-1.1\n", "line 2: the port 1-1.1 is given twice"},
        {"A /dev/pts/3\nB /dev/pts/3\n", "line 2: the port /dev/pts/3 is given twice"},
        {"ABCDEFGHIJKLM 1-1.1\n", "line 1: the label \"ABCDEFGHIJKLM\" is longer than 12"},
        {"# nothing\n\n", "no slots in it"},
    };
    for (const auto& c : cases) {
        std::vector<SlotSpec> slots;
        std::string why;
        EXPECT_FALSE(station::ParseSlotsText(c.text, &slots, &why)) << c.text;
        // why is matched as a substring, so more words around the expected ones still pass.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

} // namespace
