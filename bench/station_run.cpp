// The station's real-time run: kestrel --station --port P1 ... --port PN --json --count 2N
// against N kestrel-vdev, read from its JSON events: each update's time from its record,
// the failed attempts, the CPU of the station (its own, sampled before it ends) and of its
// children (what wait4 adds to it), and the peak resident set of each, sampled from /proc.
#include "bench/station_run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/child.h"
#include "bench/stall_watch.h"

namespace bench {
namespace {

using Json = nlohmann::json;

// Each count is one station run, taken in this order. The one-slot run must come first because its
// update times become `alone`, the baseline for every later ratio.
constexpr int SLOT_COUNTS[] = {1, 2, 4, 8, 16};
// The station gets --count 2N. A run in which any slot updated other than two devices is reported
// as missing.
constexpr int DEVICES_PER_SLOT = 2;
// The worst ratio of an update's seconds.total to the same update alone. For example, 1.02 allows
// it to be 2% slower.
constexpr double UPDATE_RATIO_LIMIT = 1.02;
constexpr double STATION_CPU_LIMIT_PERCENT = 1.0;
// Compared with the children's CPU divided by the slot count, so this is a share per slot, not per
// station.
constexpr double CHILD_CPU_LIMIT_PERCENT = 2.0;
// The read loop ends after this much wall time even if the station has not ended. The exit code
// then stays -1 and the run counts as failed.
constexpr double RUN_TIMEOUT_S = 300;
// Serves both as the ReadLine wait and as the least gap between resident-set samples. Samples are
// taken only when a line arrives.
constexpr double SAMPLE_EVERY_S = 1.0;

// The peak resident set of a running process (VmHWM), in KiB; 0 once it is gone.
long PeakRssKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        // Skips the rest of a line whose key is not VmHWM:, so the next token read is the next
        // line's key.
        status.ignore(4096, '\n');
    }
    return 0;
}

struct StationRun {
    std::string error;                        // "" when the run ended as it should
    // Indexed by the order in which slots sent their first "start" event, not by the order of the
    // --port options.
    std::vector<std::vector<double>> updateS; // per slot, each device's seconds.total
    std::map<std::string, int> perSlot;       // slot -> devices updated
    // Counts every "outcome" event, whether or not it is an update.
    int records = 0;
    int failedAttempts = 0; // identity, record and final-packet attempts
    // Stays -1 until the station's own "end" event (one with no slot) arrives, for example on a
    // timeout or when output stops early.
    int exitCode = -1;
    double wallS = 0;
    // Sampled at the "end" event while the station is still alive. This lets it be taken out of
    // the total that wait4 reports after Stop.
    double stationCpuS = 0;
    double childrenCpuS = 0;
    double vdevCpuS = 0;
    long stationRssKb = 0;
    long childrenRssKb = 0; // the sum of every child's peak
    int stalls = 0;
};

