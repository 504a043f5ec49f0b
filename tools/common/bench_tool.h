// What the tools that play a simulated bench for a program in another process share
// (kestrel-vdev on a pseudo-terminal, kestrel-ft232r on USB/IP): the command line (the
// scenario, its seed, a status file, --list, --help and --version, plus the options of the
// tool itself; every value is checked before anything is opened, and every wrong word is
// an error that names it), and the report of what each device holds.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cli/command_line.h"

namespace sim {
class Bench;
}

// Ids of the tool's own options start here; the shared options take the ids below it.
constexpr int FIRST_TOOL_OPTION = 100;

struct BenchToolOptions {
    std::string scenario = "healthy";
    uint64_t seed = 1;
    std::string statusPath;            // "": none
    std::map<int, std::string> values; // the tool's own options that take a value: the last
    std::map<int, std::vector<std::string>> every; // and every value of each, in order
    std::set<int> flags;                           // the tool's own options without a value
};

// What the tool adds to the shared options.
struct BenchToolSyntax {
    const char* program;              // "kestrel-vdev"
    const char* about;                // --help's synopsis and description, before the options
    const char* exitStatus;           // --help's last lines, after the options
    std::span<const cli::Option> own; // the tool's own rows, ids from FIRST_TOOL_OPTION
    // Checks the value of one of the tool's own options: "" or the reason it is wrong,
    // naming the option. nullptr: any value goes.
    std::string (*checkOwn)(const cli::Given& given) = nullptr;
};

// One line per device of the bench, what it holds now, and a summary line: what the tools
// print when they stop and keep in their status file.
std::string Holdings(const sim::Bench& bench);

// Replaces the status file at `path` with `text` as one step (through a temporary file
// beside it), so a reader never sees half of it. Returns false when it could not be
// written; true for an empty path, which means no status file.
bool WriteStatus(const std::string& path, const std::string& text);

// Why a file cannot be kept up to date at `path` by WriteStatus (its folder is missing or
// not writable, it is a folder, nothing can be made there), for the error of option
// `option`; "" when it can. Tries the temporary file for real and removes it again.
std::string StatusPathProblem(const std::string& option, const std::string& path);

// Reads the command line into *out. Returns -1 to go on, otherwise the exit status: 0 after
// --help, --version or --list (each printed on standard output), 2 for a wrong command
// line (said on standard error). A scenario without an adapter is refused: the tool itself
// is the adapter.
int ParseBenchToolOptions(int argc, const char* const* argv, const BenchToolSyntax& syntax,
                          BenchToolOptions* out);
