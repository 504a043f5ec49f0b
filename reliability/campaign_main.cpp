// kestrel-campaign: runs the fault campaign and prints its table. Exit status 0 when every
// invariant held, 1 when one broke (the findings are listed), 2 for a usage error.
// With --stale-replies it runs the stale-reply measurement instead and prints its table;
// exit status 1 when a device that refuses records out of order was reported updated
// without its image, or a device hung. With --final-window it times the final packet's
// attempts after the last identity check of a cycle, on both cables.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reliability/campaign.h"
#include "reliability/final_window.h"
#include "reliability/stale_replies.h"

int main(int argc, char** argv) {
    reliability::CampaignOptions options;
    reliability::StaleOptions stale;
    bool staleReplies = false;
    bool finalWindow = false;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--stale-replies") == 0) {
            staleReplies = true;
        } else if (std::strcmp(argv[i], "--final-window") == 0) {
            finalWindow = true;
        } else if (std::strcmp(argv[i], "--devices") == 0 && hasValue) {
            stale.devicesPerSlot = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--cycles") == 0 && hasValue) {
            options.cycles = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--seed") == 0 && hasValue) {
            options.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--records") == 0 && hasValue) {
            options.recordsPerImage = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--cycles N] [--seed S] [--records R]\n"
                         "       %s --stale-replies [--devices N] [--seed S]\n"
                         "       %s --final-window\n",
                         argv[0], argv[0], argv[0]);
            return 2;
        }
    }
    if (finalWindow) {
        const int slot = 0;
        const std::vector<reliability::FinalWindow> windows = {
            reliability::MeasureFinalWindow(slot, true),
            reliability::MeasureFinalWindow(slot, false)};
        std::fputs(reliability::FormatFinalWindows(slot, windows).c_str(), stdout);
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    if (staleReplies) {
        stale.seed = options.seed;
        const reliability::StaleTable table = reliability::RunStaleReplies(stale);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fputs(reliability::FormatStaleTable(stale, table, wall).c_str(), stdout);
        bool held = true;
        for (const reliability::StaleRow& r : table.rows) {
            held = held && r.hangs == 0 && (r.device != "refuses" || r.falseSuccesses == 0);
        }
        return held ? 0 : 1;
    }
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
    for (const std::string& f : table.findings) {
        std::printf("finding: %s\n", f.c_str());
    }
    const bool passed = reliability::CampaignPassed(table);
    std::printf("%s\n", passed ? "All invariants held." : "INVARIANTS BROKEN.");
    return passed ? 0 : 1;
}