// Starts one kestrel-vdev per slot and takes each one's pty path from its first line. It then runs
// the station on those ports and reads its JSON events until the station's output ends or
// RUN_TIMEOUT_S passes. With two slots the command is: kestrel --station [options] --port P1
// --port P2 --json --count 4 --record out/station-2.jsonl.
StationRun RunStation(const std::string& bin, int slots, const std::string& out,
                      const std::vector<std::string>& dataSetOptions) {
    StationRun run;
    const std::string kestrel = bin + "/ui/console/kestrel";
    const std::string vdev = bin + "/tools/vdev/kestrel-vdev";
    std::vector<std::unique_ptr<Child>> devices;
    std::vector<std::string> argv = {kestrel, "--station"};
    argv.insert(argv.end(), dataSetOptions.begin(), dataSetOptions.end());
    std::vector<std::string> vdevArgv = {vdev, "--scenario", "healthy"};
    // The same data-set options go to the station and to every device.
    vdevArgv.insert(vdevArgv.end(), dataSetOptions.begin(), dataSetOptions.end());
    for (int i = 0; i < slots; ++i) {
        devices.push_back(std::make_unique<Child>());
        std::string port;
        bool timedOut = false;
        // A device that cannot start, or whose first line within 10 s does not begin with /dev/,
        // ends the run here with only the error set.
        if (!devices.back()->Start(vdevArgv) || !devices.back()->ReadLine(&port, 10, &timedOut) ||
            port.rfind("/dev/", 0) != 0) {
            run.error = "kestrel-vdev gave no pty (" + port + ")";
            return run;
        }
        argv.push_back("--port");
        argv.push_back(port);
    }
    const std::string records = out + "/station-" + std::to_string(slots) + ".jsonl";
    // Deletes any records file left by an earlier run with the same slot count. A failure, such as
    // no file existing, is ignored.
    std::remove(records.c_str());
    argv.insert(argv.end(), {"--json", "--count", std::to_string(DEVICES_PER_SLOT * slots),
                             "--record", records});
    std::ofstream events(out + "/station-" + std::to_string(slots) + ".events");

    // Each slot name gets the next index at its first "start" event. Because emplace ignores a
    // name already present, starts for A, B, A give A=0 and B=1.
    std::map<std::string, int> slotIndex;
    // Filled with the pids announced by "slot" events. Each peak only grows, since PeakRssKb gives
    // 0 for a process that has exited.
    std::map<int, long> childRss; // pid -> peak seen
    run.updateS.resize(static_cast<std::size_t>(slots));
    const auto sampleChildren = [&] {
        for (auto& [pid, kb] : childRss) {
            kb = std::max(kb, PeakRssKb(pid));
        }
    };

    StallWatch watch;
    Child station;
    const double start = MonotonicS();
    if (!station.Start(argv)) {
        run.error = "cannot start " + kestrel;
        return run;
    }
    std::string line;
    bool timedOut = false;
    double nextSample = start;
    while (MonotonicS() - start < RUN_TIMEOUT_S) {
        // A timeout only loops back so the 300 s limit is checked again. Any other failure to read
        // ends the loop.
        if (!station.ReadLine(&line, SAMPLE_EVERY_S, &timedOut)) {
            if (timedOut) {
                continue;
            }
            break;
        }
        events << line << "\n";
        if (MonotonicS() >= nextSample) {
            sampleChildren();
            run.stationRssKb = std::max(run.stationRssKb, PeakRssKb(station.Pid()));
            nextSample = MonotonicS() + SAMPLE_EVERY_S;
        }
        // Parses without exceptions. Lines that are not JSON objects are still written to the
        // events file but are otherwise ignored.
        const Json e = Json::parse(line, nullptr, false);
        if (e.is_discarded() || !e.is_object()) {
            continue;
        }
        const std::string name = e.value("event", "");
        const std::string slot = e.value("slot", "");
        if (name == "slot" && e["pid"].is_number_integer()) {
            childRss.emplace(e["pid"].get<int>(), 0);
        } else if (name == "start" && !slot.empty()) {
            slotIndex.emplace(slot, static_cast<int>(slotIndex.size()));
        } else if (name == "attempt-failed" && e.value("what", "") != "bridge") {
            // A healthy device refuses bridge mode: those three attempts belong to every
            // update; a failed identity, record or final-packet attempt is a loss.
            ++run.failedAttempts;
        } else if (name == "outcome") {
            // Children are also sampled at each outcome, in addition to the once-a-second samples.
            sampleChildren();
            ++run.records;
            const Json& r = e["record"];
            // Only "updated" outcomes from a slot that sent a "start" are timed. Every other
            // outcome counts only toward `records`.
            if (e.value("name", "") == "updated" && slotIndex.count(slot) > 0) {
                run.updateS[static_cast<std::size_t>(slotIndex[slot])].push_back(
                    r["seconds"]["total"].get<double>());
                ++run.perSlot[slot];
            }
        } else if (name == "end" && slot.empty()) {
            run.exitCode = e.value("code", -1);
            run.stationCpuS = station.CpuSeconds();
            run.stationRssKb = std::max(run.stationRssKb, PeakRssKb(station.Pid()));
        }
    }
    // Measured before Stop, so it spans from just before launch to the end of the output.
    run.wallS = MonotonicS() - start;
    station.Stop();
    watch.Stop();
    run.stalls = watch.Count();
    // wait4 counts the station with the children it reaped.
    run.childrenCpuS = station.TotalCpuSeconds() - run.stationCpuS;
    // The sum of each child's own peak, whether or not those peaks came at the same time.
    for (const auto& [pid, kb] : childRss) {
        run.childrenRssKb += kb;
    }
    // The devices are stopped only after the station. Their CPU covers each device's whole life,
    // including setup.
    for (auto& d : devices) {
        d->Stop();
        run.vdevCpuS += d->TotalCpuSeconds();
    }
    // A timeout leaves exitCode at -1, so that run reads "ended with code -1".
    if (run.exitCode != 0) {
        run.error = "the station ended with code " + std::to_string(run.exitCode);
    }
    return run;
}

} // namespace

