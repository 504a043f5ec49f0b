// The command line: options with values in both forms, and the usage text.
#include "ui/console/options.h"

#include <cstring>
#include <vector>

#include "sim/scenario.h"
#include "ui/console/outcome.h"

namespace {

constexpr std::size_t MAX_NUMBER_DIGITS = 12;

// A whole number of milliseconds, or -1.
int64_t Milliseconds(const std::string& text) {
    if (text.empty() || text.size() > MAX_NUMBER_DIGITS ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoll(text);
}

// Seconds with up to three decimals, as milliseconds, or -1.
int64_t SecondsAsMs(const std::string& text) {
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (whole.empty() || fraction.size() > 3 || (dot != std::string::npos && fraction.empty())) {
        return -1;
    }
    const int64_t seconds = Milliseconds(whole);
    fraction.resize(3, '0');
    const int64_t ms = Milliseconds(fraction);
    return seconds < 0 || ms < 0 ? -1 : seconds * 1000 + ms;
}

std::string ScenarioList() {
    std::string names;
    for (const std::string& n : sim::ScenarioNames()) {
        names += (names.empty() ? "" : ", ") + n;
    }
    return names;
}

} // namespace

int ParseConsoleOptions(int argc, const char* const* argv, ConsoleOptions* out,
                        std::string* error) {
    *out = ConsoleOptions{};
    const auto fail = [error](const std::string& why) {
        *error = why;
        return EXIT_USAGE;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        const std::string name = arg.rfind("--", 0) == 0 ? arg.substr(0, eq) : arg;
        const bool inlineValue = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        // The value of an option that takes one: after '=', or the next argument (which
        // must not be another option).
        std::string value;
        const auto takeValue = [&]() {
            if (inlineValue) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
                value = argv[++i];
            }
            return !value.empty();
        };
        if (name == "--help" || name == "-h") {
            out->help = true;
        } else if (name == "--version") {
            out->version = true;
        } else if (name == "--once") {
            out->once = true;
        } else if (name == "--identify") {
            out->identify = true;
        } else if (name == "--json") {
            out->json = true;
        } else if (name == "--continuous") {
            out->continuous = true;
        } else if (name == "--list-ports") {
            out->listPorts = true;
        } else if (name == "--list-firmware") {
            out->listFirmware = true;
        } else if (name == "--virtual-time") {
            out->virtualTime = true;
        } else if (name == "--simulate") {
            out->simulate = true;
            if (inlineValue) {
                out->scenario = arg.substr(eq + 1);
                if (out->scenario.empty()) {
                    return fail("--simulate= needs a scenario (scenarios: " + ScenarioList() + ")");
                }
                if (sim::ScenarioDescription(out->scenario).empty()) {
                    return fail("--simulate: unknown scenario '" + out->scenario +
                                "' (scenarios: " + ScenarioList() + ")");
                }
            }
        } else if (name == "--port") {
            if (!takeValue()) {
                return fail("--port needs a value: the path of the serial port");
            }
            out->port = value;
        } else if (name == "--record") {
            if (!takeValue()) {
                return fail("--record needs a value: the file to append records to");
            }
            out->recordPath = value;
        } else if (name == "--stop-after") {
            if (!takeValue()) {
                return fail("--stop-after needs a value: milliseconds");
            }
            out->stopAfterMs = Milliseconds(value);
            if (out->stopAfterMs < 0) {
                return fail("--stop-after needs a number of milliseconds, not '" + value + "'");
            }
        } else if (name == "--timeout") {
            if (!takeValue()) {
                return fail("--timeout needs a value: seconds");
            }
            out->timeoutMs = SecondsAsMs(value);
            if (out->timeoutMs < 0) {
                return fail("--timeout needs a number of seconds, not '" + value + "'");
            }
        } else {
            return fail("unknown option '" + arg + "' (try --help)");
        }
        const bool flag = name != "--port" && name != "--record" && name != "--stop-after" &&
                          name != "--timeout" && name != "--simulate";
        if (flag && inlineValue) {
            return fail(name + " takes no value");
        }
    }
    if (!out->port.empty() && out->simulate) {
        return fail("--port names a real serial port: leave out --simulate");
    }
    if (out->virtualTime && !out->simulate) {
        return fail("--virtual-time runs the simulated device only: add --simulate");
    }
    if (out->once && out->identify) {
        return fail("--once and --identify: give one of them");
    }
    if (out->continuous && (out->once || out->identify)) {
        return fail("--continuous updates device after device: leave out --once and --identify");
    }
    if (out->timeoutMs >= 0 && !out->once && !out->identify) {
        return fail("--timeout limits a --once or --identify run: add one of them");
    }
    return 0;
}

std::string ConsoleUsage() {
    std::string scenarios;
    for (const std::string& n : sim::ScenarioNames()) {
        scenarios += "  " + n + std::string(n.size() < 16 ? 16 - n.size() : 1, ' ') +
                     sim::ScenarioDescription(n) + "\n";
    }
    return "Usage: kestrel [--port PATH | --simulate[=SCENARIO] [--virtual-time]]\n"
           "               [--once | --identify] [--timeout SECONDS] [--record FILE]\n"
           "               [--continuous] [--json] [--stop-after MS]\n"
           "       kestrel [--json] --list-ports | --list-firmware | --version\n"
           "       kestrel --help\n"
           "\n"
           "Updates the firmware of the device behind the FT232R USB adapter and shows the\n"
           "ten lines of the status log; after each update it asks whether to update\n"
           "another device. When standard output is not a terminal it writes a transcript\n"
           "instead: one line per log change, question, answer, note and outcome, each\n"
           "with the milliseconds since start. Answers come from standard input, one line\n"
           "each (y, yes, n or no); end of input answers No.\n"
           "\n"
           "  --port PATH            use this serial port instead of looking for the adapter\n"
           "                         by its name; best the stable /dev/serial/by-id/... link\n"
           "  --simulate[=SCENARIO]  a simulated bench instead of the adapter (healthy)\n"
           "  --virtual-time         run the simulation on virtual time, as fast as it goes\n"
           "  --once                 update one device, then exit with its outcome's code,\n"
           "                         without waiting for the unplug or asking\n"
           "  --identify             identify the device and tell what would be programmed;\n"
           "                         programs nothing\n"
           "  --timeout SECONDS      with --once or --identify: the longest wait for an\n"
           "                         adapter and a device (on the program's clock)\n"
           "  --continuous           update one device after another without asking; SIGUSR1\n"
           "                         finishes the device under way, then ends\n"
           "  --record FILE          append one JSON line per device outcome to FILE\n"
           "  --json                 JSON Lines events on standard output, one per event;\n"
           "                         with --version, --list-ports or --list-firmware one\n"
           "                         JSON document\n"
           "  --stop-after MS        end after MS milliseconds of the program's clock\n"
           "  --list-ports           list the serial ports and whether kestrel would use them\n"
           "  --list-firmware        list the compiled-in firmware catalogue\n"
           "  --help, -h             this text\n"
           "  --version              the program's version and its catalogue\n"
           "\n"
           "Exit codes:\n" +
           ExitCodeTable() +
           "\n"
           "Scenarios of --simulate:\n" +
           scenarios +
           "\n"
           "More: man kestrel\n";
}
