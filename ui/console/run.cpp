// The run: parse, the one-shot commands, the adapter side and the view installed, the
// worker started, then the main loop, which draws, asks the worker's questions and ends
// the program once the run's end is decided and told (run_end.h).
#include "ui/console/run.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "engine/cycle.h"
#include "platform/clock.h"
#include "sim/virtual_clock.h"
#include "ui/console/adapter_source.h"
#include "ui/console/commands.h"
#include "ui/console/data_set.h"
#include "ui/console/host_console.h"
#include "ui/console/notes.h"
#include "ui/console/prompt.h"
#include "ui/console/run_end.h"
#include "ui/console/station/station.h"
#include "ui/console/terminal.h"
#include "ui/console/view.h"
#include "ui/status_log.h"

namespace {

constexpr auto MAIN_POLL = std::chrono::milliseconds(20);

RunSettings settings;
DataSetInfo dataSet;
uint32_t startTick = 0;
const AdapterSource* source = nullptr;

// The main loop's wake-ups: a count, so that none is lost between a look and a wait.
std::mutex wakeMutex;
std::condition_variable wake;
uint64_t wakes = 0;
uint64_t wakesSeen = 0;
bool paintWanted = false;

void WaitForWake() {
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, MAIN_POLL, [] { return wakes != wakesSeen; });
    wakesSeen = wakes;
}

bool TakePaint() {
    std::lock_guard<std::mutex> lock(wakeMutex);
    const bool wanted = paintWanted;
    paintWanted = false;
    return wanted;
}

RunMode ModeOf(const ConsoleOptions& o) {
    return o.identify     ? RunMode::Identify
           : o.once       ? RunMode::Once
           : o.continuous ? RunMode::Continuous
                          : RunMode::Loop;
}

const char* ModeName(RunMode mode) {
    static const char* const NAMES[] = {"loop", "once", "identify", "continuous"};
    return NAMES[static_cast<int>(mode)];
}

void UpdateWorker() {
    UpdateThread(nullptr);
    WorkerReturned();
}

void IdentifyWorker() {
    int slot = -1;
    IdentifyThread(&slot);
    WorkerReturned();
}

std::string Summary() {
    return source != nullptr && source->summary != nullptr ? source->summary() : "";
}

// Ends the program: the view's last word, the closing line on stderr, the exit.
[[noreturn]] void Finish(int code, const std::string& reason) {
    Show(&ConsoleView::end, code, reason);
    std::fprintf(stderr, "kestrel: %s%s\n", reason.c_str(), Summary().c_str());
    std::fflush(stderr);
    terminal::Exit(code);
}

// A signal ends the run at once: its outcome is told (or the one already decided), then
// the program ends.
[[noreturn]] void EndByInterrupt() {
    ConcludeStop(Outcome::Interrupted,
                 OutcomeExitCode(Outcome::Interrupted, terminal::InterruptSignal()), "interrupted");
    while (!CurrentEnd().told) {
        WaitForWake();
    }
    const RunEnd end = CurrentEnd();
    Finish(end.code, end.reason);
}

// The ends that come from the main thread's side: --stop-after and --timeout on the real
// clock (on virtual time the worker meets them), and a finish with no device under way.
void CheckLimits() {
    if (terminal::FinishRequested() && !FinishRequested()) {
        RequestFinish();
    }
    if (Concluded()) {
        return;
    }
    if (!settings.virtualTime) {
        if (settings.stopAfterMs >= 0 &&
            ProgramMs() >= static_cast<uint64_t>(settings.stopAfterMs)) {
            RequestStop();
        } else if (TimedOut()) {
            ConcludeWait();
        }
    }
    if (StopRequested() && !Concluded()) {
        ConcludeStop(Outcome::Stopped, EXIT_STOPPED,
                     "stopped after " + std::to_string(settings.stopAfterMs) + " ms");
    } else if (FinishRequested() && !DeviceUnderWay()) {
        ConcludeStop(Outcome::Stopped, EXIT_STOPPED, "stopped");
    }
}

