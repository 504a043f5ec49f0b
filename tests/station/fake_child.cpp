// A stand-in for a slot's child in the station's tests: speaks the child's contract (JSON
// events on stdout, SIGUSR1 finishes, SIGTERM ends at once with the device under way
// interrupted, --stop-after ends with code 3) on real time that the test sets, so that a
// test can act in the middle of a device's programming. Its devices, by scenario:
//   healthy      3 devices, each updated (100:4000, 101:4037, 102:4074)
//   unsupported  2 devices of no catalogue entry
//   silent       no device ever
// Then it waits for devices that never come. FAKE_CHILD_PROGRAM_MS sets the programming
// time of a device (default 400 ms), FAKE_CHILD_EXIT=N makes it exit with N at once.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// finish is set by the SIGUSR1 handler, and atOnce holds the number of the SIGTERM or SIGINT that
// asked for an immediate end (0 while none has). Both are atomics because the handlers store to
// them while main's loop reads them.
std::atomic<bool> finish{false};
std::atomic<int> atOnce{0};
// Each emitted event takes the next number, starting at 1.
int64_t seq = 0;
// Set during static initialisation, so every event's "t" counts milliseconds from the program's
// start on the steady clock.
const auto started = std::chrono::steady_clock::now();
std::string port;
std::string scenario;

int64_t Ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
}

// ordered_json keeps insertion order, so version, event, t and seq lead each line and e's other
// keys follow in their own order. The flush after each line lets a reader on the pipe see every
// event at once, not when a buffer fills.
void Emit(Json e) {
    Json out = {{"version", 1}, {"event", e["event"]}, {"t", Ms()}, {"seq", ++seq}};
    for (const auto& [k, v] : e.items()) {
        if (k != "event") {
            out[k] = v;
        }
    }
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
}

// The same fixed catalogue description goes into the start event and into every record.
Json Catalogue() {
    return {{"source", "compiled-in"},
            {"entries", 20},
            {"digest", std::string(64, 'a')},
            {"sequence", 0},
            {"key_id", nullptr}};
}

// The end event goes out before the exit, so a reader always sees the reason, and the process
// status equals code.
[[noreturn]] void End(int code, const std::string& reason) {
    Emit({{"event", "end"}, {"code", code}, {"reason", reason}});
    std::exit(code);
}

// why_none is null only for a record with an entry and an outcome other than "unsupported";
// otherwise it repeats the outcome. port is the --port value unless a scenario is set, then
// "simulated:<scenario>". The total is the programming seconds plus 0.2.
Json Record(int n1, int n2, bool entry, const std::string& outcome, int code, double seconds) {
    Json r;
    r["time"] = "2024-05-01T09:30:12Z";
    r["host"] = "bench";
    r["port"] = scenario.empty() ? Json(port) : Json("simulated:" + scenario);
    r["adapter_serial"] = nullptr;
    r["mode"] = "update";
    r["identity"] = {
        {"number1", n1}, {"number2", n2}, {"codeH", "0BAE"}, {"codeB", "0235"}, {"codeS", "013E"}};
    r["entry"] = entry ? Json{{"name", "DVA1_EN"}, {"version", "01.02"}} : Json(nullptr);
    r["why_none"] = entry && outcome != "unsupported" ? Json(nullptr) : Json(outcome);
    r["outcome"] = outcome;
    r["exit_code"] = code;
    r["failed_attempts"] = {{"identity", 0}, {"records", 0}, {"final", 0}};
    r["seconds"] = {{"searching", 0.1}, {"programming", seconds}, {"total", seconds + 0.2}};
    r["program"] = "kestrel 1.2";
    r["catalogue"] = Catalogue();
    return r;
}

