// kestrel-bench: how close an update comes to what the serial line allows, and what the
// program costs the machine. Prints one table and writes the same figures as JSON.
//   kestrel-bench [--out FILE] [--bin DIR] [--skip-real]
//                 [--only scenarios|real|scaling|station|load]
//                 [--load-updates N] [--load-device realtime|normal]
//                 [--catalogue FILE.kcat [--trust KEY.pub]... [--allow-older]]
// --bin is the build folder holding ui/console/kestrel and tools/ (default: the folder
// this program was built in); --skip-real leaves out the real-time runs; --only runs one
// part alone. The load part (N healthy updates over ptys, 20 by default, while two busy
// loops hold the cores; about half a minute each) runs only when asked for by name; the
// virtual device runs at normal priority, as a station's do, or at a real-time priority
// where permitted with --load-device=realtime. With --catalogue the station's run updates
// from that bundle: the station and every virtual device are given it and its keys.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/floor.h"
#include "bench/load_run.h"
#include "bench/real_run.h"
#include "bench/report.h"
#include "bench/station_run.h"
#include "bench/synthetic.h"
#include "bench/virtual_run.h"
#include "cli/command_line.h"

namespace {

// The worst ratio of a measured update to its floor that a scenario may show; the row text "<=
// 1.01" repeats it, so both must change together.
constexpr double RATIO_LIMIT = 1.01;
// Programming line efficiency must reach at least this (payload line time over pass time); like
// the ratio limit, it is repeated as text in the report.
constexpr double EFFICIENCY_LIMIT = 0.90;
// Compared against cpuS times 1000, so the limit is in milliseconds of CPU for one healthy update
// in virtual time.
constexpr double CPU_PER_UPDATE_LIMIT_MS = 100;

using bench::Report;

// A cycle with a bridge slot at zero or above updated two images, giving e.g. "slots 3+7";
// otherwise only the main slot is named, as "slot 7".
std::string SlotsText(const bench::CycleTiming& c) {
    char text[64];
    if (c.bridgeSlot >= 0) {
        std::snprintf(text, sizeof text, "slots %d+%d", c.bridgeSlot, c.mainSlot);
    } else {
        std::snprintf(text, sizeof text, "slot %d", c.mainSlot);
    }
    return text;
}

// Turns one measured cycle into the plan that UpdateFloor adds up, so the floor follows the same
// path the cycle took: bridge or not, echo or not, and the same failed attempts.
bench::Floor CycleFloor(const bench::CycleTiming& c, const bench::ScenarioRun& run,
                        const bench::DeviceTiming& device) {
    bench::UpdatePlan plan;
    plan.mainImage = c.mainImage;
    plan.bridgeImage = c.bridgeImage;
    plan.lineEchoes = run.lineEchoes;
    // Without a bridge image, the floor counts FLOOR_BRIDGE_ATTEMPTS refused bridge requests, each
    // waiting a full reply time-out; with a bridge image, none are refused.
    plan.bridgeRefusals = c.bridgeImage != nullptr ? 0 : bench::FLOOR_BRIDGE_ATTEMPTS;
    // Failed attempts are charged to the floor, so a noisy run is not held against a floor that
    // assumes every exchange succeeds.
    plan.failures = c.failures;
    return bench::UpdateFloor(plan, device);
}

// Measurement 1, and 6 from the healthy run: every image of the development catalogue,
// scenario by scenario.
void MeasureScenarios(Report* report, const bench::DeviceTiming& device,
                      bench::ScenarioRun* healthyOut) {
    // Only the noisy scenario passes true as the third argument, and no catalogue is given to any
    // of the four.
    for (const char* name : {"healthy", "bridge", "no-echo", "noisy"}) {
        const std::string scenario = name;
        const std::string measure = "1 " + scenario;
        std::fprintf(stderr, "kestrel-bench: virtual time, scenario %s...\n", name);
        const bench::ScenarioRun run = bench::RunScenario(scenario, nullptr, scenario == "noisy");
        if (!run.error.empty()) {
            report->AddMissing(measure, "updates", run.error);
            continue;
        }
        int done = 0;
        double worst = 0;
        double measuredUs = 0;
        double floorUs = 0;
        int retries = 0;
        for (const bench::CycleTiming& c : run.cycles) {
            // Failed cycles, and successful ones with no main image, are left out of both the
            // ratio and the means.
            if (!c.success || c.mainImage == nullptr) {
                continue;
            }
            ++done;
            const double us = static_cast<double>(c.endUs - c.startUs);
            const bench::Floor floor = CycleFloor(c, run, device);
            // For example, 12.10 s measured against a 12.00 s floor gives 1.0083, inside the 1.01
            // limit; the worst such ratio is what the scenario reports.
            const double ratio = us / floor.TotalUs();
            worst = std::max(worst, ratio);
            measuredUs += us;
            floorUs += floor.TotalUs();
            // The noisy note reports this count only to show that the floor already includes these
            // attempts.
            retries += static_cast<int>(c.failures.size());
            char label[96];
            std::snprintf(label, sizeof label, "ratio to floor, %s (%.3f s / %.3f s)",
                          SlotsText(c).c_str(), bench::Seconds(us),
                          bench::Seconds(floor.TotalUs()));
            bench::Row row{measure, label, ratio, "", "<= 1.01", ratio <= RATIO_LIMIT, ""};
            row.detail = true;
            report->Add(row);
        }
        char count[96];
        std::snprintf(count, sizeof count, "%d of %d devices updated", done, run.devices);
        report->AddFigure(measure, "updates completed", done, "", count);
        // With no update done, the healthy run is never copied out. The efficiency and simulation
        // measurements then find no cycles and report their figures as missing.
        if (done == 0) {
            report->AddMissing(measure, "ratio to floor", "no update completed");
            continue;
        }
        report->AddFigure(measure, "mean update, measured", bench::Seconds(measuredUs / done), "s");
        report->AddFigure(measure, "mean update, floor", bench::Seconds(floorUs / done), "s");
        std::string note = "worst of " + std::to_string(done) + " updates";
        if (scenario == "noisy") {
            note += "; floor counts " + std::to_string(retries) + " failed attempts";
        }
        report->AddAtMost(measure, "ratio to floor", worst, "", RATIO_LIMIT, note);
        // The healthy run is kept for the efficiency and simulation-cost measurements that follow.
        if (scenario == "healthy") {
            *healthyOut = run;
        }
    }
}

// One programmed image: its records as the floor walks them and their payload's line time.
struct ProgrammedImage {
    std::vector<bench::FloorRecord> records;
    double payloadUs;
};

// The floor's efficiency for a device, worst image.
double FloorEfficiency(const std::vector<ProgrammedImage>& images,
                       const bench::DeviceTiming& device) {
    // Starts high so the first image sets it; the caller only calls this with at least one image.
    double worst = 1e9;
    for (const ProgrammedImage& image : images) {
        // The floor's programming time adds the reply bytes, the device's flash time and the
        // exchange pause to each record's payload, so this ratio stays below 1.
        worst = std::min(worst, image.payloadUs /
                                    bench::ProgrammingFloor(image.records, device).TotalUs());
    }
    return worst;
}

// Programming alone: payload on the line against the time the pass took.
void MeasureEfficiency(Report* report, const bench::ScenarioRun& healthy,
                       const bench::DeviceTiming& device) {
    std::vector<ProgrammedImage> images;
    double worst = 1e9;
    for (const bench::CycleTiming& c : healthy.cycles) {
        // Only cycles that recorded at least one programming pass can be measured; the pass span
        // is the denominator.
        if (!c.success || c.mainImage == nullptr || c.programming.empty()) {
            continue;
        }
        ProgrammedImage image;
        image.records = bench::WalkImage(c.mainImage);
        image.payloadUs = bench::LineUs(bench::SentPayloadBytes(image.records));
        // When a cycle has several passes, the last one is taken, which is the main image's pass
        // after any bridge pass.
        const auto& pass = c.programming.back();
        // For example, 9.0 s of payload on the line in a 9.6 s pass gives 0.9375, which meets the
        // 0.90 target.
        worst = std::min(worst, image.payloadUs / static_cast<double>(pass.second - pass.first));
        images.push_back(std::move(image));
    }
    if (images.empty()) {
        report->AddMissing("1 healthy", "programming line efficiency", "no programming pass seen");
        return;
    }
    report->AddAtLeast("1 healthy", "programming line efficiency", worst, "", EFFICIENCY_LIMIT,
                       "worst image; payload line time / pass time");
    report->AddFigure("1 healthy", "  same, best the floor allows", FloorEfficiency(images, device),
                      "", "device flash time per record included");

    // The efficiency is bounded by the device's flash times, not by the program: the
    // floor's efficiency for other devices shows where the target stops being reachable.
    struct Alternative {
        double recordMs;
        double slowMs;
    };
    for (const Alternative a :
         {Alternative{2, 2}, Alternative{40, 300}, Alternative{80, 300}, Alternative{150, 1500}}) {
        bench::DeviceTiming other = device;
        // The flash times are never set below the device's answer time; {2, 2} gives 2000 us only
        // if answerUs is no larger. The alternate flash time follows the normal one.
        other.flashUs = std::max(a.recordMs * 1000, device.answerUs);
        other.altFlashUs = other.flashUs;
        other.slowFlashUs = std::max(a.slowMs * 1000, device.answerUs);
        char name[80];
        std::snprintf(name, sizeof name, "  floor at %.0f ms per record, %.0f ms slow", a.recordMs,
                      a.slowMs);
        report->AddFigure("1 healthy", name, FloorEfficiency(images, other), "",
                          "another device; worst image");
    }
}

// Measurement 6: CPU to simulate one whole update in virtual time.
void MeasureSimulationCost(Report* report, const bench::ScenarioRun& healthy) {
    double worst = 0;
    double sum = 0;
    int n = 0;
    for (const bench::CycleTiming& c : healthy.cycles) {
        if (c.success) {
            worst = std::max(worst, c.cpuS);
            sum += c.cpuS;
            ++n;
        }
    }
    if (n == 0) {
        report->AddMissing("6 simulation", "CPU per virtual update", "no update completed");
        return;
    }
    report->AddFigure("6 simulation", "CPU per virtual update, mean", sum / n * 1000, "ms");
    report->AddAtMost("6 simulation", "CPU per virtual update, worst", worst * 1000, "ms",
                      CPU_PER_UPDATE_LIMIT_MS, "healthy, " + std::to_string(n) + " updates");
}

// Measurement 5: synthetic images from 10 KB to 1 MB; least-squares slope of duration and
// CPU over the image bytes, and how far any size strays from the line.
void MeasureScaling(Report* report, const bench::DeviceTiming& device) {
    // One image of each size is needed. The fit runs only if all four update, so x, duration and
    // cpu hold one point per size.
    const std::vector<std::size_t> sizes = {10'000, 75'000, 300'000, 1'000'000};
    std::fprintf(stderr, "kestrel-bench: virtual time, scaling...\n");
    const bench::SyntheticCatalogue catalogue(sizes);
    const bench::ScenarioRun run = bench::RunScenario("healthy", catalogue.Get(), false);
    std::vector<double> x;
    std::vector<double> duration;
    std::vector<double> cpu;
    for (const bench::CycleTiming& c : run.cycles) {
        // Cycles with no main slot have no image to take the size from.
        if (!c.success || c.mainSlot < 0) {
            continue;
        }
        // The x value is the size of the synthetic image in the updated slot.
        const double bytes = static_cast<double>(catalogue.Image(c.mainSlot).size());
        const double us = static_cast<double>(c.endUs - c.startUs);
        const double floorUs = CycleFloor(c, run, device).TotalUs();
        x.push_back(bytes);
        duration.push_back(us / 1e6);
        cpu.push_back(c.cpuS * 1000);
        char label[96];
        std::snprintf(label, sizeof label, "image of %.0f bytes: duration", bytes);
        bench::Row row{"5 scaling", label, us / 1e6, "s", "", std::nullopt, ""};
        char note[96];
        std::snprintf(note, sizeof note, "CPU %.1f ms, ratio to floor %.4f", c.cpuS * 1000,
                      us / floorUs);
        row.note = note;
        report->Add(row);
    }
    if (x.size() != sizes.size()) {
        report->AddMissing("5 scaling", "slopes", std::to_string(x.size()) + " of 4 sizes updated");
        return;
    }
    // Ordinary least squares over the sizes in x: it writes the slope and R squared through the
    // pointers and returns the intercept, in the units of y.
    const auto fit = [&](const std::vector<double>& y, double* slope, double* r2) {
        double mx = 0;
        double my = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            mx += x[i];
            my += y[i];
        }
        mx /= static_cast<double>(x.size());
        my /= static_cast<double>(x.size());
        double sxy = 0;
        double sxx = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            sxy += (x[i] - mx) * (y[i] - my);
            sxx += (x[i] - mx) * (x[i] - mx);
        }
        *slope = sxy / sxx;
        const double intercept = my - *slope * mx;
        // R squared: the share of the spread the line explains.
        double residual = 0;
        double total = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double predicted = intercept + *slope * x[i];
            residual += (y[i] - predicted) * (y[i] - predicted);
            total += (y[i] - my) * (y[i] - my);
        }
        *r2 = 1 - residual / total;
        return intercept;
    };
    double slope = 0;
    double r2 = 0;
    double intercept = fit(duration, &slope, &r2);
    char note[128];
    std::snprintf(note, sizeof note, "least squares; intercept %.2f s, R^2 %.6f", intercept, r2);
    // Duration is in seconds, so multiplying the slope by 1e6 gives microseconds per byte.
    report->AddFigure("5 scaling", "duration slope", slope * 1e6, "us/B", note);
    intercept = fit(cpu, &slope, &r2);
    std::snprintf(note, sizeof note, "least squares; intercept %.2f ms, R^2 %.4f", intercept, r2);
    // The CPU figures are in milliseconds, so here the factor is 1e3 to reach the same
    // microseconds per byte.
    report->AddFigure("5 scaling", "simulation CPU slope", slope * 1e3, "us/B", note);
}

