// The real adapter on Linux: the tty driver, looking for the FT232R by its USB product
// string or on the serial port named with --port, and the facts behind the diagnostics
// (why an open failed, who holds a busy port, the port's group, the serial ports there
// are), put into the front end's terms. The driver owns the port; this file only asks it.
#include <algorithm>
#include <cstring>

#include <unistd.h>

#include "kestrel_build_info.h"
#include "link/adapter.h"
#include "link/drivers/tty_linux.h"
#include "ui/console/adapter_source.h"

namespace {

constexpr uint32_t MAX_LISTED_PORTS = 256;
constexpr uint32_t MAX_STABLE_LINKS = 8;

void (*noticeSink)(const std::string&) = nullptr;

void OnTtyNotice(const TtyNotice& notice) {
    // A port that may not be opened is told by the failure's own note, with its fix.
    if (notice.kind == TTY_NOTICE_SYSFS_PERMISSION && noticeSink != nullptr) {
        noticeSink(AttributePermissionNote(notice.path, std::strerror(notice.error)));
    }
}

// "pid 42 (minicom)" for a program holding the node's lock; "" for none.
std::string LockHolder(const char* node) {
    long pid = 0;
    char command[64] = "";
    if (!FindLockHolder(node, &pid, command, sizeof command)) {
        return "";
    }
    return "pid " + std::to_string(pid) +
           (command[0] == '\0' ? "" : " (" + std::string(command) + ")");
}

std::string GroupOf(const char* node) {
    char name[TTY_NAME_BYTES];
    return ReadNodeGroup(node, name, sizeof name) ? name : "";
}

// The USB serial ports there are, for the note on a missing adapter.
std::vector<std::string> SeenPorts() {
    std::vector<std::string> seen;
    for (const PortListing& p : ListPorts()) {
        if (p.usb) {
            seen.push_back(p.name + " \"" + p.product + "\" (" + UsbIdText(p.usbId) + ")");
        }
    }
    return seen;
}

std::string PortLabel() {
    return TtyPortPath();
}

PortFailure LastFailure() {
    const TtyOpenStatus status = TtyLastOpen();
    PortFailure f;
    f.node = TtyPortPath();
    switch (status.problem) {
    case TTY_OPEN_OK:
        f.problem = PortProblem::None;
        break;
    case TTY_NO_ADAPTER:
        f.problem = PortProblem::NoAdapter;
        f.seen = SeenPorts();
        break;
    case TTY_NO_SUCH_PORT:
        f.problem = status.seenBefore ? PortProblem::Gone : PortProblem::Missing;
        break;
    case TTY_PORT_BUSY:
        f.problem = PortProblem::Busy;
        f.holder = LockHolder(f.node.c_str());
        break;
    case TTY_NO_PERMISSION:
        f.problem = PortProblem::NoPermission;
        f.group = GroupOf(f.node.c_str());
        break;
    case TTY_NOT_A_TERMINAL:
        f.problem = PortProblem::NotAPort;
        break;
    case TTY_OPEN_FAILED:
    default:
        f.problem = PortProblem::Other;
        f.detail = std::strerror(status.error);
        break;
    }
    return f;
}

} // namespace

const AdapterSource* InstallRealAdapter(const std::string& port,
                                        void (*notice)(const std::string& text), std::string* why) {
    static AdapterSource source;
    noticeSink = notice;
    SetTtyNoticeSink(OnTtyNotice);
    const TtyPortCheck check = InstallTtyDriver(port.empty() ? nullptr : port.c_str());
    if (check == TTY_PORT_NOT_CHAR || check == TTY_PORT_NOT_A_TTY) {
        *why = PortCheckText(port, check == TTY_PORT_NOT_CHAR);
        return nullptr;
    }
    source = AdapterSource{};
    source.title = std::string("KESTREL ") + kestrel_build::VERSION + " - Ctrl-C ends";
    source.portLabel = PortLabel;
    source.lastFailure = LastFailure;
    TtyPortInfo info{};
    if (!port.empty() && check == TTY_PORT_USABLE && DescribeNode(port.c_str(), &info) &&
        info.usb && std::strcmp(info.product, ADAPTER_DESCRIPTION) != 0) {
        source.notices.push_back(OtherProductNote(port, info.product, info.usbId));
    }
    return &source;
}

std::vector<PortListing> ListPorts() {
    static TtyPortInfo ports[MAX_LISTED_PORTS];
    const uint32_t count = std::min(ListTtyPorts(ports, MAX_LISTED_PORTS), MAX_LISTED_PORTS);
    char first[TTY_NAME_BYTES] = "";
    FindTtysByProduct(ADAPTER_DESCRIPTION, first, 1, sizeof first);
    std::vector<PortListing> listing;
    for (uint32_t i = 0; i < count; ++i) {
        const TtyPortInfo& p = ports[i];
        PortListing l;
        l.name = p.name;
        l.node = p.node;
        l.driver = p.driver;
        l.usb = p.usb;
        l.usbId = p.usbId;
        l.product = p.product;
        l.serial = p.serial;
        static char links[MAX_STABLE_LINKS][TTY_PATH_BYTES];
        const uint32_t linkCount = FindStableLinks(p.node, links, MAX_STABLE_LINKS);
        for (uint32_t k = 0; k < linkCount; ++k) {
            l.stableLinks.emplace_back(links[k]);
        }
        l.holder = LockHolder(p.node);
        l.mayOpen = access(p.node, R_OK | W_OK) == 0;
        l.first = std::strcmp(p.name, first) == 0;
        listing.push_back(l);
    }
    return listing;
}
