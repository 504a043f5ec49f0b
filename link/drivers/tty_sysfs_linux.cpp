// Serial-port discovery through sysfs: the tty class folder, the walk from a port up to
// its USB device, and one small reader or writer per attribute file.
#include "link/drivers/tty_sysfs_linux.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr uint32_t MAX_PORTS = 256; // tty class entries considered by one listing

// Every sysfs and /dev path in this file is built from these two roots, so SetTtyRoots can point
// the whole file at another tree, such as a fake one in tests.
char sysfsRoot[TTY_PATH_BYTES] = "/sys";
char devRoot[TTY_PATH_BYTES] = "/dev";

// Reads a small sysfs text file, without its trailing line break. False if unreadable.
bool ReadSysText(const char* path, char* text, std::size_t size) {
    // Takes at most size - 1 bytes in a single read so the terminator always fits; size must
    // therefore be at least 1, and longer content is cut short rather than reported as an error.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n < 0) {
        return false;
    }
    std::size_t len = static_cast<std::size_t>(n);
    // Strips every trailing CR and LF, so "FT232R USB UART\n" comes back as "FT232R USB UART".
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) {
        --len;
    }
    text[len] = '\0';
    return true;
}

// Writes a sysfs attribute. Returns 0 or the errno of the failure.
int WriteSysText(const char* path, const char* text) {
    // O_TRUNC as a shell's redirection does: sysfs ignores it, a plain file needs it.
    const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    // The errno is returned as the result rather than left for the caller, so 0 always means the
    // full text was written.
    if (fd < 0) {
        return errno;
    }
    const std::size_t len = std::strlen(text);
    const ssize_t n = write(fd, text, len);
    // A short write counts as a failure: writing "16" and getting 1 back yields EIO.
    const int err = n < 0 ? errno : (static_cast<std::size_t>(n) == len ? 0 : EIO);
    close(fd);
    return err;
}

// stat follows symlinks, so a link to a regular file also counts.
bool IsFile(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the attribute file `name` of directory `dir`.
bool ReadAttribute(const char* dir, const char* name, char* text, std::size_t size) {
    // The extra 32 bytes leave room for the attribute name; if the path still does not fit,
    // nothing is read and the call returns false.
    char path[TTY_PATH_BYTES + 32];
    return TtyFormat(path, sizeof path, "%s/%s", dir, name) && ReadSysText(path, text, size);
}

// Writes a decimal number into a port's attribute; 0 or the errno of the failure.
int WriteAttributeNumber(const char* portDir, const char* name, unsigned value) {
    char path[TTY_PATH_BYTES + 32];
    char text[16];
    if (!TtyFormat(path, sizeof path, "%s/%s", portDir, name)) {
        return ENAMETOOLONG;
    }
    // Sixteen bytes hold any unsigned value in decimal, so this format is not checked.
    TtyFormat(text, sizeof text, "%u", value);
    return WriteSysText(path, text);
}

// Orders tty names by their trailing number, then by name, so ttyUSB2 comes before
// ttyUSB10 whatever order the directory lists them in.
bool TtyNameBefore(const char* a, const char* b) {
    // la and lb are the lengths of the non-digit prefixes. For ttyS0 and ttyUSB0 they are 4 and 6;
    // the first 4 characters already differ ('S' < 'U'), so ttyS0 sorts first. For tty0 and ttyS0
    // the first 3 characters match and the shorter prefix sorts first.
    const std::size_t la = std::strcspn(a, "0123456789");
    const std::size_t lb = std::strcspn(b, "0123456789");
    const int prefix = std::strncmp(a, b, std::min(la, lb));
    if (la != lb || prefix != 0) {
        return prefix != 0 ? prefix < 0 : la < lb;
    }
    // With equal prefixes, the numbers decide: ttyUSB2 against ttyUSB10 compares 2 with 10.
    const unsigned long na = std::strtoul(a + la, nullptr, 10);
    const unsigned long nb = std::strtoul(b + lb, nullptr, 10);
    if (na != nb) {
        return na < nb;
    }
    // Breaks ties between names whose numbers are equal, such as ttyUSB01 and ttyUSB1, so the
    // order stays strict.
    return std::strcmp(a, b) < 0;
}

// The tty class entries for which `keep` holds, sorted; returns how many (at most
// MAX_PORTS). The names live in a static table until the next call.
template <typename Keep> uint32_t SortedClassEntries(const char* (&order)[MAX_PORTS], Keep keep) {
    // The pointers handed back in order point into this static table, so a second call overwrites
    // the first call's names and the function must not be used from two threads at once.
    static char found[MAX_PORTS][TTY_NAME_BYTES];
    char classDir[TTY_PATH_BYTES + 16];
    DIR* dir = TtyFormat(classDir, sizeof classDir, "%s/class/tty", sysfsRoot) ? opendir(classDir)
                                                                               : nullptr;
    if (dir == nullptr) {
        return 0;
    }
    // Collect every match first, then order them, so the result does not depend on the
    // order the directory happens to list its entries in.
    uint32_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Skips dot entries and names too long for the table. Once MAX_PORTS names are kept, the
        // loop still reads the rest of the directory but keeps none of them.
        if (entry->d_name[0] == '.' || count == MAX_PORTS ||
            std::strlen(entry->d_name) >= TTY_NAME_BYTES) {
            continue;
        }
        char deviceDir[2 * TTY_PATH_BYTES];
        // keep receives the entry's "device" link, which leads to the hardware behind the tty.
        TtyFormat(deviceDir, sizeof deviceDir, "%s/%s/device", classDir, entry->d_name);
        if (keep(entry->d_name, deviceDir)) {
            TtyCopy(found[count++], TTY_NAME_BYTES, entry->d_name);
        }
    }
    closedir(dir);
    for (uint32_t i = 0; i < count; ++i) {
        order[i] = found[i];
    }
    // Sorts only the pointers; the names stay where they were stored in found.
    std::sort(order, order + count, TtyNameBefore);
    return count;
}

} // namespace

