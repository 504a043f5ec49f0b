// The station: several adapters served at once, each a slot with its own child process
// (the same program, updating one device after another and telling what happens as JSON
// events on a pipe), one screen for the bench, one record file, and the totals of the run.
// The supervisor owns the screen and the records; the children own their adapters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bundle/load.h"

struct ConsoleOptions;

namespace station {

// The exit code of a station that ended as asked but saw a device fail.
constexpr int EXIT_DEVICE_FAILED = 4;
// The exit code of a station that could not write a record line (the program's own code
// for it): it starts no new device once a record is lost.
constexpr int EXIT_RECORD_FAILED = 5;

struct StationOptions {
    std::vector<std::string> ports; // --port, in order: exactly these slots
    std::string slotsFile;          // --slots FILE: "LABEL PORT" per line
    int simulatedSlots = 4;         // --slots N with --simulate
    bool simulate = false;          // --simulate[=SCENARIO]: simulated slots
    std::string scenario = "healthy";
    bool virtualTime = false; // simulated children on their own virtual clocks
    int64_t stopAfterMs = -1; // with --virtual-time: each child ends after this long
    int64_t count = -1;       // --count: the lot, devices to pass; -1 no limit
    std::string lot;          // --lot NAME; "" none
    std::string operatorName; // --operator NAME; "" none
    bool journal = false;     // --journal: each record to the systemd journal too
    bool json = false;        // --json: events on stdout instead of the screen or lines
    std::string recordPath;   // --record FILE; "" none
    std::string childProgram; // the program each slot runs; "" this very program
    std::vector<std::string> childOptions; // given to every child too (the catalogue in use)
    // The data set the station was started with, named on its screen, in its first event
    // and its lines; each child loads the same one from childOptions.
    bundle::DataSetInfo dataSet = bundle::CompiledInDataSet();
};

// The station's options from the program's command line (--station and its options) and
// the data set the program chose before it.
StationOptions FromConsoleOptions(const ConsoleOptions& options,
                                  const bundle::DataSetInfo& dataSet);

// Runs the station; returns the process's exit code (0 ended as asked with no device
// failed, EXIT_DEVICE_FAILED, EXIT_RECORD_FAILED, 1 could not start, 128 + signal when
// stopped at once).
int RunStation(const StationOptions& options);

// kestrel --summary FILE...: the station's totals read back from record files, as a table
// (or one JSON document with json). Returns the exit code: 0, or 1 when a file cannot be
// read.
int RunSummary(const std::vector<std::string>& files, bool json);

} // namespace station
