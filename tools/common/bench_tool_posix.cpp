// What the bench-playing tools share (POSIX: the status folder's write permission is asked
// of the system).
#include "tools/common/bench_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "kestrel_build_info.h"
#include "sim/scenario.h"

namespace {

int UsageError(const BenchToolSyntax& syntax, const std::string& text) {
    std::fprintf(stderr, "%s: error: %s (try --help)\n", syntax.program, text.c_str());
    return 2;
}

bool Among(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A status file is rewritten while the tool runs: a folder that is missing or not writable
// would otherwise go unnoticed until the first write failed silently.
std::string StatusPathProblem(const std::string& value) {
    const std::string folder = std::filesystem::path(value).parent_path().string();
    const std::string shown = folder.empty() ? "." : folder;
    std::error_code ec;
    if (!std::filesystem::is_directory(shown, ec)) {
        return "--status: the folder '" + shown + "' does not exist";
    }
    if (std::filesystem::is_directory(value, ec)) {
        return "--status: '" + value + "' is a folder, not a file";
    }
    if (access(shown.c_str(), W_OK) != 0) {
        return "--status: the folder '" + shown + "' is not writable";
    }
    return "";
}

} // namespace

int ParseBenchToolOptions(int argc, const char* const* argv, const BenchToolSyntax& syntax,
                          BenchToolOptions* out) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(syntax.usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::fputs(kestrel_build::VersionLine(syntax.program).c_str(), stdout);
            return 0;
        }
        if (arg == "--list") {
            for (const std::string& name : sim::ScenarioNames()) {
                std::printf("%-14s %s\n", name.c_str(), sim::ScenarioDescription(name).c_str());
            }
            return 0;
        }
        if (Among(syntax.flagOptions, arg)) {
            out->flags.insert(arg);
            continue;
        }
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        if (const std::size_t eq = arg.find('=');
            arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        if (name != "--scenario" && name != "--seed" && name != "--status" &&
            !Among(syntax.valueOptions, name)) {
            return UsageError(syntax, arg.rfind("-", 0) == 0 ? "unknown option '" + arg + "'"
                                                             : "unexpected argument '" + arg + "'");
        }
        if (!hasValue && i + 1 < argc) {
            value = argv[++i];
            hasValue = true;
        }
        if (!hasValue || value.empty()) {
            return UsageError(syntax, name + " needs a value");
        }
        if (name == "--scenario") {
            if (!Among(sim::ScenarioNames(), value)) {
                std::string known;
                for (const std::string& n : sim::ScenarioNames()) {
                    known += (known.empty() ? "" : ", ") + n;
                }
                return UsageError(syntax,
                                  "--scenario: '" + value + "' is not a scenario (" + known + ")");
            }
            out->scenario = value;
        } else if (name == "--seed") {
            const bool digits = value.find_first_not_of("0123456789") == std::string::npos;
            if (!digits) {
                return UsageError(syntax, "--seed: '" + value + "' is not a number");
            }
            errno = 0;
            out->seed = std::strtoull(value.c_str(), nullptr, 10);
            if (errno == ERANGE) {
                return UsageError(syntax, "--seed: " + value + " is out of range (0 to 2^64 - 1)");
            }
        } else if (name == "--status") {
            const std::string problem = StatusPathProblem(value);
            if (!problem.empty()) {
                return UsageError(syntax, problem);
            }
            out->statusPath = value;
        } else {
            out->values[name] = value;
        }
    }
    return -1;
}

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

void WriteStatus(const std::string& path, const std::string& text) {
    if (path.empty()) {
        return;
    }
    const std::string temp = path + ".tmp";
    std::ofstream(temp) << text;
    std::rename(temp.c_str(), path.c_str());
}
