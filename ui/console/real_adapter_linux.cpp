// The real adapter on Linux: the tty driver, looking for the FT232R by its USB product
// string or on the serial port named with --port, and the facts behind the diagnostics:
// why an open failed, who holds a busy port, the port's group, the serial ports there are.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "link/adapter.h"
#include "link/drivers/tty_linux.h"
#include "ui/console/console.h"
#include "ui/console/port_diagnostics.h"

namespace {

constexpr uint32_t MAX_LISTED_PORTS = 256;

std::string namedPort;      // --port; "" while looking for the adapter by name
bool namedPortSeen = false; // the named port existed at some time in this run

void OnTtyNotice(const TtyNotice& notice) {
    // A port that may not be opened is told by the failure's own note, with its fix.
    if (notice.kind == TTY_NOTICE_SYSFS_PERMISSION) {
        ConsoleNotice(AttributePermissionNote(notice.path, std::strerror(notice.error)).c_str());
    }
}

// The program holding an advisory lock on the file, from /proc/locks ("pid 42 (minicom)"),
// or "" when none is told there.
std::string LockHolder(const std::string& node) {
    struct stat st {};
    if (stat(node.c_str(), &st) != 0) {
        return "";
    }
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string id;
        std::string type;
        std::string advisory;
        std::string access;
        long pid = 0;
        std::string where;
        if (!(in >> id >> type >> advisory >> access >> pid >> where) || type != "FLOCK" ||
            where != device || pid == static_cast<long>(getpid())) {
            continue;
        }
        std::string command;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, command);
        return "pid " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
    }
    return "";
}

std::string GroupOf(const std::string& node) {
    struct stat st {};
    if (stat(node.c_str(), &st) != 0) {
        return "";
    }
    const group* g = getgrgid(st.st_gid);
    return g != nullptr ? g->gr_name : std::to_string(st.st_gid);
}

std::string UsbIdText(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(id >> 16),
                  static_cast<unsigned>(id & 0xFFFF));
    return text;
}

// The USB serial ports there are, for the note on a missing adapter.
std::vector<std::string> SeenPorts() {
    static TtyPortInfo ports[MAX_LISTED_PORTS];
    const uint32_t count = std::min(ListTtyPorts(ports, MAX_LISTED_PORTS), MAX_LISTED_PORTS);
    std::vector<std::string> seen;
    for (uint32_t i = 0; i < count; ++i) {
        if (ports[i].usb) {
            seen.push_back(std::string(ports[i].name) + " \"" + ports[i].product + "\" (" +
                           UsbIdText(ports[i].usbId) + ")");
        }
    }
    return seen;
}

// The stable /dev/serial/by-id links that lead to the node.
std::vector<std::string> StableLinks(const std::string& node) {
    std::vector<std::string> links;
    char target[PATH_MAX];
    if (realpath(node.c_str(), target) == nullptr) {
        return links;
    }
    const std::string dir = std::string(TtyDevRoot()) + "/serial/by-id";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return links;
    }
    while (const dirent* e = readdir(d)) {
        const std::string link = dir + "/" + e->d_name;
        char resolved[PATH_MAX];
        if (e->d_name[0] != '.' && realpath(link.c_str(), resolved) != nullptr &&
            std::strcmp(resolved, target) == 0) {
            links.push_back(link);
        }
    }
    closedir(d);
    return links;
}

} // namespace

bool InstallRealAdapter(const std::string& port, std::string* why) {
    SetTtyNoticeSink(OnTtyNotice);
    std::string message;
    if (!InstallTtyDriver(port.empty() ? nullptr : port.c_str(), &message)) {
        *why = message;
        return false;
    }
    namedPort = port;
    if (!port.empty() && CheckTtyPort(port.c_str()) == TTY_PORT_USABLE) {
        namedPortSeen = true;
        struct stat st {};
        char portDir[TTY_PATH_BYTES];
        TtyPortInfo info{};
        if (stat(port.c_str(), &st) == 0 &&
            FindPortOfDevice(major(st.st_rdev), minor(st.st_rdev), portDir, sizeof portDir)) {
            DescribePort(portDir, &info);
            if (info.usb && std::strcmp(info.product, ADAPTER_DESCRIPTION) != 0) {
                ConsoleNotice(OtherProductNote(port, info.product, info.usbId).c_str());
            }
        }
    }
    return true;
}

PortFailure LastPortFailure() {
    const TtyOpenStatus status = TtyLastOpen();
    PortFailure f;
    f.node = status.node[0] != '\0' ? status.node : namedPort;
    switch (status.problem) {
    case TTY_OPEN_OK:
        f.problem = PortProblem::None;
        break;
    case TTY_NO_ADAPTER:
        f.problem = PortProblem::NoAdapter;
        f.seen = SeenPorts();
        break;
    case TTY_NO_SUCH_PORT:
        f.problem = namedPortSeen ? PortProblem::Gone : PortProblem::Missing;
        break;
    case TTY_PORT_BUSY:
        f.problem = PortProblem::Busy;
        f.holder = LockHolder(f.node);
        break;
    case TTY_NO_PERMISSION:
        f.problem = PortProblem::NoPermission;
        f.group = GroupOf(f.node);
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
    if (f.problem != PortProblem::Missing && f.problem != PortProblem::Gone && !namedPort.empty()) {
        namedPortSeen = true;
    }
    return f;
}

std::string OpenedPortPath() {
    const TtyOpenStatus status = TtyLastOpen();
    if (status.problem == TTY_OPEN_OK && status.node[0] != '\0') {
        namedPortSeen = namedPortSeen || !namedPort.empty();
        return status.node;
    }
    return namedPort;
}

std::string ListPortsText() {
    static TtyPortInfo ports[MAX_LISTED_PORTS];
    const uint32_t count = std::min(ListTtyPorts(ports, MAX_LISTED_PORTS), MAX_LISTED_PORTS);
    char first[TTY_NAME_BYTES] = "";
    FindTtysByProduct(ADAPTER_DESCRIPTION, first, 1, sizeof first);
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        const TtyPortInfo& p = ports[i];
        const bool mayOpen = access(p.node, R_OK | W_OK) == 0;
        const bool busy = !LockHolder(p.node).empty();
        std::string verdict = PortUseVerdict(p.usb, p.product, busy, mayOpen);
        if (verdict.empty()) {
            verdict = std::strcmp(p.name, first) == 0
                          ? "yes"
                          : "yes, with --port (another FT232R comes first without it)";
        } else {
            verdict = "no: " + verdict;
        }
        std::string line =
            std::string(p.node) + "\n  driver " + (p.driver[0] != '\0' ? p.driver : "-");
        if (p.usb) {
            line += ", usb " + UsbIdText(p.usbId) + ", product \"" + p.product + "\", serial " +
                    (p.serial[0] != '\0' ? p.serial : "-");
        } else {
            line += ", no USB device";
        }
        out += line + "\n";
        for (const std::string& link : StableLinks(p.node)) {
            out += "  stable name " + link + "\n";
        }
        out += "  kestrel would use it: " + verdict + "\n";
    }
    if (count == 0) {
        out = "no serial port found\n";
    }
    return out;
}
