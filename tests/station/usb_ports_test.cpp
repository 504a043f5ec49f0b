// USB serial ttys in a fake sysfs tree: each with its physical port, product and serial,
// ordered by port; a link or device path tied to its port.
#include <gtest/gtest.h>

#include "tests/linux/tty_fixtures.h"
#include "ui/console/station/usb_ports.h"

namespace {

using ttytest::TempTree;

// Three adapters sit under two USB buses; the tty names do not follow port order, so the order
// must come from the physical ports.
TEST(UsbPorts, ScanFindsEachUsbTtyWithItsPhysicalPortInPortOrder) {
    TempTree tree;
    tree.AddAdapter("ttyUSB0", "devices/pci0/usb1/1-1/1-1.10", "FT232R USB UART");
    tree.AddAdapter("ttyUSB3", "devices/pci0/usb1/1-1/1-1.2", "FT232R USB UART");
    tree.AddAdapter("ttyUSB1", "devices/pci0/usb2/2-1", "CP2102 USB to UART Bridge Controller");
    // A serial port on the main board: no USB device above it.
    tree.Write("devices/platform/serial8250/tty/ttyS0/uevent", "");
    tree.Link("class/tty/ttyS0", tree.Path("devices/platform/serial8250/tty/ttyS0"));
    tree.Link("devices/platform/serial8250/tty/ttyS0/device",
              tree.Path("devices/platform/serial8250"));

    // The scan looks under the tree's root, and device paths are built under its dev folder.
    const station::UsbRoots roots{tree.Root(), tree.Path("dev")};
    const std::vector<station::UsbTty> found = station::ScanUsbTtys(roots);
    ASSERT_EQ(found.size(), 3u);
    // Ports compare by number, not as text: 1-1.2 comes before 1-1.10, though "1-1.10" sorts first
    // as a string. ttyS0 yields no entry.
    EXPECT_EQ(found[0].physicalPort, "1-1.2");
    EXPECT_EQ(found[0].tty, "ttyUSB3");
    EXPECT_EQ(found[0].devPath, tree.Path("dev") + "/ttyUSB3");
    EXPECT_EQ(found[0].product, "FT232R USB UART");
    // The serial is the one the fixture gives ttyUSB3.
    EXPECT_EQ(found[0].serial, "AttyUSB3");
    EXPECT_EQ(found[1].physicalPort, "1-1.10");
    EXPECT_EQ(found[2].physicalPort, "2-1");
    EXPECT_EQ(found[2].product, "CP2102 USB to UART Bridge Controller");
}

TEST(UsbPorts, ALinkOrDevicePathLeadsToItsPhysicalPort) {
    TempTree tree;
    tree.AddAdapter("ttyUSB1", "devices/pci0/usb1/1-1/1-1.3", "FT232R USB UART", 2);
    tree.Write("dev/ttyUSB1", "");
    // A relative by-path link two folders deep that points back to dev/ttyUSB1.
    tree.Link("dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0", "../../ttyUSB1");
    tree.Write("dev/pts/4", "");
    const station::UsbRoots roots{tree.Root(), tree.Path("dev")};

    station::UsbTty tty;
    ASSERT_TRUE(station::ResolveUsbTty(
        tree.Path("dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0"), roots, &tty));
    EXPECT_EQ(tty.physicalPort, "1-1.3");
    EXPECT_EQ(tty.tty, "ttyUSB1");
    // The device node itself leads to the same port.
    ASSERT_TRUE(station::ResolveUsbTty(tree.Path("dev/ttyUSB1"), roots, &tty));
    EXPECT_EQ(tty.physicalPort, "1-1.3");
    // A pseudo-terminal has no USB device above it, and ttyUSB9 does not exist, so both fail.
    EXPECT_FALSE(station::ResolveUsbTty(tree.Path("dev/pts/4"), roots, &tty));
    EXPECT_FALSE(station::ResolveUsbTty(tree.Path("dev/ttyUSB9"), roots, &tty));
}

} // namespace