// The ids the parser hands back in each Given's option; main switches on them.
enum BenchOption {
    OUT,
    BIN,
    SKIP_REAL,
    ONLY,
    LOAD_UPDATES,
    LOAD_DEVICE,
    CATALOGUE,
    TRUST,
    ALLOW_OLDER,
    HELP
};

// Each entry gives the id, flag, value kind, value name and help text; HELP is an action with the
// short form 'h'.
const cli::Option OPTIONS[] = {
    {OUT, "--out", cli::Value::Required, "FILE",
     "write the figures as JSON to FILE (default build/bench/results.json)"},
    {BIN, "--bin", cli::Value::Required, "DIR",
     "the build folder holding ui/console/kestrel and tools/\n"
     "(default: the folder this program was built in)"},
    {SKIP_REAL, "--skip-real", cli::Value::None, nullptr, "leave out the real-time runs"},
    {ONLY, "--only", cli::Value::Required, "PART",
     "run one part alone: scenarios, real, scaling, station or load\n"
     "(load runs only when asked for by name)"},
    {LOAD_UPDATES, "--load-updates", cli::Value::Required, "N",
     "updates of the load part (default 20)"},
    {LOAD_DEVICE, "--load-device", cli::Value::Required, "PRIORITY",
     "the virtual device's priority under load: normal\n"
     "(default) or realtime (where permitted)"},
    {CATALOGUE, "--catalogue", cli::Value::Required, "FILE.kcat",
     "the station's run on this signed catalogue bundle, given to\n"
     "the station and to every virtual device"},
    {TRUST, "--trust", cli::Value::Required, "KEY.pub",
     "with --catalogue: trust this public key too (repeatable)"},
    {ALLOW_OLDER, "--allow-older", cli::Value::None, nullptr,
     "with --catalogue: take a bundle older than the compiled-in\n"
     "catalogue"},
    {HELP, "--help", cli::Value::None, nullptr, "this text", cli::ACTION, 'h'},
};

