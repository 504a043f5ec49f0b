// The command line: one row per option, read by the shared parser; the checks that need
// more than one option; and the usage text of --help, made from the same rows.
#include "ui/console/options.h"

#include <cstdint>
#include <span>

#include "cli/command_line.h"
#include "sim/scenario.h"
#include "ui/console/outcome.h"

namespace {

// The ids tie each OPTIONS row to its case in Apply. CheckCombination also compares them directly
// for LIST_FIRMWARE, VERSION, JSON and SUMMARY, so a renamed or removed id must be changed in all
// three places.
enum OptionId {
    PORT,
    SIMULATE,
    VIRTUAL_TIME,
    ONCE,
    IDENTIFY,
    CONTINUOUS,
    TIMEOUT,
    RECORD,
    STOP_AFTER,
    JSON,
    STATION,
    SLOTS,
    COUNT,
    LOT,
    OPERATOR,
    JOURNAL,
    CATALOGUE,
    TRUST,
    ALLOW_OLDER,
    SUMMARY,
    LIST_PORTS,
    LIST_FIRMWARE,
    HELP,
    VERSION,
};

// Where an option belongs, beyond what the parser knows. A one-shot command (an ACTION
// that is not a RUN_MODE) takes only --json and, where it names one, the catalogue options;
// every other option is one of a run.
constexpr unsigned RUN_MODE = cli::PROGRAM_FLAGS << 0;         // an ACTION that runs devices
// Each flag is a separate bit starting at cli::PROGRAM_FLAGS, so the flags can be ORed with
// cli::ACTION and tested one by one with a mask.
constexpr unsigned STATION_ONLY = cli::PROGRAM_FLAGS << 1;     // with --station only
constexpr unsigned CATALOGUE_OPTION = cli::PROGRAM_FLAGS << 2; // the catalogue in use

// A run mode is both an action for the parser and RUN_MODE for CheckCombination. A plain
// cli::ACTION row is therefore a one-shot command.
constexpr unsigned RUN_ACTION = cli::ACTION | RUN_MODE;

// Each row gives the id, the spelling, whether a value is taken, the value's name in the help, the
// help text, the flags, and for --help the short letter 'h'. The "\n" in a help text starts a new
// help line. A row without flags is a run option that no one-shot command accepts.
const cli::Option OPTIONS[] = {
    {PORT, "--port", cli::Value::Required, "PATH",
     "use this serial port instead of looking for the adapter\n"
     "by its name; best the stable /dev/serial/by-id/... link;\n"
     "with --station, once per slot"},
    {SIMULATE, "--simulate", cli::Value::Optional, "SCENARIO",
     "a simulated bench instead of the adapter (healthy)"},
    {VIRTUAL_TIME, "--virtual-time", cli::Value::None, nullptr,
     "run the simulation on virtual time, as fast as it goes"},
    {ONCE, "--once", cli::Value::None, nullptr,
     "update one device, then exit with its outcome's code,\n"
     "without waiting for the unplug or asking",
     RUN_ACTION},
    {IDENTIFY, "--identify", cli::Value::None, nullptr,
     "identify the device and tell what would be programmed;\n"
     "programs nothing",
     RUN_ACTION},
    {CONTINUOUS, "--continuous", cli::Value::None, nullptr,
     "update one device after another without asking, waiting\n"
     "for each to be unplugged",
     RUN_ACTION},
    {TIMEOUT, "--timeout", cli::Value::Required, "SECONDS",
     "with --once or --identify: the longest wait for an\n"
     "adapter and a device (on the program's clock)"},
    {RECORD, "--record", cli::Value::Required, "FILE",
     "append one JSON line per device outcome to FILE"},
    {STOP_AFTER, "--stop-after", cli::Value::Required, "MS",
     "end after MS milliseconds of the program's clock"},
    {JSON, "--json", cli::Value::None, nullptr,
     "JSON events on standard output instead of the screen or\n"
     "transcript (also for the one-shot commands)"},
    {STATION, "--station", cli::Value::None, nullptr,
     "serve several adapters at once, one slot each: every\n"
     "FT232R found, or the ports given with --port",
     RUN_ACTION},
    {SLOTS, "--slots", cli::Value::Required, "FILE|N",
     "with --station: the slots' labels, a LABEL PORT line each;\n"
     "with --simulate a number: that many simulated slots",
     STATION_ONLY},
    {COUNT, "--count", cli::Value::Required, "N",
     "with --station: the lot; end once N devices have passed\n"
     "(updated, or already up to date)",
     STATION_ONLY},
    {LOT, "--lot", cli::Value::Required, "NAME", "with --station: the lot, kept in every record",
     STATION_ONLY},
    {OPERATOR, "--operator", cli::Value::Required, "NAME",
     "with --station: the operator, kept in every record", STATION_ONLY},
    {JOURNAL, "--journal", cli::Value::None, nullptr,
     "with --station: each record to the system journal too", STATION_ONLY},
    {CATALOGUE, "--catalogue", cli::Value::Required, "FILE.kcat",
     "the firmware of this signed catalogue bundle instead of\n"
     "the compiled-in catalogue",
     CATALOGUE_OPTION},
    {TRUST, "--trust", cli::Value::Required, "KEY.pub",
     "with --catalogue: trust this public key too (repeatable)", CATALOGUE_OPTION},
    {ALLOW_OLDER, "--allow-older", cli::Value::None, nullptr,
     "with --catalogue: take a bundle older than the\n"
     "compiled-in catalogue",
     CATALOGUE_OPTION},
    {SUMMARY, "--summary", cli::Value::Operands, "FILE...",
     "the totals of these record files, as a station ends with", cli::ACTION},
    {LIST_PORTS, "--list-ports", cli::Value::None, nullptr,
     "list the serial ports and whether kestrel would use them", cli::ACTION},
    {LIST_FIRMWARE, "--list-firmware", cli::Value::None, nullptr, "list the firmware catalogue",
     cli::ACTION},
    {HELP, "--help", cli::Value::None, nullptr, "this text", cli::ACTION, 'h'},
    {VERSION, "--version", cli::Value::None, nullptr, "the program's version and its catalogue",
     cli::ACTION},
};

// The program's clock counts milliseconds in 32 bits (it wraps after 49.7 days): a wait
// or a stop beyond it would never come.
constexpr uint64_t CLOCK_LIMIT_MS = UINT32_MAX;
// The shortest --timeout. A device that is there has answered its identity request some
// 0.1 s after the start (0.08 to 0.17 s, kestrel --identify on kestrel-vdev's pty); a wait
// shorter than that ends the run as "no device" beside a healthy one.
constexpr uint64_t MIN_TIMEOUT_MS = 250;
// Upper bounds for --slots N and --count N; both start at 1, so 0 is refused by WholeNumber.
constexpr uint64_t MAX_SIMULATED_SLOTS = 64;
constexpr uint64_t MAX_COUNT = 1'000'000'000;

// The names are joined with ", ", and the result is empty when there are no scenarios; it is used
// only inside error messages.
std::string ScenarioList() {
    std::string names;
    for (const std::string& n : sim::ScenarioNames()) {
        names += (names.empty() ? "" : ", ") + n;
    }
    return names;
}

// A name kept in records and shown on a screen: printable, on one line.
std::string CheckName(const cli::Given& g) {
    // The cast makes bytes of 0x80 and above compare as large values, so they pass. Only the C0
    // controls and DEL are refused.
    for (const char c : g.value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return std::string(g.option->name) + ": the name holds a control character";
        }
    }
    return "";
}

