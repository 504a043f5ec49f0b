// What the tools that play a simulated bench for a program in another process share
// (kestrel-vdev on a pseudo-terminal, kestrel-ft232r on USB/IP): the command line (the
// scenario, its seed, a status file, --list, --help and --version, plus the options of the
// tool itself; every value is checked before anything is opened, and every wrong word is
// an error that names it), and the report of what each device holds.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim {
class Bench;
}

struct BenchToolOptions {
    std::string scenario = "healthy";
    uint64_t seed = 1;
    std::string statusPath;                    // "": none
    std::map<std::string, std::string> values; // the tool's own options that take a value
    std::set<std::string> flags;               // the tool's own options without a value
};

// What the tool adds to the shared options.
struct BenchToolSyntax {
    const char* program;                   // "kestrel-vdev"
    const char* usage;                     // the --help text
    std::vector<std::string> valueOptions; // e.g. "--serial"
    std::vector<std::string> flagOptions;  // e.g. "--settings-break"
};

// One line per device of the bench, what it holds now, and a summary line: what the tools
// print when they stop and keep in their status file.
std::string Holdings(const sim::Bench& bench);

// Replaces the status file at `path` with `text` as one step (through a temporary file
// beside it), so a reader never sees half of it; nothing for an empty path.
void WriteStatus(const std::string& path, const std::string& text);

// Reads the command line into *out. Returns -1 to go on, otherwise the exit status: 0 after
// --help, --version or --list (each printed on standard output), 2 for a wrong command
// line (said on standard error). Values take both "--opt=value" and "--opt value".
int ParseBenchToolOptions(int argc, const char* const* argv, const BenchToolSyntax& syntax,
                          BenchToolOptions* out);
