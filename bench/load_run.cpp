// Updates under load. The program runs as a user runs it, at normal priority; the busy
// loops are two `yes` at normal priority too, and so is the virtual device by default, as
// the devices of a station rehearsal are: it writes the pty in batches and keeps up beside
// the loops (docs/performance.md, "The virtual device under load"). --load-device=realtime
// gives it a real-time priority where the system permits one, which takes the device's own
// scheduling out of the measurement (not the kernel's pty work). The program's echo timing
// trace (KESTREL_TTY_TIMING) is kept, so that how much of each record's echo window was
// left can be read off.
#include "bench/load_run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/child.h"
#include "bench/real_run.h"
#include "bench/stall_watch.h"

namespace bench {

namespace {

constexpr char MEASURE[] = "7 under load";
constexpr double WALL_RATIO_LIMIT = 1.03;
constexpr double UPDATE_TIMEOUT_S = 120;
constexpr char START_LINE[] = "USB adapter o.k.";
constexpr char UPDATED_LINE[] = " result 0 updated";
constexpr char CHRT[] = "/usr/bin/chrt";
constexpr char DEVICE_PRIORITY[] = "20";

bool Has(const std::string& line, const char* text) {
    return line.find(text) != std::string::npos;
}

// The failed attempts of the last line of the record file, or -1 when it has none.
int FailedAttempts(const std::string& recordPath) {
    std::ifstream in(recordPath);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            last = line;
        }
    }
    const std::size_t at = last.find("\"failed_attempts\":");
    if (at == std::string::npos) {
        return -1;
    }
    int identity = 0;
    int records = 0;
    int final = 0;
    if (std::sscanf(last.c_str() + at,
                    "\"failed_attempts\":{\"identity\":%d,\"records\":%d,\"final\":%d", &identity,
                    &records, &final) != 3) {
        return -1;
    }
    return identity + records + final;
}

// The echo timing trace: the least echo window left, how late the last echo byte came
// behind the line, and how long the program took to read it once it was there.
struct EchoFigures {
    int echoes = 0;
    double leastMarginMs = 1e9;
    double worstLateMs = 0;
    double worstReadMs = 0;
};

EchoFigures ReadEchoTrace(const std::string& path) {
    EchoFigures f;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        long long len = 0, lineUs = 0, queued = 0, ret = 0, absent = 0, present = 0, read = 0,
                  margin = 0;
        if (std::sscanf(line.c_str(),
                        "len %lld line %lld queued %lld ret %lld absent %lld present %lld "
                        "read %lld margin %lld",
                        &len, &lineUs, &queued, &ret, &absent, &present, &read, &margin) != 8) {
            continue;
        }
        f.echoes += 1;
        f.leastMarginMs = std::min(f.leastMarginMs, static_cast<double>(margin) / 1e3);
        if (present >= 0) {
            f.worstLateMs = std::max(f.worstLateMs, static_cast<double>(present - lineUs) / 1e3);
            f.worstReadMs = std::max(f.worstReadMs, static_cast<double>(read - present) / 1e3);
        }
    }
    return f;
}

struct LoadUpdate {
    bool ok = false;
    std::string error;
    double wallS = 0;
    int failedAttempts = -1;
};

LoadUpdate RunOne(const std::string& kestrel, const std::string& vdev, bool realtime,
                  const std::string& recordPath, const std::string& transcriptPath) {
    LoadUpdate u;
    Child device;
    std::vector<std::string> deviceArgv = {vdev, "--scenario", "healthy"};
    if (realtime) {
        deviceArgv.insert(deviceArgv.begin(), {CHRT, "-f", DEVICE_PRIORITY});
    }
    std::string port;
    bool timedOut = false;
    if (!device.Start(deviceArgv) || !device.ReadLine(&port, 10, &timedOut) ||
        port.rfind("/dev/", 0) != 0) {
        u.error = "kestrel-vdev gave no pty (" + port + ")";
        return u;
    }
    Child program;
    if (!program.Start({kestrel, "--once", "--port", port, "--record", recordPath})) {
        u.error = "cannot start " + kestrel;
        return u;
    }
    std::ofstream transcript(transcriptPath);
    std::string line;
    double startS = -1;
    const double deadline = MonotonicS() + UPDATE_TIMEOUT_S;
    // --once ends the program once the outcome is known and its record is written.
    while (MonotonicS() < deadline && program.ReadLine(&line, deadline - MonotonicS(), &timedOut)) {
        transcript << line << "\n";
        if (startS < 0 && Has(line, START_LINE)) {
            startS = MonotonicS();
        } else if (startS >= 0 && !u.ok && Has(line, UPDATED_LINE)) {
            u.wallS = MonotonicS() - startS;
            u.ok = true;
        }
    }
    program.Stop();
    device.Stop();
    if (!u.ok) {
        u.error = "no update within 120 s (last line: " + line + ")";
        return u;
    }
    u.failedAttempts = FailedAttempts(recordPath);
    return u;
}

} // namespace

