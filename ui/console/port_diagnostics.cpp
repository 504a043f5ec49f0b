// Diagnostic texts. Each names the port and, where the user can act, the fix.
#include "ui/console/port_diagnostics.h"

#include <cstdio>

#include "kestrel_build_info.h"
#include "link/adapter.h"

namespace {

// The installed udev rule, and how it comes into force where udev does not read it in place.
std::string UdevRule() {
    return std::string("the udev rule ") + kestrel_build::UDEV_RULE_PATH +
           (kestrel_build::UDEV_READS_RULE ? "" : " (copied to /etc/udev/rules.d)");
}

std::string PermissionFix(const std::string& group) {
    const std::string g = group.empty() ? "dialout" : group;
    return "join its group " + g + " (sudo usermod -aG " + g +
           " $USER, then log in again), or have " + UdevRule() +
           " give it to you and replug the adapter (man kestrel)";
}

} // namespace

std::string UsbIdText(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(id >> 16),
                  static_cast<unsigned>(id & 0xFFFF));
    return text;
}

std::string PortCheckText(const std::string& port, bool notCharacterDevice) {
    return port + (notCharacterDevice ? ": not a character device"
                                      : ": not a serial port (not a terminal)");
}

std::string FailureNote(const PortFailure& f) {
    switch (f.problem) {
    case PortProblem::None:
        return "";
    case PortProblem::NoAdapter: {
        std::string seen;
        for (const std::string& s : f.seen) {
            seen += (seen.empty() ? "" : ", ") + s;
        }
        return std::string("no FT232R adapter found (looked for the product string \"") +
               ADAPTER_DESCRIPTION + "\"; seen: " + (seen.empty() ? "no USB serial port" : seen) +
               ")";
    }
    case PortProblem::Missing:
        return f.node + " does not exist yet: waiting for it (plug in the adapter)";
    case PortProblem::Gone:
        return f.node +
               " has gone: tty numbers change when adapters are plugged in again, so name the "
               "adapter's stable link with --port /dev/serial/by-id/... (kestrel --list-ports)";
    case PortProblem::Busy:
        return f.node + " is busy: another program holds it" +
               (f.holder.empty() ? "" : " (" + f.holder + ")") +
               "; end that program, or name another port with --port";
    case PortProblem::NoPermission:
        return "no permission to open " + f.node + ": " + PermissionFix(f.group);
    case PortProblem::NotAPort:
        return f.node + " is not a serial port";
    case PortProblem::Other:
    default:
        return "cannot open " + f.node + (f.detail.empty() ? "" : ": " + f.detail);
    }
}

WaitState WaitStateOf(PortProblem problem) {
    switch (problem) {
    case PortProblem::None:
        return WaitState::NoDevice;
    case PortProblem::Busy:
        return WaitState::PortBusy;
    case PortProblem::NoPermission:
        return WaitState::NoPermission;
    default:
        return WaitState::NoAdapter;
    }
}

std::string NoReplyNote(const std::string& port, uint32_t seconds) {
    return "no reply on " + port + " for " + std::to_string(seconds) +
           " s: wrong port, device off or wrong cable?";
}

std::string UnplugWaitNote() {
    return "waiting for the device to be unplugged";
}

std::string OtherProductNote(const std::string& port, const std::string& product, uint32_t usbId) {
    return port + " is \"" + product + "\" (" + UsbIdText(usbId) + "), not an \"" +
           ADAPTER_DESCRIPTION + "\": used as asked";
}

std::string AttributePermissionNote(const std::string& path, const std::string& error) {
    return "cannot set " + path + " (" + error + "): replies reach the program later; " +
           UdevRule() + " sets it when the adapter is plugged in (man kestrel)";
}

std::string PortUseVerdict(bool usb, const std::string& product, bool busy, bool mayOpen) {
    if (!usb) {
        return "not a USB serial port";
    }
    if (product != ADAPTER_DESCRIPTION) {
        return "another product (usable with --port)";
    }
    if (!mayOpen) {
        return "no permission";
    }
    if (busy) {
        return "busy";
    }
    return "";
}
