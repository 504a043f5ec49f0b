// What a slot is on the command line and in a slots file: a label and the port it serves.
// A port is a physical USB port path ("1-1.3", as sysfs and /dev/serial/by-path name it),
// a /dev/serial/by-path or by-id link, a device path, or a simulated bench
// ("simulated:healthy").
#pragma once

#include <string>
#include <vector>

namespace station {

struct SlotSpec {
    std::string label;
    std::string port;
    int line = 0; // in the slots file; 0 for a slot made otherwise
};

// Longest label a slots file may give.
constexpr std::size_t MAX_LABEL_CHARS = 12;

// A USB port path as the kernel names a USB device: bus, '-', then the hub ports joined by
// '.', e.g. "1-1.3".
bool IsPhysicalPortPath(const std::string& text);

// Orders physical port paths as a fixture's connectors are numbered: "1-1.2" before
// "1-1.10", number by number; other texts after them, by text.
bool PhysicalPortBefore(const std::string& a, const std::string& b);

// "simulated:<scenario>", the port of a simulated slot as its records name it.
std::string SimulatedPort(const std::string& scenario);
// The scenario of a simulated port; false for any other port.
bool SimulatedScenario(const std::string& port, std::string* scenario);

// Reads a slots file's text: one "LABEL PORT" per line; blank lines and lines starting with
// '#' are skipped. Labels and ports must be unique (a simulated port may repeat). False with a
// reason naming the line.
bool ParseSlotsText(const std::string& text, std::vector<SlotSpec>* out, std::string* why);

} // namespace station