// Sleeps in small steps; false when told to end at once.
bool Wait(int64_t ms) {
    // Polling every 5 ms means an interrupt ends a wait within about 5 ms; Wait(40) checks the
    // flag about 8 times.
    const int64_t until = Ms() + ms;
    while (Ms() < until) {
        if (atOnce.load() != 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int64_t stopAfter = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // rfind(prefix, 0) == 0 is a starts-with test, and substr drops the prefix: 11 characters
        // for "--simulate=", 7 for "--port=", 13 for "--stop-after=". Other arguments are ignored,
        // and std::stoll throws on text that is not a number.
        if (a.rfind("--simulate=", 0) == 0) {
            scenario = a.substr(11);
        } else if (a.rfind("--port=", 0) == 0) {
            port = a.substr(7);
        } else if (a.rfind("--stop-after=", 0) == 0) {
            stopAfter = std::stoll(a.substr(13));
        }
    }
    // Checked before any event is written, so this exit comes with no start event. atoi gives 0
    // for text that is not a number.
    if (const char* code = std::getenv("FAKE_CHILD_EXIT")) {
        std::fprintf(stderr, "fake child: told to exit with %s\n", code);
        return std::atoi(code);
    }
    const char* programEnv = std::getenv("FAKE_CHILD_PROGRAM_MS");
    const int64_t programMs = programEnv != nullptr ? std::atoll(programEnv) : 400;
    std::signal(SIGUSR1, [](int) { finish = true; });
    std::signal(SIGTERM, [](int s) { atOnce = s; });
    std::signal(SIGINT, [](int s) { atOnce = s; });

    Emit({{"event", "start"},
          {"program", "kestrel"},
          {"program_version", "1.2"},
          {"catalogue", Catalogue()},
          {"port", port.empty() ? Json(nullptr) : Json(port)},
          {"scenario", scenario.empty() ? Json(nullptr) : Json(scenario)},
          {"pid", static_cast<int64_t>(getpid())},
          {"mode", "continuous"}});
    Emit({{"event", "adapter"},
          {"state", "found"},
          {"port", port.empty() ? Json(nullptr) : Json(port)},
          {"serial", nullptr}});
    // A named port gives 3 devices, as healthy does. Any other scenario with no port gives 0, as
    // silent does.
    const int devices = scenario == "healthy" || !port.empty() ? 3
                        : scenario == "unsupported"            ? 2
                                                               : 0;
    // One pass per device, i counting the devices shown so far.
    for (int i = 0;; ++i) {
        if (finish) {
            End(3, "stopped");
        }
        Emit({{"event", "searching"}});
        // No device, or none left: wait until told to end (or the time runs out).
        while (i >= devices) {
            if (stopAfter >= 0 && Ms() >= stopAfter) {
                End(3, "stopped after " + std::to_string(stopAfter) + " ms");
            }
            if (!Wait(20)) {
                End(128 + atOnce.load(), "interrupted");
            }
            if (finish) {
                End(3, "stopped");
            }
        }
        // Each device appears 50 ms after its searching event.
        if (!Wait(50)) {
            End(128 + atOnce.load(), "interrupted");
        }
        // i = 2 gives device 102:4074.
        const int n1 = 100 + i;
        const int n2 = 4000 + 37 * i;
        Emit({{"event", "device"},
              {"pass", "main"},
              {"number1", n1},
              {"number2", n2},
              {"codeH", 0x0BAE},
              {"codeB", 0x0235},
              {"codeS", 0x013E},
              {"identity", "ID " + std::to_string(n1)}});
        if (scenario == "unsupported") {
            Emit({{"event", "image"},
                  {"pass", "main"},
                  {"entry", nullptr},
                  {"why_none", "unsupported"}});
            Emit({{"event", "outcome"},
                  {"name", "unsupported"},
                  {"code", 20},
                  {"record", Record(n1, n2, false, "unsupported", 20, 0)}});
        } else {
            Emit({{"event", "image"},
                  {"pass", "main"},
                  {"entry", "DVA1_EN"},
                  {"entry_version", "01.02"},
                  {"records", 100},
                  {"bytes", 10000},
                  {"line_seconds", programMs / 1000.0},
                  {"why_none", nullptr}});
            // Eleven progress events, at 0, 10, … 100 percent, with programMs/10 between each pair
            // and no wait after 100. The default 400 ms gives ten 40 ms waits.
            for (int p = 0; p <= 100; p += 10) {
                Emit({{"event", "progress"}, {"pass", "main"}, {"percent", p}, {"record", p}});
                // An interrupt mid-programming writes an interrupted outcome, then ends. SIGTERM
                // (15) gives code 143.
                if (p < 100 && !Wait(programMs / 10)) {
                    const int code = 128 + atOnce.load();
                    Emit({{"event", "outcome"},
                          {"name", "interrupted"},
                          {"code", code},
                          {"record",
                           Record(n1, n2, true, "interrupted", code, programMs / 1000.0)}});
                    End(code, "interrupted");
                }
            }
            Emit({{"event", "outcome"},
                  {"name", "updated"},
                  {"code", 0},
                  {"record", Record(n1, n2, true, "updated", 0, programMs / 1000.0)}});
        }
        // SIGUSR1 during a device lets that device finish and ends with 0 here. Arriving during a
        // search, it ends with 3 at the loop's top or in the idle wait.
        if (finish) {
            End(0, "finished");
        }
        // The device is reported unplugged 100 ms after its outcome, and the next search begins.
        if (!Wait(100)) {
            End(128 + atOnce.load(), "interrupted");
        }
        Emit({{"event", "unplugged"}});
    }
}
