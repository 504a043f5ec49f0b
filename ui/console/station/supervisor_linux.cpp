// The station's supervisor: one event loop (poll) over the children's pipes, the signals
// (signalfd), the terminal's keys and udev's monitor, with timers for the sysfs scan, the
// restarts and the last resort of SIGKILL. It starts a child per slot, restarts one that
// ends on its own, stops them all when asked (finishing the devices under way, or at once
// on a second request), keeps the records and ends with the run's exit code.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ui/console/catalogue_info.h"
#include "ui/console/record.h"
#include "ui/console/station/child.h"
#include "ui/console/station/hotplug.h"
#include "ui/console/station/journal.h"
#include "ui/console/station/slot_plan.h"
#include "ui/console/station/station.h"
#include "ui/console/station/summary.h"
#include "ui/console/station/view.h"

namespace station {
namespace {

constexpr int EXIT_START_ERROR = 1;
constexpr int FIRST_RESTART_MS = 1000;
constexpr int LONGEST_RESTART_MS = 30'000;
constexpr int64_t STEADY_CHILD_MS = 10'000; // a child that lived this long restarts at once
constexpr int64_t KILL_GRACE_MS = 5000;     // after SIGTERM, before SIGKILL
constexpr int TICK_MS = 1000;
constexpr int EXIT_STOPPED_CHILD = 3; // a child's code when its own time ran out

int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t startMs = 0;
int64_t SinceStartMs() {
    return MonotonicMs() - startMs;
}

struct SlotRun {
    SlotKind kind = SlotKind::Path;
    std::string spec; // the physical port path, the path, or the simulated port
    std::unique_ptr<Child> child;
    std::string childPort; // what the running child was given
    int64_t restartAtMs = -1;
    int backoffMs = FIRST_RESTART_MS;
    bool done = false;   // ended for good
    bool paused = false; // ended because the lot is taken: started again if room comes back
    bool moved = false;  // ended because its adapter came back under another tty
};

std::string SelfProgram() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("kestrel");
}

class Supervisor {
  public:
    Supervisor(const StationOptions& options, const StationView& view)
        : options_(options), view_(view) {}

    ~Supervisor() {
        // However the station ends, no child goes on without it.
        runs_.clear();
        if (signalFd_ >= 0) {
            close(signalFd_);
        }
    }

    int Run() {
        std::string why;
        if (!Prepare(&why)) {
            std::fprintf(stderr, "kestrel: %s\n", why.c_str());
            return EXIT_START_ERROR;
        }
        Listen();
        Announce();
        if (hotplug_) {
            Reconcile(hotplug_->Scan());
        }
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (runs_[i].kind != SlotKind::Physical) {
                StartChild(static_cast<int>(i));
            }
        }
        Loop();
        return Finish();
    }

  private:
    // The slots, the record file and the model; false with the reason when the station
    // cannot start.
    bool Prepare(std::string* why) {
        SlotPlan plan;
        if (!PlanSlots(options_, roots_, &plan, why)) {
            return false;
        }
        if (!options_.recordPath.empty() && !records_.Open(options_.recordPath, why)) {
            return false;
        }
        program_ = options_.childProgram.empty() ? SelfProgram() : options_.childProgram;
        findAdapters_ = plan.findAdapters;
        ModelConfig config;
        config.lot = options_.lot;
        config.operatorName = options_.operatorName;
        config.host = HostName();
        config.count = options_.count;
        config.virtualTime = options_.virtualTime;
        model_ = std::make_unique<StationModel>(config, Sink());
        needHotplug_ = findAdapters_;
        for (std::size_t i = 0; i < plan.specs.size(); ++i) {
            const bool physical = plan.kinds[i] == SlotKind::Physical;
            SlotRun run;
            run.kind = plan.kinds[i];
            run.spec = plan.specs[i].port;
            needHotplug_ = needHotplug_ || physical;
            runs_.push_back(std::move(run));
            model_->AddSlot(plan.specs[i].label, plan.specs[i].port,
                            physical ? plan.specs[i].port : "");
        }
        return true;
    }