// Printed ahead of the per-option help for --help.
const char ABOUT[] = "Usage: kestrel-bench [--out FILE] [--bin DIR] [--skip-real] [--only PART]\n"
                     "                    [--load-updates N] [--load-device PRIORITY]\n"
                     "                    [--catalogue FILE.kcat [--trust KEY.pub]... "
                     "[--allow-older]]\n"
                     "\n";

} // namespace

int main(int argc, char** argv) {
    std::string out = "build/bench/results.json";
    std::string bin;
    bool skipReal = false;
    std::string only; // one part alone: scenarios, real, scaling, station, load
    int loadUpdates = 20;
    bool loadDeviceRealtime = false;
    std::vector<std::string> dataSetOptions; // the bundle and its keys, as the programs take them
    bool hasCatalogue = false;
    // The full command line is stored in the JSON beside the figures.
    const std::string command = "kestrel-bench" + cli::Joined(argc, argv);
    cli::CommandLine line;
    // A parse error ends the run with a usage error before any option is applied.
    if (const std::string why = cli::Parse(argc, argv, {OPTIONS, 0}, &line); !why.empty()) {
        return cli::UsageError("kestrel-bench", why);
    }
    for (const cli::Given& g : line.given) {
        switch (g.option->id) {
        case OUT:
            out = g.value;
            break;
        case BIN:
            bin = g.value;
            break;
        case SKIP_REAL:
            skipReal = true;
            break;
        case ONLY:
            // --only accepts exactly the five part names; anything else is a usage error, not an
            // empty run.
            if (g.value != "scenarios" && g.value != "real" && g.value != "scaling" &&
                g.value != "station" && g.value != "load") {
                return cli::UsageError("kestrel-bench", "--only: '" + g.value +
                                                            "' is not a part (scenarios, "
                                                            "real, scaling, station, load)");
            }
            only = g.value;
            break;
        case LOAD_UPDATES: {
            uint64_t n = 0;
            // The count must be a whole number from 1 to 1000; it is narrowed to int only after
            // that check.
            if (const std::string why = cli::WholeNumber(g, 1, 1000, &n); !why.empty()) {
                return cli::UsageError("kestrel-bench", why);
            }
            loadUpdates = static_cast<int>(n);
            break;
        }
        case LOAD_DEVICE:
            if (g.value != "realtime" && g.value != "normal") {
                return cli::UsageError("kestrel-bench", "--load-device: '" + g.value +
                                                            "' is neither realtime nor normal");
            }
            loadDeviceRealtime = g.value == "realtime";
            break;
        case CATALOGUE:
            hasCatalogue = true;
            // The bundle options are gathered in the order given, already in the form the station
            // and virtual device programs take, and are handed on unchanged.
            dataSetOptions.push_back("--catalogue=" + g.value);
            break;
        case TRUST:
            dataSetOptions.push_back("--trust=" + g.value);
            break;
        case ALLOW_OLDER:
            dataSetOptions.emplace_back("--allow-older");
            break;
        default:
            break;
        }
    }
    // Help is checked after the options are applied, so a bad value still ends in a usage error
    // even with --help.
    if (line.Has(HELP)) {
        std::printf("%s%s", ABOUT, cli::OptionHelp(OPTIONS).c_str());
        return 0;
    }
    // --trust and --allow-older put entries in dataSetOptions, so a separate flag records whether
    // --catalogue itself was given.
    if (!hasCatalogue && !dataSetOptions.empty()) {
        return cli::UsageError("kestrel-bench", "--trust and --allow-older are about a "
                                                "--catalogue bundle: add --catalogue");
    }
    if (bin.empty()) {
        // The build folder compiled into the program is used when --bin is not given.
        bin = KESTREL_BUILD_DIR;
    }

    Report report;
    const bench::DeviceTiming device = bench::SimulatedDeviceTiming();
    bench::ScenarioRun healthy;
    // With no --only, every part runs except load, which runs only when --only load names it.
    const auto part = [&](const char* name) { return only.empty() || only == name; };
    if (part("scenarios")) {
        // The scenarios fill healthy, which the efficiency measurement and the simulation cost
        // read, so they must run first.
        MeasureScenarios(&report, device, &healthy);
        MeasureEfficiency(&report, healthy, device);
    }
    if (part("real") && !skipReal) {
        // Artefacts go beside the JSON file: "build/bench/results.json" gives "build/bench", and a
        // bare file name gives ".".
        const std::size_t slash = out.rfind('/');
        bench::MeasureRealTime(&report, bin,
                               slash == std::string::npos ? "." : out.substr(0, slash));
    }
    if (part("scaling")) {
        MeasureScaling(&report, device);
    }
    // --skip-real leaves out the station run as well as the real-time part.
    if (part("station") && !skipReal) {
        const std::size_t slash = out.rfind('/');
        bench::MeasureStation(&report, bin, slash == std::string::npos ? "." : out.substr(0, slash),
                              dataSetOptions);
    }
    if (only == "load") {
        const std::size_t slash = out.rfind('/');
        bench::MeasureUnderLoad(&report, bin,
                                slash == std::string::npos ? "." : out.substr(0, slash),
                                loadUpdates, loadDeviceRealtime);
    }
    // This is added after the other parts, so its rows come after theirs in the report.
    if (part("scenarios")) {
        MeasureSimulationCost(&report, healthy);
    }

    const std::string cpu = bench::CpuModel();
    const int cores = bench::OnlineCores();
    std::printf("KESTREL benchmark on %s, %d cores\n\n%s", cpu.c_str(), cores,
                report.Table().c_str());
    // Figures that miss their target are counted here but do not change the exit status.
    std::printf("\n%d figure(s) miss their target. JSON: %s\n", report.Failures(), out.c_str());
    std::ofstream json(out);
    json << report.Json(cpu, cores, command);
    // The exit status is 1 only when the JSON file cannot be written.
    if (!json) {
        std::fprintf(stderr, "kestrel-bench: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