// A nullptr argument leaves that root as it was, so one root can be changed without the other.
void SetTtyRoots(const char* sysfs, const char* dev) {
    if (sysfs != nullptr) {
        TtyCopy(sysfsRoot, sizeof sysfsRoot, sysfs);
    }
    if (dev != nullptr) {
        TtyCopy(devRoot, sizeof devRoot, dev);
    }
}

const char* TtySysfsRoot() {
    return sysfsRoot;
}

const char* TtyDevRoot() {
    return devRoot;
}

// Returns false on an encoding error or when the output would not fit. With size 8, "/sys/class"
// needs 10 characters, so n = 10 >= 8 gives false, and vsnprintf leaves a truncated, terminated
// string in to.
bool TtyFormat(char* to, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(to, size, format, args);
    va_end(args);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

bool TtyCopy(char* to, std::size_t size, const char* from) {
    return TtyFormat(to, size, "%s", from);
}

// Resolves both paths to canonical form, then strips one path component at a time until it reaches
// a folder with a regular "product" file. For .../usb1/1-1/1-1:1.0/ttyUSB0 that folder is 1-1: the
// interface folder 1-1:1.0 has no such file.
bool FindUsbDevice(const char* deviceDir, char* usbDir, std::size_t size) {
    char root[PATH_MAX];
    if (realpath(sysfsRoot, root) == nullptr) {
        return false;
    }
    char dir[PATH_MAX];
    if (realpath(deviceDir, dir) == nullptr) {
        return false;
    }
    const std::size_t rootLen = std::strlen(root);
    // The walk stops as soon as the path is no longer strictly below the resolved sysfs root, so
    // it never reads outside the sysfs tree.
    while (std::strlen(dir) > rootLen && std::strncmp(dir, root, rootLen) == 0) {
        char product[PATH_MAX + 16];
        TtyFormat(product, sizeof product, "%s/product", dir);
        if (IsFile(product)) {
            return TtyCopy(usbDir, size, dir);
        }
        char* slash = std::strrchr(dir, '/');
        // Stops at the filesystem root, where no parent is left.
        if (slash == nullptr || slash == dir) {
            break;
        }
        *slash = '\0';
    }
    return false;
}

bool ReadUsbProduct(const char* usbDir, char* text, std::size_t size) {
    return ReadAttribute(usbDir, "product", text, size);
}

bool ReadUsbManufacturer(const char* usbDir, char* text, std::size_t size) {
    return ReadAttribute(usbDir, "manufacturer", text, size);
}

bool ReadUsbSerial(const char* usbDir, char* text, std::size_t size) {
    return ReadAttribute(usbDir, "serial", text, size);
}

bool ReadUsbId(const char* usbDir, uint32_t* vendorProduct) {
    char vid[16];
    char pid[16];
    if (!ReadAttribute(usbDir, "idVendor", vid, sizeof vid) ||
        !ReadAttribute(usbDir, "idProduct", pid, sizeof pid)) {
        return false;
    }
    *vendorProduct = static_cast<uint32_t>((std::strtoul(vid, nullptr, 16) << 16) |
                                           std::strtoul(pid, nullptr, 16));
    return true;
}

bool ReadPortDriver(const char* portDir, char* name, std::size_t size) {
    char link[TTY_PATH_BYTES + 16];
    char target[PATH_MAX];
    // The port's "driver" link resolves to the driver's folder, and the last component of that
    // folder is taken as the driver's name.
    if (!TtyFormat(link, sizeof link, "%s/driver", portDir) || realpath(link, target) == nullptr) {
        return false;
    }
    const char* base = std::strrchr(target, '/');
    return TtyCopy(name, size, base != nullptr ? base + 1 : target);
}

bool PortAttributePath(const char* portDir, const char* attribute, char* path, std::size_t size) {
    return TtyFormat(path, size, "%s/%s", portDir, attribute);
}

bool ReadLatencyTimer(const char* portDir, unsigned* ms) {
    char text[32];
    if (!ReadAttribute(portDir, "latency_timer", text, sizeof text)) {
        return false;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Rejects text that does not start with a number.
    if (end == text) {
        return false;
    }
    *ms = static_cast<unsigned>(value);
    return true;
}

int WriteLatencyTimer(const char* portDir, unsigned ms) {
    return WriteAttributeNumber(portDir, "latency_timer", ms);
}

bool HasEventChar(const char* portDir) {
    char path[TTY_PATH_BYTES + 32];
    struct stat st {};
    // Only checks that the attribute exists, not what kind of file it is, so a port whose driver
    // does not offer it reports false.
    return PortAttributePath(portDir, "event_char", path, sizeof path) && stat(path, &st) == 0;
}

int WriteEventChar(const char* portDir, unsigned value) {
    return WriteAttributeNumber(portDir, "event_char", value);
}

bool FindPortOfDevice(unsigned major, unsigned minor, char* portDir, std::size_t size) {
    char link[TTY_PATH_BYTES + 64];
    char dir[PATH_MAX];
    // /sys/dev/char/MAJ:MIN/device resolves to the port's device folder; on any failure portDir is
    // cleared so callers see "".
    if (TtyFormat(link, sizeof link, "%s/dev/char/%u:%u/device", sysfsRoot, major, minor) &&
        realpath(link, dir) != nullptr && TtyCopy(portDir, size, dir)) {
        return true;
    }
    portDir[0] = '\0';
    return false;
}

void DescribePort(const char* portDir, TtyPortInfo* info) {
    // All fields are cleared first, so any read below that fails simply leaves its field empty and
    // usbId 0.
    TtyCopy(info->sysPort, sizeof info->sysPort, portDir);
    info->driver[0] = '\0';
    info->usb = false;
    info->usbId = 0;
    info->product[0] = '\0';
    info->manufacturer[0] = '\0';
    info->serial[0] = '\0';
    // The driver name is read for any port, while the USB fields are filled in only when a USB
    // device lies above the port.
    ReadPortDriver(portDir, info->driver, sizeof info->driver);
    char usbDir[TTY_PATH_BYTES];
    if (!FindUsbDevice(portDir, usbDir, sizeof usbDir)) {
        return;
    }
    info->usb = true;
    ReadUsbProduct(usbDir, info->product, sizeof info->product);
    ReadUsbManufacturer(usbDir, info->manufacturer, sizeof info->manufacturer);
    ReadUsbSerial(usbDir, info->serial, sizeof info->serial);
    ReadUsbId(usbDir, &info->usbId);
}

uint32_t FindTtysByProduct(const char* product, char* names, uint32_t maxNames,
                           std::size_t nameBytes) {
    const char* order[MAX_PORTS];
    // Keeps only ttyUSB entries whose USB device reports exactly this product string.
    const uint32_t count = SortedClassEntries(order, [product](const char* name, const char* dev) {
        char usbDir[TTY_PATH_BYTES];
        char text[FT_INFO_TEXT_BYTES];
        return std::strncmp(name, "ttyUSB", 6) == 0 && FindUsbDevice(dev, usbDir, sizeof usbDir) &&
               ReadUsbProduct(usbDir, text, sizeof text) && std::strcmp(text, product) == 0;
    });
    // names is a flat array of maxNames slots, each nameBytes long. The returned count can be
    // larger than maxNames, in which case only the first maxNames names are written.
    for (uint32_t i = 0; i < count && i < maxNames; ++i) {
        TtyCopy(names + i * nameBytes, nameBytes, order[i]);
    }
    return count;
}

uint32_t ListTtyPorts(TtyPortInfo* ports, uint32_t max) {
    const char* order[MAX_PORTS];
    const uint32_t count = SortedClassEntries(order, [](const char*, const char* dev) {
        struct stat st {};
        // Entries without a device link are skipped.
        return stat(dev, &st) == 0; // a device behind it: not a virtual console
    });
    // As in FindTtysByProduct, the count can exceed max, and only the first max entries are filled
    // in.
    for (uint32_t i = 0; i < count && i < max; ++i) {
        TtyPortInfo& info = ports[i];
        TtyCopy(info.name, sizeof info.name, order[i]);
        TtyFormat(info.node, sizeof info.node, "%s/%s", devRoot, order[i]);
        char link[2 * TTY_PATH_BYTES];
        char portDir[PATH_MAX];
        TtyFormat(link, sizeof link, "%s/class/tty/%s/device", sysfsRoot, order[i]);
        if (realpath(link, portDir) == nullptr) {
            // An unresolved link leaves portDir empty, so DescribePort records no driver and no
            // USB details for this entry.
            portDir[0] = '\0';
        }
        DescribePort(portDir, &info);
    }
    return count;
}

bool DescribeNode(const char* node, TtyPortInfo* info) {
    struct stat st {};
    char portDir[TTY_PATH_BYTES];
    // stat follows symlinks, so a link such as one under serial/by-id is described as the device
    // it points to. The port is found by the node's device numbers (st_rdev), not by its name.
    if (stat(node, &st) != 0 || !S_ISCHR(st.st_mode) ||
        !FindPortOfDevice(major(st.st_rdev), minor(st.st_rdev), portDir, sizeof portDir)) {
        return false;
    }
    DescribePort(portDir, info);
    return true;
}

bool FindLockHolder(const char* node, long* pid, char* command, std::size_t size) {
    struct stat st {};
    if (stat(node, &st) != 0) {
        return false;
    }
    // /proc/locks names a file by "MAJ:MIN:INODE" of the file system it lies on.
    char where[64];
    // Built from st_dev, the filesystem holding the node, not the device the node stands for, in
    // the hexadecimal major and minor form that /proc/locks uses.
    TtyFormat(where, sizeof where, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
              static_cast<unsigned long long>(st.st_ino));
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) {
        return false;
    }
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof line, locks) != nullptr) {
        char type[16];
        char file[64];
        long holder = 0;
        // "1: FLOCK  ADVISORY  WRITE 4242 00:05:123 0 EOF"
        if (std::sscanf(line, "%*s %15s %*s %*s %ld %63s", type, &holder, file) == 3 &&
            std::strcmp(type, "FLOCK") == 0 && std::strcmp(file, where) == 0 &&
            holder != static_cast<long>(getpid())) {
            found = true;
            *pid = holder;
        }
    }
    std::fclose(locks);
    // When size is 0, command is left untouched; otherwise an unreadable comm file leaves it empty
    // while the pid is still returned.
    if (found && size > 0) {
        char path[64];
        TtyFormat(path, sizeof path, "/proc/%ld/comm", *pid);
        if (!ReadSysText(path, command, size)) {
            command[0] = '\0';
        }
    }
    return found;
}