[[noreturn]] void MainLoop() {
    for (;;) {
        WaitForWake();
        if (terminal::Interrupted()) {
            EndByInterrupt();
        }
        ServiceTerminal();
        CheckLimits();
        const RunEnd end = CurrentEnd();
        if (end.told) {
            Show(&ConsoleView::paint);
            Finish(end.code, end.reason);
        }
        if (TakePaint()) {
            Show(&ConsoleView::paint);
            continue;
        }
        BoxRequest question;
        if (TakeQuestion(&question)) {
            AnswerQuestion(question);
            continue;
        }
        if (WorkerHasReturned() && !end.concluded) {
            break;
        }
    }
    // The worker has returned; the bench and the seams go with the process.
    Show(&ConsoleView::paint);
    Finish(0, "done");
}

// The adapter side: the simulated bench or the real adapter. Null, with the reason, when
// the port named can never be the adapter's.
const AdapterSource* InstallAdapterSide(const ConsoleOptions& options, std::string* why) {
    if (options.simulate) {
        return InstallSimulatedBench(options.scenario, options.virtualTime);
    }
    return InstallRealAdapter(options.port, Notice, why);
}

} // namespace

const RunSettings& Settings() {
    return settings;
}

const DataSetInfo& DataSet() {
    return dataSet;
}

bool AnswersItself() {
    return settings.mode != RunMode::Loop;
}

uint64_t ProgramMs() {
    if (settings.virtualTime) {
        return sim::VirtualNowMs();
    }
    return static_cast<uint32_t>(TickCount() - startTick);
}

void WakeMain() {
    std::lock_guard<std::mutex> lock(wakeMutex);
    ++wakes;
    wake.notify_all();
}

void RequestPaint() {
    std::lock_guard<std::mutex> lock(wakeMutex);
    paintWanted = true;
    ++wakes;
    wake.notify_all();
}

void ServiceTerminal() {
    if (terminal::TakeSuspend()) {
        Show(&ConsoleView::suspending);
        terminal::Suspend();
    }
    if (terminal::TakeContinued()) {
        Show(&ConsoleView::continued);
    }
    if (terminal::TakeResized()) {
        Show(&ConsoleView::resized);
    }
}

void InstallSource(const AdapterSource* installed) {
    source = installed;
}

const AdapterSource& Source() {
    return *source;
}

int RunConsole(int argc, const char* const* argv) {
    ConsoleOptions options;
    std::string error;
    if (ParseConsoleOptions(argc, argv, &options, &error) != 0) {
        std::fprintf(stderr, "kestrel: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    startTick = TickCount();
    // The data set first: a refused bundle ends the program before anything else happens.
    int code = 0;
    if (!UseDataSet(options, &dataSet, &code) || RunOneShotCommand(options, dataSet, &code)) {
        return code;
    }
    // The station and the summary of its records run apart (ui/console/station/).
    if (options.station) {
        return station::RunStation(station::FromConsoleOptions(options, dataSet));
    }
    if (!options.summaryFiles.empty()) {
        return station::RunSummary(options.summaryFiles, options.json);
    }
    // The record file next: a run that cannot keep its records does not touch the adapter.
    if (!OpenRecordFile(options.recordPath, &error)) {
        std::fprintf(stderr, "kestrel: %s\n", error.c_str());
        return EXIT_ERROR;
    }
    settings =
        RunSettings{ModeOf(options), options.virtualTime, options.stopAfterMs, options.timeoutMs};
    const AdapterSource* installed = InstallAdapterSide(options, &error);
    if (installed == nullptr) {
        std::fprintf(stderr, "kestrel: %s (man kestrel)\n", error.c_str());
        return EXIT_ERROR;
    }
    InstallSource(installed);
    InstallWireWatch(ConsoleWireEvents());

    terminal::CatchInterrupts();
    LogClear(); // the start-up clear, before anyone is told of changes
    InstallView(options.json                   ? JsonView()
                : terminal::OutputIsTerminal() ? ScreenView()
                                               : TranscriptView());
    Show(&ConsoleView::begin, RunInfo{installed->title, ModeName(settings.mode), options.port,
                                      options.simulate ? options.scenario : "", dataSet});
    for (const std::string& notice : installed->notices) {
        Notice(notice);
    }
    InstallHost(ConsoleHost());
    terminal::StartWorker(settings.mode == RunMode::Identify ? IdentifyWorker : UpdateWorker);
    MainLoop();
}
