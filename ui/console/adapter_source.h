// Where the adapter comes from: the simulated bench in this process (simulated_bench.cpp)
// or the real adapter through the Linux tty driver (real_adapter_linux.cpp). The run
// installs one before the worker starts; the rest of the front end asks it only for what
// differs between the two.
#pragma once

#include <cstdint>

#include <string>
#include <vector>

#include "ui/console/port_diagnostics.h"

struct AdapterSource {
    std::string title;                // the screen's title line
    std::vector<std::string> notices; // said once as the run starts (another product, ...)
    std::string (*portLabel)();       // the port as records name it
    PortFailure (*lastFailure)();     // why the last open of the adapter failed
    void (*cycleEnded)(int result);   // told every cycle's result; null: nothing
    std::string (*summary)();         // added to the closing line; null: nothing
};

// --simulate: the bench of the scenario on virtual or real time, its adapter installed.
const AdapterSource* InstallSimulatedBench(const std::string& scenario, bool virtualTime);

// The real adapter on `port` ("": looked for by its product string), with the driver's
// notices handed to `notice`. Null, with the reason in *why, when the port can never be a
// serial port.
const AdapterSource* InstallRealAdapter(const std::string& port,
                                        void (*notice)(const std::string& text), std::string* why);

// The port listing of --list-ports, from the same driver.
struct PortListing {
    std::string name; // "ttyUSB0"
    std::string node;
    std::string driver; // "" unknown
    bool usb = false;
    uint32_t usbId = 0; // vendor << 16 | product
    std::string product;
    std::string serial;
    std::vector<std::string> stableLinks;
    std::string holder; // who holds it busy ("pid 42 (minicom)"); "" nobody
    bool mayOpen = false;
    bool first = false; // the FT232R the program would take without --port
};
std::vector<PortListing> ListPorts();

// The installed source.
void InstallSource(const AdapterSource* source);
const AdapterSource& Source();
