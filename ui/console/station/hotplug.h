// How the station learns that adapters come and go: libudev's monitor where udev runs
// (its events come once udev has made the device's links), and a scan of sysfs on a
// timer where it does not (a container, a minimal initramfs). Either way the station then
// rescans sysfs, so both tell the same facts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/console/station/usb_ports.h"

namespace station {

// Time between two scans of sysfs where no udev runs.
constexpr int SYSFS_SCAN_MS = 1000;

class Hotplug {
  public:
    virtual ~Hotplug() = default;
    // "udev" or "sysfs scan".
    virtual const char* Method() const = 0;
    // The descriptor to poll for readability; -1 when the source runs on a timer only.
    virtual int Fd() const = 0;
    // Milliseconds until the next scan is due on the timer (-1 none); 0: due now.
    virtual int DueInMs() const = 0;
    // After the descriptor was readable or the timer ran out: takes what arrived and
    // returns true when the adapters may have changed (then call Scan).
    virtual bool Changed() = 0;
    // The USB serial ttys now.
    virtual std::vector<UsbTty> Scan() = 0;
};

// udev where it runs (its control socket exists under /run/udev), otherwise the scan.
// Never fails: when the monitor cannot be made, the scan is used and *note says why.
std::unique_ptr<Hotplug> StartHotplug(const UsbRoots& roots, std::string* note);

} // namespace station
