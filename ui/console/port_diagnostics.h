// The words for what stands between the program and the device: a port that is busy or
// may not be opened (with the fix), an adapter that is not there (with what is there
// instead), a port that is silent, another product than the FT232R. The platform part
// finds the facts (real_adapter_linux.cpp); this part words them, pointing to the
// installed help and files only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/console/outcome.h"

// Why an adapter could not be opened.
enum class PortProblem {
    None,         // it was opened
    NoAdapter,    // no adapter with the FT232R's product string
    Missing,      // the named port does not exist yet
    Gone,         // the named port existed in this run and has gone
    Busy,         // another program holds it
    NoPermission, // this user may not open it
    NotAPort,     // the path is no serial port
    Other,        // anything else
};

struct PortFailure {
    PortProblem problem = PortProblem::None;
    std::string node;   // the port tried
    std::string detail; // the system's words for an Other failure
    std::string group;  // the port's group, for NoPermission ("" unknown)
    // NoPermission: whether joining the port's group would let this user open it (the group
    // may read and write it, and it is no group of the system's own like root), whether
    // the user is in that group already but this login is not yet, the port's owner and
    // permission bits, and the udev rule as installed on this machine ("" not installed).
    bool groupWouldGrant = false;
    bool groupAwaitsLogin = false;
    std::string owner;
    unsigned mode = 0;
    std::string udevRule;
    std::string holder;            // who holds a busy port ("pid 123 (minicom)"), "" unknown
    std::vector<std::string> seen; // NoAdapter: the USB serial ports there are instead
};

// The note for a failed open ("" for None).
std::string FailureNote(const PortFailure& failure);

// What a wait that runs out with this failure comes to.
WaitState WaitStateOf(PortProblem problem);

std::string NoReplyNote(const std::string& port, uint32_t seconds);
std::string UnplugWaitNote();
// A --port that is a USB serial port of another product: used, but said.
std::string OtherProductNote(const std::string& port, const std::string& product, uint32_t usbId);
// An adapter attribute that may not be set: replies come later, and the fix (the udev rule
// as installed, "" when it is not).
std::string AttributePermissionNote(const std::string& path, const std::string& error,
                                    const std::string& udevRule);
// A --port that can never be a serial port, for the error that ends the program: "<port>:
// not a character device" (a folder, a regular file) or "...: not a serial port (not a
// terminal)".
std::string PortCheckText(const std::string& port, bool notCharacterDevice);
// A --port that is a console or the terminal the program runs in, for the same error:
// packets sent there would reach the screen, not a device.
std::string ConsolePortText(const std::string& port, bool ownTerminal);
// A USB id as "0403:6001".
std::string UsbIdText(uint32_t id);
// One port of --list-ports, "name: ..."; why it would not be used, "" when it would.
std::string PortUseVerdict(bool usb, const std::string& product, bool busy, bool mayOpen);
