// The USB serial adapters the kernel shows in sysfs, each with the physical USB port it is
// plugged into: what the station's slots are made of when no port is named, and how a
// device path or link is tied to its port.
#pragma once

#include <string>
#include <vector>

namespace station {

// The USB product string of the adapter this program serves.
constexpr char FT232R_PRODUCT[] = "FT232R USB UART";

struct UsbRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
};

struct UsbTty {
    std::string tty;          // "ttyUSB0"
    std::string devPath;      // "/dev/ttyUSB0"
    std::string physicalPort; // "1-1.3": the USB device's name in sysfs
    std::string product;      // "" when the device has no product string
    std::string serial;       // "" when it has no serial number
};

// Every USB serial tty (ttyUSB*, ttyACM*) now, ordered by physical port.
std::vector<UsbTty> ScanUsbTtys(const UsbRoots& roots);

// The USB tty that a device path or a link to one (/dev/serial/by-path/..., by-id/...)
// names now. False when the path does not exist or is not a USB serial tty (a pty).
bool ResolveUsbTty(const std::string& path, const UsbRoots& roots, UsbTty* out);

} // namespace station
