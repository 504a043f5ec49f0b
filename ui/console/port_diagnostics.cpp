// Diagnostic texts. Each names the port and, where the user can act, the fix.
#include "ui/console/port_diagnostics.h"

#include <cstdio>

#include "kestrel_build_info.h"
#include "link/adapter.h"

namespace {

// The udev rule that gives the adapter's tty to the user at the seat: the one installed on
// this machine, and how it comes into force where udev does not read it in place; or,
// where it is not installed, where to read how to install it.
std::string UdevRuleAdvice(const std::string& installed) {
    if (installed.empty()) {
        return std::string("install the udev rule ") + kestrel_build::UDEV_RULE_NAME +
               ", which gives the adapter to the user at the machine (man kestrel, NOTES)";
    }
    const bool inPlace =
        installed != kestrel_build::UDEV_RULE_PATH || kestrel_build::UDEV_READS_RULE;
    return "have the udev rule " + installed + (inPlace ? "" : " (copied to /etc/udev/rules.d)") +
           " give it to you: replug the adapter (man kestrel)";
}

// What would let this user open the port, as far as this machine says. Joining the port's
// group is advised only where that group may read and write the port and is not one of the
// system's own (root): a group that grants nothing, or grants everything, is no fix.
std::string PermissionFix(const PortFailure& f) {
    const std::string rule = UdevRuleAdvice(f.udevRule);
    if (f.groupWouldGrant && f.groupAwaitsLogin) {
        return "you are in its group " + f.group +
               ", but this login is not yet: log in again, or " + rule;
    }
    if (f.groupWouldGrant) {
        return "join its group " + f.group + " (sudo usermod -aG " + f.group +
               " $USER, then log in again), or " + rule;
    }
    char bits[8];
    std::snprintf(bits, sizeof bits, "%03o", f.mode & 0777u);
    const std::string owner = f.owner.empty() ? "its owner" : "its owner " + f.owner;
    const bool groupMayOpen = !f.group.empty() && (f.mode & 060u) == 060u;
    return "only " + owner + (groupMayOpen ? " and the group " + f.group : "") +
           " may open it (mode " + bits + "); " + rule;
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

std::string ConsolePortText(const std::string& port, bool ownTerminal) {
    return port + (ownTerminal ? ": the terminal this program runs in" : ": a console") +
           ", not a serial port (what is sent there would reach the screen)";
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
        return "no permission to open " + f.node + ": " + PermissionFix(f);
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

std::string AttributePermissionNote(const std::string& path, const std::string& error,
                                    const std::string& udevRule) {
    return "cannot set " + path + " (" + error + "): replies reach the program later; " +
           (udevRule.empty()
                ? std::string("the udev rule ") + kestrel_build::UDEV_RULE_NAME +
                      " sets it when the adapter is plugged in, once installed (man kestrel)"
                : "the udev rule " + udevRule +
                      " sets it when the adapter is plugged in (man kestrel)");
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