bool ReadNodeGroup(const char* node, char* name, std::size_t size) {
    struct stat st {};
    if (stat(node, &st) != 0) {
        return false;
    }
    const group* g = getgrgid(st.st_gid);
    // Uses the group's name, or its numeric ID when the system has no entry for that group.
    return g != nullptr ? TtyCopy(name, size, g->gr_name)
                        : TtyFormat(name, size, "%u", static_cast<unsigned>(st.st_gid));
}

uint32_t FindStableLinks(const char* node, char (*links)[TTY_PATH_BYTES], uint32_t max) {
    char target[PATH_MAX];
    char dir[TTY_PATH_BYTES];
    // The node is resolved first so that each by-id link can be compared with it by its canonical
    // target.
    if (realpath(node, target) == nullptr ||
        !TtyFormat(dir, sizeof dir, "%s/serial/by-id", devRoot)) {
        return 0;
    }
    DIR* d = opendir(dir);
    if (d == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    while (const dirent* e = readdir(d)) {
        char link[TTY_PATH_BYTES];
        char resolved[PATH_MAX];
        // Links are collected in the order the directory lists them, at most max of them, and
        // those beyond max are not counted.
        if (count < max && e->d_name[0] != '.' &&
            TtyFormat(link, sizeof link, "%s/%s", dir, e->d_name) &&
            realpath(link, resolved) != nullptr && std::strcmp(resolved, target) == 0) {
            TtyCopy(links[count], TTY_PATH_BYTES, link);
            ++count;
        }
    }
    closedir(d);
    return count;
}
