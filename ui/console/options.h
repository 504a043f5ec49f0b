// The terminal program's command line.
#pragma once

#include <cstdint>
#include <string>

struct ConsoleOptions {
    std::string port; // --port PATH: this serial port instead of looking for the adapter
    bool simulate = false;
    std::string scenario = "healthy";
    bool virtualTime = false;
    int64_t stopAfterMs = -1; // -1: run until the worker ends the program
    bool once = false;        // update one device and exit with its outcome's code
    int64_t timeoutMs = -1;   // --timeout: longest wait for adapter and device; -1 none
    std::string recordPath;   // --record FILE; "" none
    bool identify = false;
    bool json = false;       // --json: JSON Lines events on stdout, words for people on stderr
    bool continuous = false; // --continuous: one device after another without asking
    bool listPorts = false;
    bool listFirmware = false;
    bool help = false;
    bool version = false;
};

// Reads the command line. Each option that takes a value takes it as --opt=value or as
// --opt value; only --simulate's optional scenario must be given with '='. Returns 0, or
// EXIT_USAGE with a one-line reason naming the option in *error.
int ParseConsoleOptions(int argc, const char* const* argv, ConsoleOptions* out, std::string* error);

// The usage text of --help: every option and the exit codes.
std::string ConsoleUsage();