void MeasureUnderLoad(Report* report, const std::string& bin, const std::string& out, int updates,
                      bool deviceRealtime) {
    const std::string kestrel = bin + "/ui/console/kestrel";
    const std::string vdev = bin + "/tools/vdev/kestrel-vdev";
    if (access(kestrel.c_str(), X_OK) != 0 || access(vdev.c_str(), X_OK) != 0) {
        report->AddMissing(MEASURE, "wall / virtual", "kestrel or kestrel-vdev not built");
        return;
    }
    double virtualS = 0;
    std::string error;
    if (!VirtualSpan({kestrel, "--simulate=healthy", "--virtual-time"}, &virtualS, &error)) {
        report->AddMissing(MEASURE, "wall / virtual", error);
        return;
    }
    // A real-time priority for the virtual device where the system grants one.
    const bool realtime =
        deviceRealtime && access(CHRT, X_OK) == 0 &&
        std::system((std::string(CHRT) + " -f " + DEVICE_PRIORITY + " true 2>/dev/null").c_str()) ==
            0;
    const std::string recordPath = out + "/load.records.jsonl";
    const std::string tracePath = out + "/load.echo-timing.txt";
    std::remove(recordPath.c_str());
    std::remove(tracePath.c_str());
    setenv("KESTREL_TTY_TIMING", tracePath.c_str(), 1);

    std::vector<Child> busy(2);
    for (Child& loop : busy) {
        if (!loop.Start({"/bin/sh", "-c", "exec yes > /dev/null"})) {
            report->AddMissing(MEASURE, "wall / virtual", "cannot start a busy loop");
            unsetenv("KESTREL_TTY_TIMING");
            return;
        }
    }
    std::fprintf(stderr,
                 "kestrel-bench: %d updates over ptys under two busy loops (about %.0f s each; "
                 "kestrel-vdev %s)...\n",
                 updates, virtualS, realtime ? "at real-time priority" : "at normal priority");
    StallWatch watch;
    int done = 0;
    int failed = 0;
    double worst = 0;
    double sumS = 0;
    for (int i = 0; i < updates; ++i) {
        const LoadUpdate u = RunOne(kestrel, vdev, realtime, recordPath,
                                    out + "/load." + std::to_string(i + 1) + ".transcript");
        if (!u.ok) {
            report->AddMissing(MEASURE, "update " + std::to_string(i + 1), u.error);
            continue;
        }
        ++done;
        failed += std::max(u.failedAttempts, 0);
        const double ratio = u.wallS / virtualS;
        worst = std::max(worst, ratio);
        sumS += u.wallS;
        char label[96];
        std::snprintf(label, sizeof label, "update %d: wall / virtual (%.3f s / %.3f s)", i + 1,
                      u.wallS, virtualS);
        Row row{MEASURE, label, ratio, "", "<= 1.03", ratio <= WALL_RATIO_LIMIT, ""};
        row.detail = true;
        report->Add(row);
        Row attempts{MEASURE,
                     "update " + std::to_string(i + 1) + ": failed attempts",
                     static_cast<double>(u.failedAttempts),
                     "",
                     "0",
                     u.failedAttempts == 0,
                     "from its record"};
        attempts.detail = true;
        report->Add(attempts);
    }
    watch.Stop();
    for (Child& loop : busy) {
        loop.Stop();
    }
    unsetenv("KESTREL_TTY_TIMING");

    char note[160];
    std::snprintf(note, sizeof note, "%d of %d updated; kestrel-vdev %s", done, updates,
                  realtime         ? "at real-time priority"
                  : deviceRealtime ? "at normal priority (real-time not permitted)"
                                   : "at normal priority");
    report->AddFigure(MEASURE, "updates completed", done, "", note);
    if (done == 0) {
        return;
    }
    std::snprintf(note, sizeof note, "worst of %d; mean %.3f s against %.3f s virtual", done,
                  sumS / done, virtualS);
    report->AddAtMost(MEASURE, "wall / virtual", worst, "", WALL_RATIO_LIMIT, note);
    report->AddAtMost(MEASURE, "failed attempts, all updates", failed, "", 0,
                      "identity, record and final-packet attempts in the records");
    const EchoFigures echo = ReadEchoTrace(tracePath);
    if (echo.echoes > 0) {
        std::snprintf(note, sizeof note, "of the 100 ms window, over %d record echoes",
                      echo.echoes);
        report->AddFigure(MEASURE, "least echo window left", echo.leastMarginMs, "ms", note);
        report->AddFigure(MEASURE, "echo's last byte behind the line, worst", echo.worstLateMs,
                          "ms", "the virtual device and the pty");
        report->AddFigure(MEASURE, "the program's read after it came, worst", echo.worstReadMs,
                          "ms", "the program's own share");
    }
    report->AddFigure(MEASURE, "machine stalls of 30 ms or more", watch.Count(), "");
}

} // namespace bench
