// The real adapter on Linux: the tty driver, looking for the FT232R by its USB product
// string or on the serial port named with --port, and the facts behind the diagnostics
// (why an open failed, who holds a busy port, the port's group, the serial ports there
// are), put into the front end's terms. The driver owns the port; this file only asks it.
#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "kestrel_build_info.h"
#include "link/adapter.h"
#include "link/drivers/tty_linux.h"
#include "ui/console/adapter_source.h"

namespace {

constexpr uint32_t MAX_LISTED_PORTS = 256;
constexpr uint32_t MAX_STABLE_LINKS = 8;

// The character devices that are consoles, never serial ports: /dev/tty (the process's
// own terminal), /dev/console, and the virtual consoles /dev/tty0 to tty63.
constexpr unsigned TTYAUX_MAJOR = 5;
constexpr unsigned VIRTUAL_CONSOLE_MAJOR = 4;
constexpr unsigned VIRTUAL_CONSOLES = 64; // minors below are consoles; above, ttyS serial ports

void (*noticeSink)(const std::string&) = nullptr;

// The udev rule as installed on this machine: where this build puts it, or where udev reads
// rules from; "" when it is in none of them.
std::string InstalledUdevRule() {
    const std::string name = kestrel_build::UDEV_RULE_NAME;
    const std::string places[] = {kestrel_build::UDEV_RULE_PATH, "/etc/udev/rules.d/" + name,
                                  "/usr/lib/udev/rules.d/" + name, "/lib/udev/rules.d/" + name,
                                  "/usr/local/lib/udev/rules.d/" + name};
    for (const std::string& place : places) {
        if (access(place.c_str(), F_OK) == 0) {
            return place;
        }
    }
    return "";
}

void OnTtyNotice(const TtyNotice& notice) {
    // A port that may not be opened is told by the failure's own note, with its fix.
    if (notice.kind == TTY_NOTICE_SYSFS_PERMISSION && noticeSink != nullptr) {
        noticeSink(
            AttributePermissionNote(notice.path, std::strerror(notice.error), InstalledUdevRule()));
    }
}

// Whether the device `rdev` is the terminal this program runs in: its controlling terminal,
// or the terminal of its standard input, output or error.
bool OwnTerminal(dev_t rdev) {
    struct stat st {};
    const int own = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) {
        const bool same = fstat(own, &st) == 0 && st.st_rdev == rdev;
        close(own);
        if (same) {
            return true;
        }
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (isatty(fd) == 1 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
            return true;
        }
    }
    return false;
}

// Why --port can never be the adapter's although it is a terminal: a console, or the
// terminal the program runs in. "" when it may be.
std::string ConsoleCheck(const std::string& port) {
    struct stat st {};
    if (port.empty() || stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return "";
    }
    const unsigned kind = major(st.st_rdev);
    const unsigned number = minor(st.st_rdev);
    if (kind == TTYAUX_MAJOR && number <= 1) {
        return ConsolePortText(port, number == 0);
    }
    if (OwnTerminal(st.st_rdev)) {
        return ConsolePortText(port, true);
    }
    if (kind == VIRTUAL_CONSOLE_MAJOR && number < VIRTUAL_CONSOLES) {
        return ConsolePortText(port, false);
    }
    return "";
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

// Whether this process is in group `gid` now.
bool InGroupNow(gid_t gid) {
    if (getegid() == gid) {
        return true;
    }
    gid_t groups[256];
    const int count = getgroups(256, groups);
    return std::find(groups, groups + std::max(count, 0), gid) != groups + std::max(count, 0);
}

// Whether the user is listed in group `gid`, whatever this login's groups are.
bool ListedInGroup(gid_t gid) {
    const passwd* user = getpwuid(geteuid());
    if (user == nullptr) {
        return false;
    }
    const group* g = getgrgid(gid);
    if (g == nullptr || user->pw_gid == gid) {
        return user->pw_gid == gid;
    }
    for (char** member = g->gr_mem; *member != nullptr; ++member) {
        if (std::strcmp(*member, user->pw_name) == 0) {
            return true;
        }
    }
    return false;
}

// The facts behind the advice for a port this user may not open.
void PermissionFacts(PortFailure* f) {
    f->group = GroupOf(f->node.c_str());
    f->udevRule = InstalledUdevRule();
    struct stat st {};
    if (stat(f->node.c_str(), &st) != 0) {
        return;
    }
    f->mode = static_cast<unsigned>(st.st_mode & 07777);
    const passwd* owner = getpwuid(st.st_uid);
    f->owner = owner != nullptr ? owner->pw_name : std::to_string(st.st_uid);
    constexpr mode_t GROUP_READ_WRITE = S_IRGRP | S_IWGRP;
    f->groupWouldGrant =
        !f->group.empty() && st.st_gid != 0 && (st.st_mode & GROUP_READ_WRITE) == GROUP_READ_WRITE;
    f->groupAwaitsLogin = f->groupWouldGrant && !InGroupNow(st.st_gid) && ListedInGroup(st.st_gid);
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
        PermissionFacts(&f);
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
    // A console takes every byte as a terminal does, so the driver's own check would let it
    // pass; it is refused here before anything is sent.
    if (const std::string console = ConsoleCheck(port); !console.empty()) {
        *why = console;
        return nullptr;
    }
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
