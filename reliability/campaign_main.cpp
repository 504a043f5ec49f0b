// kestrel-campaign: runs the fault campaign and prints its table. Exit status 0 when every
// invariant held, 1 when one broke (the findings are listed), 2 for a usage error.
// With --stale-replies it runs the stale-reply measurement instead and prints its table;
// exit status 1 when a device that refuses records out of order was reported updated
// without its image, or a device hung. With --final-window it times the final packet's
// attempts after the last identity check of a cycle, on both cables.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/command_line.h"
#include "reliability/campaign.h"
#include "reliability/final_window.h"
#include "reliability/stale_replies.h"

namespace {

// Option ids. CYCLES also serves as the mode when no action option is given, which means the plain
// campaign.
enum CampaignOption { CYCLES, SEED, RECORDS, STALE_REPLIES, DEVICES, FINAL_WINDOW, HELP };

// The largest image of the small catalogue a run may ask for, in records; the catalogue
// format allows 4100 before the end record.
constexpr uint64_t MAX_RECORDS_PER_IMAGE = 4000;
// Upper bound of --devices; like MAX_RECORDS_PER_IMAGE, it keeps the later narrowing of `number`
// into an int field lossless.
constexpr uint64_t MAX_DEVICES_PER_SLOT = 1'000'000;

// Entries marked cli::ACTION select the mode that Line.Action() reports. The others only set
// values.
const cli::Option OPTIONS[] = {
    {CYCLES, "--cycles", cli::Value::Required, "N", "devices of the campaign (default 10000)"},
    {SEED, "--seed", cli::Value::Required, "S", "seed of the faults (default 1)"},
    {RECORDS, "--records", cli::Value::Required, "R",
     "records of each image of the campaign's catalogue (default 8)"},
    {STALE_REPLIES, "--stale-replies", cli::Value::None, nullptr,
     "run the stale-reply measurement instead", cli::ACTION},
    {DEVICES, "--devices", cli::Value::Required, "N",
     "with --stale-replies: devices per slot (default 100)"},
    {FINAL_WINDOW, "--final-window", cli::Value::None, nullptr,
     "time the final packet's attempts on both cables instead", cli::ACTION},
    {HELP, "--help", cli::Value::None, nullptr, "this text", cli::ACTION, 'h'},
};

const char ABOUT[] = "Usage: kestrel-campaign [--cycles N] [--seed S] [--records R]\n"
                     "       kestrel-campaign --stale-replies [--devices N] [--seed S]\n"
                     "       kestrel-campaign --final-window\n"
                     "\n";

int UsageError(const std::string& why) {
    return cli::UsageError("kestrel-campaign", why);
}

} // namespace

int main(int argc, char** argv) {
    reliability::CampaignOptions options;
    reliability::StaleOptions stale;
    cli::CommandLine line;
    // A parse failure ends the run through UsageError before any option is looked at.
    if (const std::string why = cli::Parse(argc, argv, {OPTIONS, 0}, &line); !why.empty()) {
        return UsageError(why);
    }
    const cli::Given* action = line.Action();
    // With no action option, the mode is CYCLES, the ordinary campaign.
    const int mode = action != nullptr ? action->option->id : CYCLES;
    // Scratch value shared by --records and --devices. Each is range-checked before it is narrowed
    // into an int field.
    uint64_t number = 0;
    for (const cli::Given& g : line.given) {
        std::string why;
        switch (g.option->id) {
        case CYCLES:
            why = cli::WholeNumber(g, 1, UINT64_MAX, &options.cycles);
            break;
        case SEED:
            why = cli::WholeNumber(g, 0, UINT64_MAX, &options.seed);
            break;
        case RECORDS:
            why = cli::WholeNumber(g, 1, MAX_RECORDS_PER_IMAGE, &number);
            options.recordsPerImage = static_cast<int>(number);
            break;
        case DEVICES:
            // --devices is refused outside --stale-replies. The assignment below still runs, but
            // the error returns before the value is used.
            why = mode == STALE_REPLIES ? cli::WholeNumber(g, 1, MAX_DEVICES_PER_SLOT, &number)
                                        : "--devices counts the devices of --stale-replies: "
                                          "add it";
            stale.devicesPerSlot = static_cast<int>(number);
            break;
        default:
            break;
        }
        if (!why.empty()) {
            return UsageError(why);
        }
        // Checked after each value is parsed. --cycles and --records are refused under any action,
        // --help included. --seed is refused only under --final-window, because the stale-reply
        // measurement uses it. For example, `--stale-replies --records 4` ends with "--records is
        // an option of the campaign: leave it out of --stale-replies".
        const bool campaignOnly = g.option->id == CYCLES || g.option->id == RECORDS;
        if (mode != CYCLES && (campaignOnly || (mode == FINAL_WINDOW && g.option->id == SEED))) {
            return UsageError(std::string(g.option->name) + " is an option of the campaign: " +
                              "leave it out of " + action->option->name);
        }
    }
    // Help is printed only once every given option has passed its checks.
    if (mode == HELP) {
        std::printf("%s%s", ABOUT, cli::OptionHelp(OPTIONS).c_str());
        std::printf("\nExit status: 0 every invariant held, 1 one broke, 2 wrong command line.\n");
        return 0;
    }
    const bool staleReplies = mode == STALE_REPLIES;
    const bool finalWindow = mode == FINAL_WINDOW;
    // Measures slot 0 twice, once with each cable setting, and always exits 0, since no invariant
    // is checked here.
    if (finalWindow) {
        const int slot = 0;
        const std::vector<reliability::FinalWindow> windows = {
            reliability::MeasureFinalWindow(slot, true),
            reliability::MeasureFinalWindow(slot, false)};
        std::fputs(reliability::FormatFinalWindows(slot, windows).c_str(), stdout);
        return 0;
    }
    // Taken before either measurement, so the wall time covers the whole run.
    const auto start = std::chrono::steady_clock::now();
    if (staleReplies) {
        stale.seed = options.seed;
        const reliability::StaleTable table = reliability::RunStaleReplies(stale);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fputs(reliability::FormatStaleTable(stale, table, wall).c_str(), stdout);
        bool held = true;
        // The measurement holds when no row hung and rows whose device is "refuses" reported no
        // false success.
        for (const reliability::StaleRow& r : table.rows) {
            held = held && r.hangs == 0 && (r.device != "refuses" || r.falseSuccesses == 0);
        }
        return held ? 0 : 1;
    }
    // Called after each bench with the running device count. With 50 devices per bench, the count
    // steps 50, 100, …, so a stderr line appears every 20 benches and again at the final count.
    const reliability::CampaignTable table = reliability::RunCampaign(options, [&](uint64_t done) {
        if (done % 1000 == 0 || done == options.cycles) {
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "  %llu cycles, %.0f s\n", static_cast<unsigned long long>(done),
                         s);
        }
    });
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fputs(reliability::FormatCampaignTable(options, table, wall).c_str(), stdout);
    // Findings come after the table, and the verdict line comes after them.
    for (const std::string& f : table.findings) {
        std::printf("finding: %s\n", f.c_str());
    }
    const bool passed = reliability::CampaignPassed(table);
    std::printf("%s\n", passed ? "All invariants held." : "INVARIANTS BROKEN.");
    return passed ? 0 : 1;
}