// Requires both programs, then runs the station once per slot count. For each run it reports the
// devices updated, the worst update against the one-slot baseline, failed attempts, CPU shares and
// peak memory.
void MeasureStation(Report* report, const std::string& bin, const std::string& out,
                    const std::vector<std::string>& dataSetOptions) {
    if (access((bin + "/ui/console/kestrel").c_str(), X_OK) != 0 ||
        access((bin + "/tools/vdev/kestrel-vdev").c_str(), X_OK) != 0) {
        report->AddMissing("7 station", "updates", "kestrel or kestrel-vdev not built");
        return;
    }
    std::vector<double> alone;
    for (const int n : SLOT_COUNTS) {
        const std::string measure =
            "7 station, " + std::to_string(n) + " slot" + (n == 1 ? "" : "s");
        std::fprintf(stderr, "kestrel-bench: real time, station of %d slot%s (about a minute)...\n",
                     n, n == 1 ? "" : "s");
        const StationRun run = RunStation(bin, n, out, dataSetOptions);
        int updated = 0;
        // True only if every slot that started has exactly DEVICES_PER_SLOT timed updates.
        bool even = true;
        for (const auto& times : run.updateS) {
            updated += static_cast<int>(times.size());
            even = even && times.size() == static_cast<std::size_t>(DEVICES_PER_SLOT);
        }
        char note[160];
        std::snprintf(note, sizeof note, "%d records; %s", run.records,
                      even ? "two per slot" : "not two per slot");
        report->AddFigure(measure, "devices updated", updated, "", note);
        if (!run.error.empty() || !even) {
            report->AddMissing(measure, "worst update / alone",
                               run.error.empty() ? "a slot did not update two devices" : run.error);
            continue;
        }
        // The one-slot run sets the baseline, so its own ratios are 1.0.
        if (n == 1) {
            alone = run.updateS[0];
        }
        double worst = 0;
        for (const auto& times : run.updateS) {
            // Compares the k-th update of each slot with the k-th update alone. With alone at
            // {40.0, 41.0} and a slot at {40.4, 41.2}, the ratios are 1.010 and 1.005, so the
            // worst is 1.010, within 1.02.
            for (std::size_t k = 0; k < times.size() && k < alone.size(); ++k) {
                worst = std::max(worst, times[k] / alone[k]);
            }
        }
        std::snprintf(note, sizeof note,
                      "each device's seconds.total against the same device alone (%.3f s, %.3f s)",
                      alone.size() > 0 ? alone[0] : 0.0, alone.size() > 1 ? alone[1] : 0.0);
        report->AddAtMost(measure, "worst update / alone", worst, "", UPDATE_RATIO_LIMIT, note);
        // Any failed identity, record or final-packet attempt exceeds the limit of 0.
        report->AddAtMost(measure, "failed attempts", run.failedAttempts, "", 0,
                          std::to_string(run.stalls) + " machine stalls of 30 ms or more");
        std::snprintf(note, sizeof note, "%.2f s CPU in %.1f s", run.stationCpuS, run.wallS);
        // For example, 0.3 s of station CPU over a 60 s run is 0.5% of one core.
        report->AddAtMost(measure, "station CPU, share of one core",
                          run.stationCpuS / run.wallS * 100, "%", STATION_CPU_LIMIT_PERCENT, note);
        std::snprintf(note, sizeof note, "%.2f s CPU of %d children", run.childrenCpuS, n);
        // For example, 4.8 s of children's CPU over 60 s with four slots is 2% per slot, exactly
        // at the limit.
        report->AddAtMost(measure, "children CPU per slot, share of one core",
                          run.childrenCpuS / run.wallS / n * 100, "%", CHILD_CPU_LIMIT_PERCENT,
                          note);
        std::snprintf(note, sizeof note,
                      "station %.1f MB + children %.1f MB (VmHWM); kestrel-vdev %.2f s CPU",
                      static_cast<double>(run.stationRssKb) / 1024,
                      static_cast<double>(run.childrenRssKb) / 1024, run.vdevCpuS);
        report->AddFigure(measure, "peak RSS, station and children",
                          static_cast<double>(run.stationRssKb + run.childrenRssKb) / 1024, "MB",
                          note);
    }
}

} // namespace bench