// Takes one option into *out, checking its value. Returns "" or the mistake.
std::string Apply(const cli::Given& g, ConsoleOptions* out) {
    // number and why are shared by the cases that parse a value. why stays "" for options that
    // take no value or are not checked.
    uint64_t number = 0;
    std::string why;
    switch (g.option->id) {
    case PORT:
        // Every --port is kept for --station, and port holds the first one. A second --port
        // outside a station is refused later in CheckCombination, not here.
        out->ports.push_back(g.value);
        if (out->port.empty()) {
            out->port = g.value;
        }
        break;
    case SIMULATE:
        out->simulate = true;
        // A bare --simulate has no value and leaves scenario empty. "--simulate=" has an empty
        // value and is refused.
        if (g.hasValue) {
            out->scenario = g.value;
            if (g.value.empty()) {
                return "--simulate= needs a scenario (scenarios: " + ScenarioList() + ")";
            }
            if (sim::ScenarioDescription(g.value).empty()) {
                return "--simulate: unknown scenario '" + g.value +
                       "' (scenarios: " + ScenarioList() + ")";
            }
        }
        break;
    case VIRTUAL_TIME:
        out->virtualTime = true;
        break;
    case ONCE:
        out->once = true;
        break;
    case IDENTIFY:
        out->identify = true;
        break;
    case CONTINUOUS:
        out->continuous = true;
        break;
    case TIMEOUT:
        // Three decimals turn seconds into milliseconds: "1.5" gives 1500, and the range is 250 to
        // UINT32_MAX ms. When that fails, a second parse over 0 to 250 ms tells a too-short wait
        // apart. For example, "0.1" gives 100 and gets the special message, while "abc" or a
        // number that is too large keeps the first message.
        why = cli::ScaledDecimal(g, 3, MIN_TIMEOUT_MS, CLOCK_LIMIT_MS, "seconds", &number);
        if (!why.empty() && cli::ScaledDecimal(g, 3, 0, MIN_TIMEOUT_MS, "", &number).empty()) {
            return "--timeout: " + g.value +
                   " seconds ends the wait before a device that is there has answered; give "
                   "0.25 to 4294967.295 seconds, or leave --timeout out to wait without end";
        }
        // On a failed parse the earlier value is kept; the message in why ends the whole parse
        // anyway.
        out->timeoutMs = why.empty() ? static_cast<int64_t>(number) : out->timeoutMs;
        break;
    case RECORD:
        out->recordPath = g.value;
        break;
    case STOP_AFTER:
        // Whole milliseconds only (0 decimals), from 0 up to the clock's limit.
        why = cli::ScaledDecimal(g, 0, 0, CLOCK_LIMIT_MS, "milliseconds", &number);
        out->stopAfterMs = why.empty() ? static_cast<int64_t>(number) : out->stopAfterMs;
        break;
    case JSON:
        out->json = true;
        break;
    case STATION:
        out->station = true;
        break;
    case SLOTS:
        // A word of digits counts slots; a slots file of such a name is given as ./4.
        if (g.value.find_first_not_of("0123456789") == std::string::npos) {
            why = cli::WholeNumber(g, 1, MAX_SIMULATED_SLOTS, &number);
            // A count out of range leaves 0 slots, and why carries the mistake.
            out->simulatedSlots = why.empty() ? static_cast<int>(number) : 0;
            out->slotsFile.clear();
        } else {
            out->slotsFile = g.value;
            out->simulatedSlots = 0;
        }
        break;
    case COUNT:
        why = cli::WholeNumber(g, 1, MAX_COUNT, &number);
        out->count = why.empty() ? static_cast<int64_t>(number) : out->count;
        break;
    case LOT:
        // The name is stored even when it holds a control character. The returned message stops
        // the parse before the name can be used.
        why = CheckName(g);
        out->lot = g.value;
        break;
    case OPERATOR:
        why = CheckName(g);
        out->operatorName = g.value;
        break;
    case JOURNAL:
        out->journal = true;
        break;
    case CATALOGUE:
        out->cataloguePath = g.value;
        break;
    case TRUST:
        out->trustFiles.push_back(g.value);
        break;
    case ALLOW_OLDER:
        out->allowOlder = true;
        break;
    case SUMMARY:
        // --summary itself holds no value; ParseConsoleOptions copies the operands once all
        // options are applied.
        break; // its files are the operands
    case LIST_PORTS:
        out->listPorts = true;
        break;
    case LIST_FIRMWARE:
        out->listFirmware = true;
        break;
    case HELP:
        out->help = true;
        break;
    case VERSION:
        out->version = true;
        break;
    // Every id has a case above, so this is reached only by an id missing from the switch.
    default:
        break;
    }
    return why;
}