    // What the loop waits on besides the children: the signals, arriving on a descriptor
    // like everything else, and the news of adapters.
    void Listen() {
        if (needHotplug_) {
            hotplug_ = StartHotplug(roots_, &hotplugNote_);
        }
        sigset_t signals;
        sigemptyset(&signals);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGWINCH}) {
            sigaddset(&signals, s);
        }
        sigprocmask(SIG_BLOCK, &signals, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        signalFd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    }

    // The view starts, and says how adapters are found and whether the journal is there.
    void Announce() {
        info_.hotplug = hotplug_ ? hotplug_->Method() : "";
        info_.lot = options_.lot;
        info_.operatorName = options_.operatorName;
        info_.count = options_.count;
        info_.virtualTime = options_.virtualTime;
        info_.recordPath = options_.recordPath;
        info_.journal = options_.journal;
        info_.dataSetLine = DataSetLine(options_.dataSet);
        info_.dataSet = DataSetJson(options_.dataSet);
        info_.model = model_.get();
        info_.realMs = SinceStartMs;
        view_.start(info_);
        if (hotplug_) {
            Note(std::string("adapters found through ") + hotplug_->Method() +
                 (hotplugNote_.empty() ? "" : " (" + hotplugNote_ + ")"));
        }
        std::string why;
        if (options_.journal) {
            journal_ = JournalAvailable(&why);
            if (!journal_) {
                Note(why);
            }
        }
    }

    // The end: the totals of the run's records, slot by slot in the station's order.
    int Finish() {
        if (reason_.empty()) {
            reason_ = "ended";
        }
        const int code = ExitCode();
        std::vector<std::string> slotOrder;
        for (const Slot& s : model_->Slots()) {
            slotOrder.push_back(s.physicalPort.empty() ? s.label
                                                       : s.label + " (" + s.physicalPort + ")");
        }
        view_.end(code, reason_, FormatSummary(Summarize(kept_, slotOrder)));
        return code;
    }

    ModelSink Sink() {
        ModelSink sink;
        sink.slotChanged = [this](const Slot& s) { view_.slotChanged(s); };
        sink.progress = [this](const Slot& s) { view_.progress(s); };
        sink.event = [this](const Slot& s, const Json& e) { view_.childEvent(s, e); };
        sink.totals = [this](const Totals& t) { view_.totals(t); };
        sink.note = [this](const std::string& text) { Note(text); };
        sink.record = [this](const Json& record, const Slot&) { Keep(record); };
        return sink;
    }

    void Note(const std::string& text) { view_.note(text); }

    void Keep(const Json& record) {
        kept_.push_back(record);
        failures_ += OutcomePasses(record.value("outcome", std::string())) ? 0 : 1;
        std::string lost;
        if (records_.IsOpen() && !records_.Append(record.dump() + "\n", &lost)) {
            RecordLost(record, lost);
        }
        std::string why;
        if (journal_ && !SendToJournal(record, &why) && !journalFailed_) {
            journalFailed_ = true;
            Note(why);
        }
    }

    // A record line that could not be written: each lost one is told with its slot and
    // outcome, and the station, which can no longer account for what it does, starts no
    // new device: the slots finish the devices under way and it ends with its own code.
    void RecordLost(const Json& record, const std::string& why) {
        Note("could not write the record of slot " + record.value("slot", std::string("?")) + " (" +
             record.value("outcome", std::string("?")) + "): " + why);
        if (recordFailed_) {
            return;
        }
        recordFailed_ = true;
        if (!stopping_) {
            reason_ = "record-failed";
            Stop(false, 0);
        }
    }

    // --- Children ---------------------------------------------------------------------

    void StartChild(int i) {
        SlotRun& run = runs_[static_cast<std::size_t>(i)];
        run.restartAtMs = -1;
        run.paused = false;
        run.moved = false;
        std::string port = run.spec;
        if (run.kind == SlotKind::Physical) {
            const auto it = present_.find(run.spec);
            if (it == present_.end()) {
                model_->SetIdle(i, SlotState::NoAdapter, "");
                return;
            }
            port = it->second.devPath;
            model_->SetPort(i, port, run.spec);
        }
        run.child = std::make_unique<Child>();
        std::string why;
        if (!run.child->Start(ChildArguments(program_, port, options_.virtualTime,
                                             options_.stopAfterMs, options_.childOptions),
                              &why)) {
            run.child.reset();
            model_->SetIdle(i, SlotState::Restarting, why);
            ScheduleRestart(run, 0);
            return;
        }
        run.child->startedMs = SinceStartMs();
        run.childPort = port;
        model_->ChildStarted(i, run.child->Pid(), run.kind == SlotKind::Simulated ? "" : port,
                             SinceStartMs());
    }

    // A child that ran steadily is started again after a second; one that keeps ending at
    // once waits twice as long each time, up to half a minute.
    void ScheduleRestart(SlotRun& run, int64_t livedMs) {
        if (livedMs >= STEADY_CHILD_MS) {
            run.backoffMs = FIRST_RESTART_MS;
        }
        run.restartAtMs = SinceStartMs() + run.backoffMs;
        run.backoffMs = std::min(LONGEST_RESTART_MS, run.backoffMs * 2);
    }

    void Ask(int i, int signal, const std::string& why) {
        SlotRun& run = runs_[static_cast<std::size_t>(i)];
        if (!run.child || !run.child->Running()) {
            return;
        }
        run.child->asked = true;
        run.child->askedWhy = why;
        run.child->Signal(signal);
    }

    void Ended(int i) {
        SlotRun& run = runs_[static_cast<std::size_t>(i)];
        Child& child = *run.child;
        ChildEnd end;
        end.signaled = child.Signaled();
        end.code = child.CodeOrSignal();
        end.lastError = child.LastError();
        end.asked = child.asked;
        end.why = child.askedWhy;
        const bool ownTime = run.kind == SlotKind::Simulated && options_.stopAfterMs >= 0 &&
                             !end.signaled && end.code == EXIT_STOPPED_CHILD;
        if (ownTime && !end.asked) {
            end.asked = true;
            end.why = "its time ran out";
        }
        const int64_t lived = SinceStartMs() - child.startedMs;
        run.child.reset();
        model_->ChildEnded(i, end, SinceStartMs());
        if (stopping_ || ownTime) {
            run.done = true;
        } else if (run.moved) {
            StartChild(i);
        } else if (run.paused) {
            // Waits for the lot to have room again.
        } else if (!end.asked) {
            ScheduleRestart(run, lived);
        }
    }

    // --- Adapters -----------------------------------------------------------------------

    void Reconcile(const std::vector<UsbTty>& ttys) {
        present_.clear();
        for (const UsbTty& tty : ttys) {
            present_.emplace(tty.physicalPort, tty);
        }
        if (findAdapters_ && !stopping_) {
            for (const UsbTty& tty : ttys) {
                const bool known = std::any_of(runs_.begin(), runs_.end(), [&](const SlotRun& r) {
                    return r.spec == tty.physicalPort;
                });
                if (!known && tty.product == FT232R_PRODUCT) {
                    SlotRun run;
                    run.kind = SlotKind::Physical;
                    run.spec = tty.physicalPort;
                    runs_.push_back(std::move(run));
                    model_->AddSlot(std::to_string(runs_.size()), tty.devPath, tty.physicalPort);
                }
            }
        }
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            SlotRun& run = runs_[i];
            if (run.kind != SlotKind::Physical || run.done) {
                continue;
            }
            const int slot = static_cast<int>(i);
            const auto it = present_.find(run.spec);
            const bool running = run.child && run.child->Running();
            if (it == present_.end()) {
                if (!running && run.restartAtMs < 0 && !run.paused) {
                    model_->SetIdle(slot, SlotState::NoAdapter, "");
                }
                continue;
            }
            if (running) {
                // Back in its port under another name: the child waiting for the old name
                // is told to end, and a new one starts on the new name.
                if (run.childPort != it->second.devPath && !run.child->asked) {
                    run.moved = true;
                    Ask(slot, SIGUSR1, "the adapter came back as " + it->second.devPath);
                }
            } else if (!stopping_ && !run.paused && run.restartAtMs < 0) {
                StartChild(slot);
            }
        }
    }

    // --- Stopping and the lot -------------------------------------------------------------

    void Stop(bool atOnce, int signal) {
        if (atOnce) {
            atOnce_ = true;
            stopping_ = true;
            stopSignal_ = signal;
            reason_ = "ended at once";
            view_.stopping(true);
            for (std::size_t i = 0; i < runs_.size(); ++i) {
                Ask(static_cast<int>(i), SIGTERM, "ended at once");
                if (runs_[i].child && runs_[i].child->Running()) {
                    runs_[i].child->killAtMs = SinceStartMs() + KILL_GRACE_MS;
                }
            }
            return;
        }
        stopping_ = true;
        if (reason_.empty()) {
            reason_ = "stopped as asked";
        }
        model_->Stopping();
        view_.stopping(false);
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            runs_[i].restartAtMs = -1;
            Ask(static_cast<int>(i), SIGUSR1, "");
        }
    }

    void StopRequest(int signal) {
        ++stopRequests_;
        Stop(stopRequests_ > 1, signal);
    }

    // A lot of N devices: no more slots take devices than the lot still needs. Each running
    // child may pick up a device at any moment, so once the devices passed and the running
    // children make more than N, the children without a device under way are stopped (the
    // last slots first); they start again when a device fails and room comes back. Once N
    // have passed, the station stops.
    void CheckLot() {
        if (options_.count < 0 || stopping_) {
            return;
        }
        const int64_t room = options_.count - model_->Passed();
        if (room <= 0) {
            reason_ = "the lot of " + std::to_string(options_.count) + " is complete";
            Stop(false, 0);
            return;
        }
        int64_t active = 0;
        for (const SlotRun& run : runs_) {
            active += run.child && run.child->Running() && !run.child->asked ? 1 : 0;
        }
        for (std::size_t k = runs_.size(); k-- > 0 && active > room;) {
            SlotRun& run = runs_[k];
            const int slot = static_cast<int>(k);
            if (run.child && run.child->Running() && !run.child->asked && !model_->SlotBusy(slot)) {
                run.paused = true;
                Ask(slot, SIGUSR1, "the lot needs no more slots now");
                --active;
            }
        }
        for (std::size_t k = 0; k < runs_.size() && active < room; ++k) {
            SlotRun& run = runs_[k];
            if (run.paused && !run.child && !run.done) {
                StartChild(static_cast<int>(k));
                ++active;
            }
        }
    }

    bool AllEnded() const {
        for (const SlotRun& run : runs_) {
            if (run.child) {
                return false;
            }
        }
        return true;
    }

    bool EveryoneDone() const {
        if (findAdapters_ || runs_.empty()) {
            return false;
        }
        return std::all_of(runs_.begin(), runs_.end(), [](const SlotRun& r) { return r.done; });
    }

    int ExitCode() const {
        if (atOnce_) {
            return 128 + (stopSignal_ > 0 ? stopSignal_ : SIGINT);
        }
        if (recordFailed_) {
            return EXIT_RECORD_FAILED;
        }
        return failures_ > 0 ? EXIT_DEVICE_FAILED : 0;
    }

    // --- The loop -----------------------------------------------------------------------

    void OnSignals() {
        signalfd_siginfo info{};
        while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int s = static_cast<int>(info.ssi_signo);
            if (s == SIGCHLD) {
                int status = 0;
                pid_t pid = 0;
                while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
                    for (SlotRun& run : runs_) {
                        if (run.child && run.child->Pid() == pid) {
                            run.child->Reaped(status);
                        }
                    }
                }
            } else if (s == SIGWINCH) {
                view_.resize();
            } else {
                StopRequest(s);
            }
        }
    }

    int Timeout() const {
        int64_t wait = TICK_MS;
        const int64_t now = SinceStartMs();
        for (const SlotRun& run : runs_) {
            if (run.restartAtMs >= 0) {
                wait = std::min(wait, run.restartAtMs - now);
            }
            if (run.child && run.child->killAtMs >= 0) {
                wait = std::min(wait, run.child->killAtMs - now);
            }
        }
        if (view_.dueInMs() >= 0) {
            wait = std::min<int64_t>(wait, view_.dueInMs());
        }
        if (hotplug_ && hotplug_->DueInMs() >= 0) {
            wait = std::min<int64_t>(wait, hotplug_->DueInMs());
        }
        return static_cast<int>(std::max<int64_t>(0, wait));
    }

    void Loop() {
        while (!Over()) {
            const std::vector<pollfd> ready = Wait();
            Serve(ready);
            ReadChildren();
            RunTimers();
            CheckLot();
            if (view_.dueInMs() == 0) {
                view_.tick();
            }
        }
    }

    // Stopped and every child gone, or (simulated slots on their own time) every slot done.
    bool Over() {
        if ((stopping_ || atOnce_) && AllEnded()) {
            return true;
        }
        if (!stopping_ && EveryoneDone()) {
            reason_ = "every slot has ended";
            return true;
        }
        return false;
    }

    // Waits for the next thing to happen: a signal, a key, news of adapters (the first
    // three descriptors), a child's output, or a timer.
    std::vector<pollfd> Wait() {
        std::vector<pollfd> fds = {{signalFd_, POLLIN, 0},
                                   {view_.keyFd(), POLLIN, 0},
                                   {hotplug_ ? hotplug_->Fd() : -1, POLLIN, 0}};
        for (const SlotRun& run : runs_) {
            if (run.child) {
                fds.push_back({run.child->OutFd(), POLLIN, 0});
                fds.push_back({run.child->ErrFd(), POLLIN, 0});
            }
        }
        if (poll(fds.data(), fds.size(), Timeout()) < 0 && errno != EINTR) {
            reason_ = std::string("poll: ") + std::strerror(errno);
            Stop(true, SIGTERM);
        }
        return fds;
    }

    void Serve(const std::vector<pollfd>& ready) {
        if ((ready[0].revents & POLLIN) != 0) {
            OnSignals();
        }
        if (ready[1].fd >= 0 && (ready[1].revents & (POLLIN | POLLHUP)) != 0) {
            for (int q = view_.readKeys(); q > 0; --q) {
                StopRequest(0);
            }
        }
        if (hotplug_ && ((ready[2].revents & POLLIN) != 0 || hotplug_->DueInMs() == 0) &&
            hotplug_->Changed()) {
            Reconcile(hotplug_->Scan());
        }
    }

    // Every child with news, and every child reaped: read it, and end it once read.
    void ReadChildren() {
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (!runs_[i].child) {
                continue;
            }
            const int slot = static_cast<int>(i);
            runs_[i].child->Read([this, slot](const std::string& line) {
                model_->ChildLine(slot, line, SinceStartMs());
            });
            if (runs_[i].child && runs_[i].child->Finished()) {
                Ended(slot);
            }
        }
    }

    // The last resort of SIGKILL, and the restarts that are due.
    void RunTimers() {
        const int64_t now = SinceStartMs();
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            SlotRun& run = runs_[i];
            if (run.child && run.child->killAtMs >= 0 && now >= run.child->killAtMs) {
                run.child->Signal(SIGKILL);
                run.child->killAtMs = -1;
            }
            if (run.restartAtMs >= 0 && now >= run.restartAtMs && !stopping_ && !run.child) {
                run.restartAtMs = -1;
                StartChild(static_cast<int>(i));
            }
        }
    }

    StationOptions options_;
    const StationView& view_;
    UsbRoots roots_;
    StationInfo info_;
    std::unique_ptr<StationModel> model_;
    std::vector<SlotRun> runs_;
    std::unique_ptr<Hotplug> hotplug_;
    std::map<std::string, UsbTty> present_; // physical port -> tty
    std::string program_;
    bool findAdapters_ = false;
    bool needHotplug_ = false;
    std::string hotplugNote_;
    RecordFile records_;
    bool journal_ = false;
    bool journalFailed_ = false;
    bool recordFailed_ = false; // a record line was lost
    std::vector<Json> kept_;
    int failures_ = 0;
    int signalFd_ = -1;
    int stopRequests_ = 0;
    bool stopping_ = false;
    bool atOnce_ = false;
    int stopSignal_ = 0;
    std::string reason_;
};

