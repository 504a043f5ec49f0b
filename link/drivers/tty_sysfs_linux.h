// Serial-port discovery on Linux through sysfs, kept apart from the port itself: which
// ttys there are, which USB device stands behind each, and the adapter attributes that
// ftdi_sio offers as files (latency_timer, event_char). One small function per attribute,
// each reading or writing that one file. Tests point the roots at a fake tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/ftd2xx.h"

// Longest path the driver keeps (device nodes, sysfs directories).
constexpr std::size_t TTY_PATH_BYTES = 1024;
// Longest tty name kept ("ttyUSB0").
constexpr std::size_t TTY_NAME_BYTES = 64;

// Where discovery looks: the sysfs root ("/sys") and the folder of device nodes ("/dev").
// nullptr keeps the current value.
void SetTtyRoots(const char* sysfsRoot, const char* devRoot);
const char* TtySysfsRoot();
const char* TtyDevRoot();

// Formats into a fixed buffer. Returns false when the text did not fit (it is then cut
// short), so a path that is too long is never used cut.
bool TtyFormat(char* to, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool TtyCopy(char* to, std::size_t size, const char* from);

// What sysfs tells of one serial port.
struct TtyPortInfo {
    char name[TTY_NAME_BYTES];    // "ttyUSB0"
    char node[TTY_PATH_BYTES];    // its device node under the dev root
    char sysPort[TTY_PATH_BYTES]; // the serial port's sysfs directory; "" for none (a pty)
    char driver[TTY_NAME_BYTES];  // the port's kernel driver ("ftdi_sio"); "" unknown
    bool usb;                     // a USB device stands behind it
    uint32_t usbId;               // vendor << 16 | product; 0 unknown
    char product[FT_INFO_TEXT_BYTES];
    char manufacturer[FT_INFO_TEXT_BYTES];
    char serial[FT_INFO_TEXT_BYTES];
};

// The USB device directory above a device directory: the first one up that has a
// `product` file, never above the sysfs root. Returns false when there is none.
bool FindUsbDevice(const char* deviceDir, char* usbDir, std::size_t size);

// USB device attributes, each from its own file of the USB device directory. Each returns
// false when the file is missing or unreadable.
bool ReadUsbProduct(const char* usbDir, char* text, std::size_t size);
bool ReadUsbManufacturer(const char* usbDir, char* text, std::size_t size);
bool ReadUsbSerial(const char* usbDir, char* text, std::size_t size);
bool ReadUsbId(const char* usbDir, uint32_t* vendorProduct); // idVendor << 16 | idProduct

// Serial-port attributes, from the port's sysfs directory.
bool ReadPortDriver(const char* portDir, char* name, std::size_t size); // driver link's name
bool ReadLatencyTimer(const char* portDir, unsigned* ms);
int WriteLatencyTimer(const char* portDir, unsigned ms); // 0 or the errno of the failure
bool HasEventChar(const char* portDir);
int WriteEventChar(const char* portDir, unsigned value); // 0 or the errno of the failure

// The path of a port attribute, for messages ("<portDir>/latency_timer").
bool PortAttributePath(const char* portDir, const char* attribute, char* path, std::size_t size);

// The serial port's sysfs directory for a character device's numbers, through
// <sysfs>/dev/char/MAJ:MIN/device. Returns false (and "") when there is none, as for a pty.
bool FindPortOfDevice(unsigned major, unsigned minor, char* portDir, std::size_t size);

// Fills `info` for the port directory (USB identity, driver); name and node stay as given.
void DescribePort(const char* portDir, TtyPortInfo* info);

// Discovery: the names ("ttyUSB0", ...) of the ttyUSB ports whose USB device has the
// product string `product`, in stable order (by the number in the name, then by name).
// Writes up to maxNames names of nameBytes bytes each into `names` and returns how many
// matched in all.
uint32_t FindTtysByProduct(const char* product, char* names, uint32_t maxNames,
                           std::size_t nameBytes);

// Every serial port sysfs shows with a device behind it (<sysfs>/class/tty/*/device), in
// the same stable order. Writes up to `max` entries and returns how many there are.
uint32_t ListTtyPorts(TtyPortInfo* ports, uint32_t max);

// Fills `info` for the device node at `node` (USB identity, driver, its port directory in
// sysPort) when sysfs shows a serial port for its device numbers. Returns false when the
// node cannot be examined or is no such port (a pty); name and node stay as given.
bool DescribeNode(const char* node, TtyPortInfo* info);

// Beside the enumeration, what the system tells of a node for the diagnostics.
// The program holding an advisory lock (flock) on the node, from /proc/locks, other than
// this process: its pid and command name ("" when /proc does not tell). False when none.
bool FindLockHolder(const char* node, long* pid, char* command, std::size_t size);
// The name of the node's group (its number when the group has no name). False when the
// node cannot be examined.
bool ReadNodeGroup(const char* node, char* name, std::size_t size);
// The stable links under <dev>/serial/by-id that lead to the node: writes up to `max` paths
// of TTY_PATH_BYTES each into `links` and returns how many were written.
uint32_t FindStableLinks(const char* node, char (*links)[TTY_PATH_BYTES], uint32_t max);
