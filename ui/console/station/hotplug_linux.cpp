// The two sources of hotplug news: libudev's monitor of the tty subsystem, and a periodic
// scan of sysfs.
#include <chrono>

#include <libudev.h>
#include <unistd.h>

#include "ui/console/station/hotplug.h"

namespace station {
namespace {

// Milliseconds on the steady clock, so a change to the wall clock never moves the next sysfs scan
// earlier or later.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polling without a descriptor: Fd is -1, and DueInMs gives the wait until the next scan. Changed
// turns true once per SYSFS_SCAN_MS. The constructor sets nextMs_ to now, so the first Changed
// call is already due and the ports are scanned at once.
class SysfsScan : public Hotplug {
  public:
    explicit SysfsScan(const UsbRoots& roots) : roots_(roots), nextMs_(NowMs()) {}
    const char* Method() const override { return "sysfs scan"; }
    int Fd() const override { return -1; }
    int DueInMs() const override {
        const int64_t left = nextMs_ - NowMs();
        // Clamped to 0 once the scan is overdue, so the wait is never negative.
        return left > 0 ? static_cast<int>(left) : 0;
    }
    bool Changed() override {
        if (DueInMs() > 0) {
            return false;
        }
        // The next scan is timed from now rather than from the old nextMs_, so a late call never
        // causes several scans back to back.
        nextMs_ = NowMs() + SYSFS_SCAN_MS;
        return true;
    }
    std::vector<UsbTty> Scan() override { return ScanUsbTtys(roots_); }

  private:
    UsbRoots roots_;
    int64_t nextMs_;
};

// Owns the udev context and its monitor, both released in the destructor, so each instance must
// hold its own references. DueInMs is -1 because waking comes only from the monitor's socket.
class UdevMonitor : public Hotplug {
  public:
    UdevMonitor(const UsbRoots& roots, udev* context, udev_monitor* monitor)
        : roots_(roots), udev_(context), monitor_(monitor) {}
    ~UdevMonitor() override {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }
    const char* Method() const override { return "udev"; }
    int Fd() const override { return udev_monitor_get_fd(monitor_); }
    int DueInMs() const override { return -1; }
    // The events themselves are only counted: Scan rereads every tty through ScanUsbTtys, whatever
    // device the events named.
    bool Changed() override {
        bool any = false;
        // The monitor's socket is non-blocking: take every event queued.
        while (udev_device* device = udev_monitor_receive_device(monitor_)) {
            any = true;
            // Each received device holds a reference, dropped here so that draining does not pile
            // them up.
            udev_device_unref(device);
        }
        return any;
    }
    std::vector<UsbTty> Scan() override { return ScanUsbTtys(roots_); }

  private:
    UsbRoots roots_;
    udev* udev_;
    udev_monitor* monitor_;
};

} // namespace

// Chooses udev only where its control socket exists, and otherwise the sysfs scan. *note stays
// empty except when udev runs but its monitor fails to open.
std::unique_ptr<Hotplug> StartHotplug(const UsbRoots& roots, std::string* note) {
    note->clear();
    if (access("/run/udev/control", F_OK) != 0) {
        return std::make_unique<SysfsScan>(roots);
    }
    udev* context = udev_new();
    udev_monitor* monitor =
        context != nullptr ? udev_monitor_new_from_netlink(context, "udev") : nullptr;
    // If any of the three setup steps fails, whatever was already made is released before falling
    // back to sysfs.
    if (monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        *note = "udev runs, but its monitor could not be opened: scanning sysfs instead";
        if (monitor != nullptr) {
            udev_monitor_unref(monitor);
        }
        if (context != nullptr) {
            udev_unref(context);
        }
        return std::make_unique<SysfsScan>(roots);
    }
    return std::make_unique<UdevMonitor>(roots, context, monitor);
}

} // namespace station