// The checks that need the whole command line: what goes with what. Returns "" or the
// mistake, naming both options.
std::string CheckCombination(const cli::CommandLine& line, const ConsoleOptions& o) {
    const cli::Given* action = line.Action();
    // One-shot means an action without RUN_MODE: --summary, --list-ports, --list-firmware, --help
    // or --version. A run (or no action) skips the first loop's refusals.
    const bool oneShot = action != nullptr && (action->option->flags & RUN_MODE) == 0;
    const std::string actionName = action != nullptr ? action->option->name : "";
    for (const cli::Given& g : line.given) {
        const unsigned flags = g.option->flags;
        // Rows that are actions, and --json, are never refused by a one-shot command in this loop.
        if (!oneShot || (flags & cli::ACTION) != 0 || g.option->id == JSON) {
            continue;
        }
        // Only --list-firmware and --version show a catalogue, so only they take catalogue
        // options. For example, "--list-ports --trust k.pub" is told as "--list-ports does not
        // take --trust".
        const bool namesCatalogue =
            action->option->id == LIST_FIRMWARE || action->option->id == VERSION;
        if ((flags & CATALOGUE_OPTION) == 0 || !namesCatalogue) {
            return actionName + " does not take " + g.option->name;
        }
    }
    // A --summary with no operands has no files to add up.
    if (action != nullptr && action->option->id == SUMMARY && o.summaryFiles.empty()) {
        return "--summary needs a FILE: the record files to add up";
    }
    for (const cli::Given& g : line.given) {
        // For example, "--count 5" without --station is refused, naming --count.
        if ((g.option->flags & STATION_ONLY) != 0 && !o.station) {
            return std::string(g.option->name) + " is an option of --station: add --station";
        }
    }
    // For example, "--port a --port b" without --station gives "--port given 2 times".
    if (o.ports.size() > 1 && !o.station) {
        return "--port given " + std::to_string(o.ports.size()) +
               " times: more than one port is for --station";
    }
    if (!o.port.empty() && o.simulate) {
        return "--port names a real serial port: leave out --simulate";
    }
    if (o.virtualTime && !o.simulate) {
        return "--virtual-time runs the simulated device only: add --simulate";
    }
    if (o.simulatedSlots > 0 && !o.simulate) {
        return "--slots " + std::to_string(o.simulatedSlots) +
               " counts simulated slots: add --simulate, or give a slots file";
    }
    // A timeoutMs of 0 or more counts as given, and only --once or --identify runs use it.
    if (o.timeoutMs >= 0 && !o.once && !o.identify) {
        return "--timeout limits a --once or --identify run: add one of them";
    }
    // When both --trust and --allow-older come without --catalogue, --trust is the one named.
    if ((!o.trustFiles.empty() || o.allowOlder) && o.cataloguePath.empty()) {
        return std::string(!o.trustFiles.empty() ? "--trust" : "--allow-older") +
               " is about a --catalogue bundle: add --catalogue";
    }
    return "";
}

} // namespace

