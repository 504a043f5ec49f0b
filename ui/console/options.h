// The terminal program's command line: one row per option (options.cpp) gives the parser,
// the option lines of --help and what the completion and manual page are checked against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ConsoleOptions {
    std::string port;               // --port PATH: this serial port instead of looking for one
    std::vector<std::string> ports; // every --port in order; more than one only with --station
    bool simulate = false;
    std::string scenario = "healthy";
    bool virtualTime = false;
    int64_t stopAfterMs = -1; // -1: run until the worker ends the program
    bool once = false;        // update one device and exit with its outcome's code
    int64_t timeoutMs = -1;   // --timeout: longest wait for adapter and device; -1 none
    std::string recordPath;   // --record FILE; "" none
    bool identify = false;
    bool listPorts = false;
    bool listFirmware = false;
    bool help = false;
    bool version = false;
    bool json = false;       // --json: JSON events on standard output, in every mode
    bool continuous = false; // one device after another without asking

    // The station: several adapters at once, one slot each.
    bool station = false;
    std::string slotsFile;                 // --slots FILE: a label and a port per line
    int simulatedSlots = 0;                // --slots N with --simulate; 0 not given
    int64_t count = -1;                    // --count N: end once N devices are updated; -1 none
    std::string lot;                       // --lot NAME; "" none
    std::string operatorName;              // --operator NAME; "" none
    bool journal = false;                  // each record to the system journal too
    std::vector<std::string> summaryFiles; // --summary FILE...: the table of these records

    // A signed catalogue bundle in place of the compiled-in catalogue.
    std::string cataloguePath;           // --catalogue FILE.kcat; "" the compiled-in one
    std::vector<std::string> trustFiles; // --trust KEY.pub, each time it is given
    bool allowOlder = false;             // take a bundle older than the compiled-in data set
};

// Reads the command line. Each option that takes a value takes it as --opt=value or as
// --opt value; only --simulate's optional scenario must be given with '='. At most one
// action (--list-ports, --list-firmware, --version, --help, --summary, or a run mode:
// --once, --identify, --continuous, --station); a one-shot command takes no option of a
// run; options of one mode are refused in another. Returns 0, or EXIT_USAGE with a
// one-line reason that names the option (and the option it conflicts with) in *error.
int ParseConsoleOptions(int argc, const char* const* argv, ConsoleOptions* out, std::string* error);

// The usage text of --help: every option, the exit codes and the scenarios.
std::string ConsoleUsage();