const StationView* activeView = nullptr;

void RestoreAtExit() {
    if (activeView != nullptr) {
        activeView->restore();
    }
}

} // namespace

int RunStation(const StationOptions& options) {
    startMs = MonotonicMs();
    std::string why;
    const StationView& view = options.json         ? JsonView()
                              : ScreenUsable(&why) ? ScreenView()
                                                   : LinesView();
    activeView = &view;
    std::atexit(RestoreAtExit);
    int code = EXIT_START_ERROR;
    try {
        Supervisor supervisor(options, view);
        code = supervisor.Run();
    } catch (const std::exception& e) {
        view.restore();
        std::fprintf(stderr, "kestrel: the station failed: %s\n", e.what());
    }
    view.restore();
    return code;
}

int RunSummary(const std::vector<std::string>& files, bool json) {
    std::vector<Json> records;
    int badLines = 0;
    for (const std::string& file : files) {
        std::string why;
        if (!ReadRecordFile(file, &records, &badLines, &why)) {
            std::fprintf(stderr, "kestrel: %s\n", why.c_str());
            return EXIT_START_ERROR;
        }
    }
    SummaryTable table = Summarize(records);
    table.badLines = badLines;
    const std::string text = json ? SummaryJson(table).dump() + "\n" : FormatSummary(table);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace station
