// What the bench-playing tools share (POSIX: the status folder is tried for real).
#include "tools/common/bench_tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "kestrel_build_info.h"
#include "sim/scenario.h"

namespace {

// These ids are 0 to 5, all below FIRST_TOOL_OPTION (100), so a tool's own ids cannot clash with
// them.
enum SharedOption { SCENARIO, SEED, STATUS, LIST, HELP, VERSION };

// The parse table is LEADING, then the tool's own rows, then TRAILING, so --help lists the shared
// value options first and the actions last.
const cli::Option LEADING[] = {
    {SCENARIO, "--scenario", cli::Value::Required, "NAME",
     "the simulated bench (default healthy; --list shows them)"},
    {SEED, "--seed", cli::Value::Required, "N",
     "seed of the scenarios with random faults (default 1)"},
    {STATUS, "--status", cli::Value::Required, "FILE",
     "keep what each device holds in FILE while running"},
};
const cli::Option TRAILING[] = {
    {LIST, "--list", cli::Value::None, nullptr, "list the scenarios it plays", cli::ACTION},
    {HELP, "--help", cli::Value::None, nullptr, "this text", cli::ACTION, 'h'},
    {VERSION, "--version", cli::Value::None, nullptr, "the version", cli::ACTION},
};

// The scenarios a tool that is the adapter can play.
std::string ScenarioList() {
    // Builds a comma-separated list of the scenarios that have an adapter; it is shown in the
    // error for an unknown --scenario name.
    std::string known;
    for (const std::string& n : sim::ScenarioNames()) {
        if (sim::ScenarioHasAdapter(n)) {
            known += (known.empty() ? "" : ", ") + n;
        }
    }
    return known;
}

} // namespace

// A path without a folder part is checked against "."; "status.txt" makes shown ".". The probe
// uses path + ".tmp", the same temporary file WriteStatus writes through.
std::string StatusPathProblem(const std::string& option, const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const std::string shown = folder.empty() ? "." : folder;
    std::error_code ec;
    if (!std::filesystem::is_directory(shown, ec)) {
        return option + ": the folder '" + shown + "' does not exist";
    }
    if (std::filesystem::is_directory(path, ec)) {
        return option + ": '" + path + "' is a folder, not a file";
    }
    // Permission bits do not tell everything (root may write anywhere the bits say, yet not
    // make a file in /proc): make the temporary file the writes go through, and remove it.
    const std::string temp = path + ".tmp";
    // A temporary file that was already there is opened without truncation and left in place; only
    // a file this probe made is unlinked.
    const bool existed = access(temp.c_str(), F_OK) == 0;
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return option + ": cannot write in the folder '" + shown + "': " + std::strerror(errno);
    }
    close(fd);
    if (!existed) {
        unlink(temp.c_str());
    }
    return "";
}

// Values are checked in command-line order, so every --scenario and --status given is checked, yet
// only the last one is kept. A tool's own option goes to checkOwn first; if accepted, a flag lands
// in flags, a valued option replaces its entry in values and is appended to every.
int ParseBenchToolOptions(int argc, const char* const* argv, const BenchToolSyntax& syntax,
                          BenchToolOptions* out) {
    std::vector<cli::Option> table(std::begin(LEADING), std::end(LEADING));
    table.insert(table.end(), syntax.own.begin(), syntax.own.end());
    table.insert(table.end(), std::begin(TRAILING), std::end(TRAILING));
    cli::CommandLine line;
    if (const std::string why = cli::Parse(argc, argv, {table, 0}, &line); !why.empty()) {
        return cli::UsageError(syntax.program, why);
    }
    for (const cli::Given& g : line.given) {
        const int id = g.option->id;
        if (id == SCENARIO) {
            // An empty description means the name is unknown; a known name without an adapter gets
            // its own message below.
            if (sim::ScenarioDescription(g.value).empty()) {
                return cli::UsageError(syntax.program, "--scenario: '" + g.value +
                                                           "' is not a scenario (" +
                                                           ScenarioList() + ")");
            }
            if (!sim::ScenarioHasAdapter(g.value)) {
                return cli::UsageError(syntax.program,
                                       "--scenario: '" + g.value +
                                           "' has no adapter throughout, and " + syntax.program +
                                           " is the adapter (kestrel --simulate=" + g.value +
                                           " plays it)");
            }
            out->scenario = g.value;
        } else if (id == SEED) {
            if (const std::string why = cli::WholeNumber(g, 0, UINT64_MAX, &out->seed);
                !why.empty()) {
                return cli::UsageError(syntax.program, why);
            }
        } else if (id == STATUS) {
            if (const std::string why = StatusPathProblem("--status", g.value); !why.empty()) {
                return cli::UsageError(syntax.program, why);
            }
            out->statusPath = g.value;
        } else if (const std::string why = syntax.checkOwn != nullptr ? syntax.checkOwn(g) : "";
                   !why.empty()) {
            return cli::UsageError(syntax.program, why);
        } else if (g.option->value == cli::Value::None) {
            out->flags.insert(id);
        } else {
            out->values[id] = g.value;
            out->every[id].push_back(g.value);
        }
    }
    // Values first: a wrong command line is never answered as if it were right.
    if (const cli::Given* action = line.Action()) {
        // No case is given for LIST, so it reaches default, which lists the scenarios.
        switch (action->option->id) {
        case HELP:
            std::printf("%s\n%s%s", syntax.about, cli::OptionHelp(table).c_str(),
                        syntax.exitStatus);
            return 0;
        case VERSION:
            std::fputs(kestrel_build::VersionLine(syntax.program).c_str(), stdout);
            return 0;
        default:
            for (const std::string& name : sim::ScenarioNames()) {
                if (sim::ScenarioHasAdapter(name)) {
                    // A scenario's name starts its line; its description is wrapped
                    // under it, indented, so scripts take the names from the first column.
                    std::fputs(cli::Hanging(name, 15, sim::ScenarioDescription(name)).c_str(),
                               stdout);
                }
            }
            return 0;
        }
    }
    return -1;
}

// Devices come in the order bench.Devices() returns them, each formatted into a 256-byte line; the
// summary line is always last.
std::string Holdings(const sim::Bench& bench) {
    std::string out;
    for (const sim::HeldFirmware& d : bench.Devices()) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "device %d%s slot %d complete %s updates %u records %u foreign %u "
                      "codeS %u->%u plugged %s\n",
                      d.device, d.behind ? " behind" : "", d.slot, d.complete ? "yes" : "no",
                      d.updates, d.recordsAccepted, d.foreignRecords, d.startCodeS, d.codeS,
                      d.plugged ? "yes" : "no");
        out += line;
    }
    out += "summary " + bench.Summary() + "\n";
    return out;
}

// Text goes to path + ".tmp" first; the rename happens only if writing and closing left the stream
// good, and rename then replaces the old file in one step.
bool WriteStatus(const std::string& path, const std::string& text) {
    if (path.empty()) {
        return true;
    }
    const std::string temp = path + ".tmp";
    std::ofstream file(temp);
    file << text;
    file.close();
    return file && std::rename(temp.c_str(), path.c_str()) == 0;
}
