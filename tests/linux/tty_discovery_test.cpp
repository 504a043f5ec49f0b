// Finding the adapter by its USB product string in a fake sysfs tree, and opening it by
// description as the link layer does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/linux/tty_fixtures.h"

namespace {

using ttytest::Pty;
using ttytest::TempTree;

// The product string written into the fake sysfs trees, searched for by discovery, and passed as
// the description to OpenEx.
constexpr const char* FT232R = "FT232R USB UART";

// One adapter to build into a tree: its tty name, its USB device path under the root, its product
// string, and a depth handed to AddAdapter; only the case named "product two levels further up"
// uses 3 rather than 1.
struct AdapterSpec {
    const char* tty;
    const char* usbPath;
    const char* product;
    int depth;
};

// One table row; expectFirst is nullptr where no name is checked, only the count.
struct DiscoveryCase {
    const char* name;
    std::vector<AdapterSpec> adapters;
    bool withConsoleTty; // a ttyS0 without a USB device behind it
    uint32_t expectCount;
    const char* expectFirst;
};

// The names come back in a flat 4 by 32 byte array, zeroed first, so unfilled slots read as empty
// strings; the loop stops at 4 even if the count reports more, keeping reads inside the array.
std::vector<std::string> Discover(uint32_t* count) {
    char names[4][32] = {};
    *count = FindTtysByProduct(FT232R, &names[0][0], 4, sizeof names[0]);
    std::vector<std::string> result;
    for (uint32_t i = 0; i < *count && i < 4; ++i) {
        result.emplace_back(names[i]);
    }
    return result;
}

class TtyDiscovery : public ::testing::Test {
  protected:
    // Each test points discovery at a temporary tree, so the real roots are put back afterwards
    // for whatever test runs next.
    void TearDown() override { SetTtyRoots("/sys", "/dev"); }
};

// The two-adapter row lists ttyUSB10, a CP2102 on ttyUSB1, and ttyUSB2: only the two FT232R ports
// count, and ttyUSB2 must come first, so the order is by tty number, not by listing or by string
// order.
TEST_F(TtyDiscovery, FindsAdaptersByProductStringInStableOrder) {
    const std::vector<DiscoveryCase> cases = {
        {"found", {{"ttyUSB0", "devices/pci0/usb1/1-2", FT232R, 1}}, true, 1, "ttyUSB0"},
        {"not found", {}, true, 0, nullptr},
        {"product string different",
         {{"ttyUSB0", "devices/pci0/usb1/1-2", "FT230X Basic UART", 1}},
         false,
         0,
         nullptr},
        {"two adapters, numeric order not listing order",
         {{"ttyUSB10", "devices/pci0/usb1/1-3", FT232R, 1},
          {"ttyUSB1", "devices/pci0/usb1/1-1", "CP2102 USB to UART Bridge Controller", 1},
          {"ttyUSB2", "devices/pci0/usb2/2-1", FT232R, 1}},
         false,
         2,
         "ttyUSB2"},
        {"product two levels further up",
         {{"ttyUSB3", "devices/pci0/usb1/1-4", FT232R, 3}},
         false,
         1,
         "ttyUSB3"},
    };
    // Every row builds its own tree, so one row's adapters never leak into the next.
    for (const DiscoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        // class/tty exists even with no adapters, so the empty row searches an empty directory,
        // not a missing one.
        ttytest::fs::create_directories(tree.Path("class/tty"));
        for (const AdapterSpec& a : c.adapters) {
            tree.AddAdapter(a.tty, a.usbPath, a.product, a.depth);
        }
        if (c.withConsoleTty) {
            // A console tty with device numbers but no USB device behind it, which must not be
            // counted.
            tree.Write("devices/platform/serial8250/tty/ttyS0/dev", "4:64\n");
            tree.Link("class/tty/ttyS0", tree.Path("devices/platform/serial8250/tty/ttyS0"));
        }
        SetTtyRoots(tree.Root().c_str(), nullptr);
        uint32_t count = 0;
        const std::vector<std::string> names = Discover(&count);
        EXPECT_EQ(count, c.expectCount);
        if (c.expectFirst != nullptr) {
            ASSERT_FALSE(names.empty());
            EXPECT_EQ(names[0], c.expectFirst);
        }
    }
}

// The tty's device link leads to a platform port with no product file, while the directory holding
// the sysfs root has one with the FT232R string; a count of 0 shows the upward walk ended at the
// root instead of reaching that file.
TEST_F(TtyDiscovery, WalkStopsAtTheSysfsRoot) {
    // A product file above the sysfs root must not be taken for the adapter's.
    TempTree outer;
    outer.Write("product", std::string(FT232R) + "\n");
    const std::string root = outer.Path("sys");
    ttytest::fs::create_directories(root + "/devices/platform/port/ttyUSB0/tty/ttyUSB0");
    ttytest::fs::create_directories(root + "/class/tty");
    ttytest::fs::create_symlink(root + "/devices/platform/port/ttyUSB0/tty/ttyUSB0",
                                root + "/class/tty/ttyUSB0");
    ttytest::fs::create_symlink(root + "/devices/platform/port/ttyUSB0",
                                root + "/devices/platform/port/ttyUSB0/tty/ttyUSB0/device");
    SetTtyRoots(root.c_str(), nullptr);
    uint32_t count = 0;
    Discover(&count);
    EXPECT_EQ(count, 0u);
}

TEST_F(TtyDiscovery, OpenByDescriptionUsesTheFirstMatchAndReportsItsIdentity) {
    TempTree tree;
    // Both adapters match, and ttyUSB4 sorts before ttyUSB7 by number, so it is the first match
    // and the only one given a device node.
    tree.AddAdapter("ttyUSB7", "devices/pci0/usb1/1-7", FT232R);
    tree.AddAdapter("ttyUSB4", "devices/pci0/usb1/1-4", FT232R);
    // The device nodes: ttyUSB4 is a pty standing in for the adapter, with its device
    // numbers registered in sysfs as the kernel does for a real tty.
    Pty pty;
    ttytest::fs::create_directories(tree.Path("devnodes"));
    tree.Link("devnodes/ttyUSB4", pty.Slave());
    struct stat st {};
    ASSERT_EQ(stat(pty.Slave().c_str(), &st), 0);
    // Mirrors the kernel's dev/char/major:minor link to the tty's sysfs directory, built from the
    // pty's real device numbers so the opened node can be traced back to ttyUSB4.
    const std::string devChar =
        "dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    tree.Link(devChar, tree.Path("devices/pci0/usb1/1-4/1-4:1.0/ttyUSB4/tty/ttyUSB4"));
    SetTtyRoots(tree.Root().c_str(), tree.Path("devnodes").c_str());

    const AdapterDriver* driver = TtyAdapterDriver();
    uint32_t count = 0;
    EXPECT_EQ(driver->CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 2u);
    FT_HANDLE handle = nullptr;
    char description[] = "FT232R USB UART";
    ASSERT_EQ(driver->OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    ASSERT_NE(handle, nullptr);
    uint32_t type = 0;
    uint32_t id = 0;
    char serial[FT_INFO_TEXT_BYTES] = {};
    char desc[FT_INFO_TEXT_BYTES] = {};
    EXPECT_EQ(driver->GetDeviceInfo(handle, &type, &id, serial, desc, nullptr), FT_OK);
    EXPECT_EQ(type, TTY_DEVICE_TYPE_232R);
    EXPECT_EQ(id, 0x04036001u);
    // The serial is expected as "A" followed by the tty name, and the description as the product
    // string.
    EXPECT_STREQ(serial, "AttyUSB4");
    EXPECT_STREQ(desc, FT232R);
    EXPECT_EQ(driver->Close(handle), FT_OK);
}

TEST_F(TtyDiscovery, OpenWithoutAdapterFailsAsNotFound) {
    TempTree tree;
    tree.AddAdapter("ttyUSB0", "devices/pci0/usb1/1-2", "USB-Serial Controller");
    // The device-node directory is never created here; the only adapter has a different product
    // string anyway.
    SetTtyRoots(tree.Root().c_str(), tree.Path("devnodes").c_str());
    const AdapterDriver* driver = TtyAdapterDriver();
    // The handle starts non-null so the check below proves a failed open clears it.
    FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(1);
    char description[] = "FT232R USB UART";
    EXPECT_EQ(driver->OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
}

// Expected listing: ttyS0 (a platform device), ttyUSB2 and ttyUSB10, in that order; tty1 has no
// device link and is dropped, giving a count of 3.
TEST_F(TtyDiscovery, ListsEveryPortWithADeviceAndWhatStandsBehindIt) {
    TempTree tree;
    tree.AddAdapter("ttyUSB10", "devices/pci0/usb1/1-3", FT232R);
    tree.AddAdapter("ttyUSB2", "devices/pci0/usb1/1-1", "CP2102 USB to UART Bridge Controller");
    tree.Write("devices/pci0/usb1/1-1/manufacturer", "Silicon Labs\n");
    // The driver is reported as the last component of this link, cp210x; the link is made before
    // its target directory, which a symlink allows.
    tree.Link("devices/pci0/usb1/1-1/1-1:1.0/ttyUSB2/driver", tree.Path("bus/usb-serial/cp210x"));
    ttytest::fs::create_directories(tree.Path("bus/usb-serial/cp210x"));
    ttytest::fs::create_directories(tree.Path("devices/platform/serial8250/tty/ttyS0"));
    tree.Link("devices/platform/serial8250/tty/ttyS0/device",
              tree.Path("devices/platform/serial8250"));
    tree.Link("class/tty/ttyS0", tree.Path("devices/platform/serial8250/tty/ttyS0"));
    ttytest::fs::create_directories(tree.Path("devices/virtual/tty/tty1"));
    tree.Link("class/tty/tty1", tree.Path("devices/virtual/tty/tty1")); // no device: left out
    // The node root need not exist: ports[0].node is checked only as that root joined with the tty
    // name.
    SetTtyRoots(tree.Root().c_str(), "/devroot");

    TtyPortInfo ports[8] = {};
    ASSERT_EQ(ListTtyPorts(ports, 8), 3u);
    EXPECT_STREQ(ports[0].name, "ttyS0");
    EXPECT_FALSE(ports[0].usb);
    EXPECT_STREQ(ports[0].node, "/devroot/ttyS0");
    EXPECT_STREQ(ports[1].name, "ttyUSB2");
    EXPECT_TRUE(ports[1].usb);
    EXPECT_STREQ(ports[1].product, "CP2102 USB to UART Bridge Controller");
    EXPECT_STREQ(ports[1].manufacturer, "Silicon Labs");
    EXPECT_STREQ(ports[1].driver, "cp210x");
    EXPECT_STREQ(ports[1].serial, "AttyUSB2");
    EXPECT_EQ(ports[1].usbId, 0x04036001u);
    EXPECT_STREQ(ports[2].name, "ttyUSB10");
    EXPECT_STREQ(ports[2].product, FT232R);
    // ttyUSB10 has no driver link, so its driver field is empty.
    EXPECT_STREQ(ports[2].driver, "");
    // Fewer slots than ports: the first ones are filled, the count is still all of them.
    TtyPortInfo one[1] = {};
    // With one slot only ttyS0 is filled, yet the return is still the full count.
    EXPECT_EQ(ListTtyPorts(one, 1), 3u);
    EXPECT_STREQ(one[0].name, "ttyS0");
}

} // namespace

namespace {

// The look-ups beside the enumeration that the diagnostics use: the stable links that lead
// to a node, the program that holds its lock, its group.
TEST_F(TtyDiscovery, StableLinksLockHolderAndGroupOfANode) {
    TempTree tree;
    Pty pty;
    // Only the device-node root is set, so serial/by-id is searched inside this tree.
    SetTtyRoots(nullptr, tree.Root().c_str());
    tree.Link("serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0", pty.Slave());
    // A stable link to another node must be left out, so exactly one link is found for the pty.
    tree.Link("serial/by-id/usb-other", "/dev/null");
    char links[4][TTY_PATH_BYTES];
    ASSERT_EQ(FindStableLinks(pty.Slave().c_str(), links, 4), 1u);
    EXPECT_EQ(std::string(links[0]),
              tree.Path("serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0"));
    EXPECT_EQ(FindStableLinks("/nonexistent/tty", links, 4), 0u);

    // This process's own lock is not another program's; a child's is, with its name.
    long pid = 0;
    char command[64] = "";
    // O_NONBLOCK keeps the open from waiting on the pty, and O_NOCTTY stops it becoming the
    // controlling terminal.
    const int fd = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    // A lock held by this very process is not reported as another program's.
    EXPECT_FALSE(FindLockHolder(pty.Slave().c_str(), &pid, command, sizeof command));
    flock(fd, LOCK_UN);
    // The child writes one byte only after taking its lock, so the parent never looks for the
    // holder before the lock exists.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int held = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        flock(held, LOCK_EX | LOCK_NB);
        write(ready[1], "x", 1);
        // The child stays alive holding the lock until it is killed below.
        pause();
        _exit(0);
    }
    char x = 0;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    EXPECT_TRUE(FindLockHolder(pty.Slave().c_str(), &pid, command, sizeof command));
    EXPECT_EQ(pid, static_cast<long>(child));
    EXPECT_NE(command[0], '\0');
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    close(fd);

    char group[TTY_NAME_BYTES] = "";
    // The pty slave has a group, so a non-empty name is expected; a missing node gives false.
    EXPECT_TRUE(ReadNodeGroup(pty.Slave().c_str(), group, sizeof group));
    EXPECT_NE(group[0], '\0');
    EXPECT_FALSE(ReadNodeGroup("/nonexistent/tty", group, sizeof group));
}

} // namespace