// Returns 0 with *out filled, or EXIT_USAGE with one message ending in " (try --help)". Value
// mistakes are checked first, then the parser's own mistake, then the combinations; *out is reset
// first so no earlier call's options leak in.
int ParseConsoleOptions(int argc, const char* const* argv, ConsoleOptions* out,
                        std::string* error) {
    *out = ConsoleOptions{};
    cli::CommandLine line;
    const std::string parsed = cli::Parse(argc, argv, {OPTIONS, 0}, &line);
    // The options before a mistake are taken in order, so the first mistake is the one told.
    for (const cli::Given& g : line.given) {
        // A bad value in an option before the parser's stopping point is reported ahead of the
        // parser's own message.
        if (const std::string why = Apply(g, out); !why.empty()) {
            *error = why + " (try --help)";
            return EXIT_USAGE;
        }
    }
    if (!parsed.empty()) {
        *error = parsed + " (try --help)";
        return EXIT_USAGE;
    }
    // Operands become summary files only with --summary; otherwise they are left unused here.
    if (line.Has(SUMMARY)) {
        out->summaryFiles = line.operands;
    }
    if (const std::string why = CheckCombination(line, *out); !why.empty()) {
        *error = why + " (try --help)";
        return EXIT_USAGE;
    }
    return 0;
}

// The option lines come from OPTIONS and the exit codes from ExitCodeTable, so the help text
// matches what is parsed and returned. Each scenario gets a row whose description hangs at column
// 18.
std::string ConsoleUsage() {
    std::string scenarios;
    for (const std::string& n : sim::ScenarioNames()) {
        scenarios += cli::Hanging("  " + n, 18, sim::ScenarioDescription(n));
    }
    return "Usage: kestrel [--port PATH | --simulate[=SCENARIO] [--virtual-time]]\n"
           "               [--once | --identify | --continuous] [--timeout SECONDS]\n"
           "               [--record FILE] [--stop-after MS] [--json]\n"
           "               [--catalogue FILE.kcat [--trust KEY.pub]... [--allow-older]]\n"
           "       kestrel --station [--port PATH]... [--slots FILE|N] [--count N]\n"
           "               [--lot NAME] [--operator NAME] [--journal] [option ...]\n"
           "       kestrel --summary FILE...\n"
           "       kestrel --list-ports | --list-firmware | --help | --version\n"
           "\n"
           "Updates the firmware of the device behind the FT232R USB adapter and shows the\n"
           "ten lines of the status log; after each update it asks whether to update\n"
           "another device. When standard output is not a terminal it writes a transcript\n"
           "instead: one line per log change, question, answer, note and outcome, each\n"
           "with the milliseconds since start. Answers come from standard input, one line\n"
           "each (y, yes, n or no); end of input answers No.\n"
           "\n" +
           cli::OptionHelp(OPTIONS) +
           "\n"
           "Exit codes:\n" +
           ExitCodeTable() +
           "\n"
           "Scenarios of --simulate:\n" +
           scenarios +
           "\n"
           "More: man kestrel\n";
}
