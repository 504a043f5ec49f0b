// USB serial ttys in sysfs: /sys/class/tty/<name>/device leads into the USB device tree,
// whose folder names are the physical port paths ("1-1.3"), and whose device folder holds
// the product and serial strings.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ui/console/station/slot_spec.h"
#include "ui/console/station/usb_ports.h"

namespace station {
namespace {

namespace fs = std::filesystem;

std::string ReadLineOf(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

bool IsSerialName(const std::string& name) {
    return name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
}

// The tty of that name, when a USB device carries it.
bool Describe(const std::string& name, const UsbRoots& roots, UsbTty* out) {
    const std::string sysRoot = RealPath(roots.sys);
    const std::string device = RealPath(roots.sys + "/class/tty/" + name + "/device");
    if (sysRoot.empty() || device.empty()) {
        return false;
    }
    // Up from the port's folder to the USB device, the first folder named as a port path.
    fs::path dir = device;
    while (dir.string().size() > sysRoot.size() && dir.string().rfind(sysRoot, 0) == 0) {
        const std::string base = dir.filename().string();
        if (IsPhysicalPortPath(base)) {
            out->tty = name;
            out->devPath = roots.dev + "/" + name;
            out->physicalPort = base;
            out->product = ReadLineOf(dir / "product");
            out->serial = ReadLineOf(dir / "serial");
            return true;
        }
        dir = dir.parent_path();
    }
    return false;
}

} // namespace

std::vector<UsbTty> ScanUsbTtys(const UsbRoots& roots) {
    std::vector<UsbTty> found;
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(roots.sys + "/class/tty", error)) {
        const std::string name = entry.path().filename().string();
        UsbTty tty;
        if (IsSerialName(name) && Describe(name, roots, &tty)) {
            found.push_back(tty);
        }
    }
    std::sort(found.begin(), found.end(), [](const UsbTty& a, const UsbTty& b) {
        return a.physicalPort != b.physicalPort ? PhysicalPortBefore(a.physicalPort, b.physicalPort)
                                                : a.tty < b.tty;
    });
    return found;
}

bool ResolveUsbTty(const std::string& path, const UsbRoots& roots, UsbTty* out) {
    const std::string target = RealPath(path);
    if (target.empty()) {
        return false;
    }
    const std::string name = fs::path(target).filename().string();
    return IsSerialName(name) && Describe(name, roots, out);
}

} // namespace station
