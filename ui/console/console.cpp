// The terminal program: the transcript, the in-place drawing of the ten log lines and the
// notes under them, the prompts that stand for the message boxes, and how a run ends. The
// worker runs the engine's UpdateThread (or the identify-only steps); the main thread
// draws, asks and decides when the program ends. Outcomes arrive through the host seam's
// cycleEnded, and the wire watch around the adapter driver tells what they came to.
#include "ui/console/console.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/identity.h"
#include "engine/cycle.h"
#include "kestrel_build_info.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "sim/scenario.h"
#include "sim/sim_adapter.h"
#include "sim/virtual_clock.h"
#include "ui/console/catalogue_info.h"
#include "ui/console/identify_run.h"
#include "ui/console/record.h"
#include "ui/console/wire_watch.h"

namespace {

constexpr auto MAIN_POLL = std::chrono::milliseconds(20);
constexpr uint32_t MS_PER_S = 1000;

enum class Mode { Loop, Once, Identify };

// What the note under the log is about, so that each is cleared by what ends its cause.
enum class NoteKind { None, OpenFailure, NoReply, UnplugWait };

struct BoxRequest {
    std::string text;
    std::string caption;
    unsigned style = 0;
};

// What the worker and the main thread share. The worker writes requests; the main
// thread answers them.
struct ConsoleState {
    std::mutex mutex;
    std::condition_variable wake;
    bool repaint = false;
    bool workerDone = false;
    bool stopped = false; // --stop-after ran out
    bool boxPending = false;
    bool boxDone = false;
    BoxRequest box;
    int boxAnswer = ANSWER_NONE;
    // The run's end is decided (--once, --identify, a time-out): the worker stops, and the
    // main thread exits with exitCode.
    bool concluded = false;
    bool told = false; // the concluded outcome is written out: the program may end
    int exitCode = 0;
    std::string exitReason;

    std::mutex output; // one writer of standard output at a time
    bool transcript = false;
    bool virtualTime = false;
    int64_t stopAfterMs = -1;
    int64_t timeoutMs = -1;
    uint32_t startTick = 0;
    std::string title;
    int drawnLines = 0;               // lines of the block drawn last; 0: draw a fresh block
    std::vector<std::string> notices; // lasting notices, drawn under the log
    std::string note;                 // the note on the current cause, "" none
    NoteKind noteKind = NoteKind::None;
    std::string lastToldNote; // the last note written to stderr

    // Worker side.
    Mode mode = Mode::Loop;
    bool simulated = false;
    std::string simulatedPort;
    WaitState waitState = WaitState::NoAdapter;
    uint32_t openedTick = 0;
    bool adapterWasOpen = false;
    std::vector<std::string> identifyLines;
};

ConsoleState state;
RecordFile recordFile;
std::string hostName;
std::string catalogueDigest;
int catalogueEntries = 0;

// The simulated bench in this process, told how each cycle ended so that it unplugs the
// device as a user would.
sim::Bench* simulatedBench = nullptr;

uint64_t NowMs() {
    if (state.virtualTime) {
        return sim::VirtualNowMs();
    }
    return static_cast<uint32_t>(TickCount() - state.startTick);
}

void RequestRepaint() {
    if (state.transcript) {
        return; // a transcript is written as things happen, never redrawn
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    state.repaint = true;
    state.wake.notify_all();
}

void WriteOut(const std::string& text) {
    std::lock_guard<std::mutex> lock(state.output);
    terminal::Write(text);
}

// Writes a note to stderr, once per change, unless the terminal already shows it under
// the log.
void TellOnStderr(const std::string& text) {
    if (!state.transcript && terminal::ErrorIsTerminal()) {
        return;
    }
    std::lock_guard<std::mutex> lock(state.output);
    if (text == state.lastToldNote) {
        return;
    }
    state.lastToldNote = text;
    std::fprintf(stderr, "kestrel: %s\n", text.c_str());
    std::fflush(stderr);
}

void SetNote(NoteKind kind, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.note == text) {
            state.noteKind = kind;
            return;
        }
        state.note = text;
        state.noteKind = text.empty() ? NoteKind::None : kind;
    }
    if (!text.empty()) {
        if (state.transcript) {
            WriteOut(TranscriptNoteLine(NowMs(), text));
        }
        TellOnStderr(text);
    }
    RequestRepaint();
}

void ClearNote(NoteKind kind) {
    bool clear = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        clear = state.noteKind == kind;
    }
    if (clear) {
        SetNote(NoteKind::None, "");
    }
}

std::string PortLabel() {
    return state.simulated ? state.simulatedPort : OpenedPortPath();
}

void ObserveForTranscript(void*, LogOp op, const char* text) {
    WriteOut(TranscriptLogLine(NowMs(), op, text));
}

// --- The wire watch's events, on the worker thread -------------------------------------

void OnOpenFailed() {
    PortFailure failure;
    if (state.simulated) {
        failure.problem = PortProblem::NoAdapter;
    } else {
        failure = LastPortFailure();
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.waitState = WaitStateOf(failure.problem);
        state.adapterWasOpen = false;
    }
    SetNote(NoteKind::OpenFailure, FailureNote(failure));
}

// The silence of a port is counted from the open after the last device or failure.
void OnOpened() {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.waitState = WaitState::NoDevice;
        if (!state.adapterWasOpen) {
            state.adapterWasOpen = true;
            state.openedTick = TickCount();
        }
    }
    ClearNote(NoteKind::OpenFailure);
}

void OnClosed() {
    ClearNote(NoteKind::UnplugWait);
}

void OnDeviceFound() {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.adapterWasOpen = false;
    }
    ClearNote(NoteKind::NoReply);
}

const WireWatchEvents watchEvents{.openFailed = OnOpenFailed,
                                  .opened = OnOpened,
                                  .closed = OnClosed,
                                  .deviceFound = OnDeviceFound};

// --- Outcomes ----------------------------------------------------------------------------

double SecondsBetween(uint32_t fromMs, uint32_t toMs) {
    return static_cast<double>(static_cast<uint32_t>(toMs - fromMs)) / MS_PER_S;
}

// The record of a device's turn, from the wire watch's tally.
DeviceRecord MakeRecord(const WireTally& t, Outcome outcome, int code, int slot) {
    const Catalogue& catalogue = CurrentCatalogue();
    DeviceRecord r;
    r.timeUtc = UtcNow();
    r.host = hostName;
    r.port = PortLabel();
    r.adapterSerial = t.adapterSerial;
    r.mode = state.mode == Mode::Identify ? "identify" : "update";
    r.identityKnown = t.identityKnown;
    r.number1 = t.identity.number1;
    r.number2 = t.identity.number2;
    r.codeH = t.identity.codeH;
    r.codeB = t.identity.codeB;
    r.codeS = t.identity.codeS;
    // An up-to-date device is given the entry it runs already, with the reason nothing was
    // programmed; otherwise an entry is the image chosen for it, and no entry has a reason.
    if (outcome == Outcome::UpToDate && t.identityKnown) {
        slot = SlotAtLevel(catalogue, t.identity.codeH, t.identity.codeB, t.identity.codeS);
    }
    if (slot >= 0 && catalogue.slots[slot].name != nullptr) {
        char version[6];
        FormatVersion(catalogue.slots[slot].version, version);
        r.entryName = catalogue.slots[slot].name;
        r.entryVersion = version;
    }
    if (outcome == Outcome::UpToDate || r.entryName.empty()) {
        r.whyNone = OutcomeName(outcome);
    }
    r.outcome = outcome;
    r.exitCode = code;
    r.failedIdentity = t.failedIdentity;
    r.failedRecords = t.failedRecords;
    r.failedFinal = t.failedFinal;
    const uint32_t now = TickCount();
    if (t.started) {
        r.totalSeconds = SecondsBetween(t.startMs, now);
        r.searchingSeconds = t.deviceFound ? SecondsBetween(t.startMs, t.foundMs) : r.totalSeconds;
        r.programmingSeconds = t.programming ? SecondsBetween(t.programmingMs, now) : 0.0;
    }
    r.program = std::string("kestrel ") + kestrel_build::VERSION;
    r.catalogueEntries = catalogueEntries;
    r.catalogueDigest = catalogueDigest;
    return r;
}

// Tells an outcome: the transcript's result line and the record. Any thread.
void TellOutcome(const WireTally& tally, Outcome outcome, int code, int slot) {
    if (state.transcript) {
        WriteOut(TranscriptResultLine(NowMs(), code, outcome));
    }
    if (recordFile.IsOpen() &&
        !recordFile.Append(FormatRecordLine(MakeRecord(tally, outcome, code, slot)))) {
        TellOnStderr("could not append to the record file");
    }
}

// Decides how the run ends, once: the worker stops at its next question to the host, and
// the main thread exits with the code as soon as the one that decided has told the outcome
// (Told). Returns false when it was decided already.
bool Conclude(int code, const std::string& reason) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.concluded) {
        return false;
    }
    state.concluded = true;
    state.exitCode = code;
    state.exitReason = reason;
    return true;
}

void Told() {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.told = true;
    state.wake.notify_all();
}

bool Concluded() {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.concluded;
}

// The host seam's cycleEnded, on the worker thread.
void ConsoleCycleEnded(int result) {
    if (simulatedBench != nullptr) {
        simulatedBench->CycleEnded(result);
    }
    const bool finalSent = WireSnapshot().finalSent;
    const Outcome outcome = OutcomeOfResult(result, finalSent);
    const bool deviceOutcome = outcome != Outcome::NoDevice;
    const WireTally tally = WireCycleEnded(result, deviceOutcome);
    const int code = OutcomeExitCode(outcome);
    const bool ends = deviceOutcome && state.mode != Mode::Loop;
    if (ends ? !Conclude(code, OutcomeName(outcome)) : Concluded()) {
        return; // the run has ended by time or by a signal; its outcome is told already
    }
    if (state.transcript) {
        WriteOut(TranscriptResultLine(NowMs(), code, outcome));
    }
    if (!deviceOutcome) {
        uint32_t openedTick = 0;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            openedTick = state.openedTick;
        }
        SetNote(NoteKind::NoReply, NoReplyNote(PortLabel(), (TickCount() - openedTick) / MS_PER_S));
        return;
    }
    if (recordFile.IsOpen() &&
        !recordFile.Append(FormatRecordLine(MakeRecord(tally, outcome, code, tally.slot)))) {
        TellOnStderr("could not append to the record file");
    }
    if (ends) {
        Told();
    } else if (result != RESULT_OK) {
        SetNote(NoteKind::UnplugWait, UnplugWaitNote());
    }
}

// A run that waited too long for an adapter and a device: what stood in the way.
void ConcludeWait() {
    const WireTally tally = WireSnapshot();
    WaitState waitState = WaitState::NoAdapter;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        waitState = state.waitState;
    }
    const Outcome outcome = tally.adapterOpen ? Outcome::NoDevice : OutcomeOfWait(waitState);
    const int code = OutcomeExitCode(outcome);
    if (Conclude(code, std::string(OutcomeName(outcome)) + " within the time-out")) {
        TellOutcome(tally, outcome, code, -1);
        Told();
    }
}

// A run ended by --stop-after or a signal. A one-device run always tells its outcome; the
// looping run only for a device whose turn was under way.
void ConcludeStop(Outcome outcome, int code, const std::string& reason) {
    const WireTally tally = WireSnapshot();
    if (!Conclude(code, reason)) {
        return;
    }
    if (state.mode != Mode::Loop || (tally.started && tally.deviceFound)) {
        TellOutcome(tally, outcome, code, tally.slot);
    } else if (state.transcript) {
        WriteOut(TranscriptResultLine(NowMs(), code, outcome));
    }
    Told();
}

bool TimedOut() {
    return state.timeoutMs >= 0 && NowMs() >= static_cast<uint64_t>(state.timeoutMs) &&
           WireSnapshot().searching;
}

// --- The host seam -----------------------------------------------------------------------

// A box of a one-device run is shown but answered at once: such a run asks nothing.
bool AnswersItself() {
    return state.mode != Mode::Loop;
}

int ConsoleMessageBox(const char* text, const char* caption, unsigned style) {
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.concluded) {
        return ANSWER_NO;
    }
    state.box = BoxRequest{text, caption, style};
    state.boxDone = false;
    state.boxPending = true;
    state.wake.notify_all();
    state.wake.wait(lock, [] { return state.boxDone; });
    return state.boxAnswer;
}

void ConsoleRequestExit() {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.wake.notify_all();
}

bool ConsoleKeepRunning() {
    std::lock_guard<std::mutex> lock(state.mutex);
    return !state.concluded && !state.stopped;
}

const HostBackend consoleHost{.messageBox = ConsoleMessageBox,
                              .requestExit = ConsoleRequestExit,
                              .cycleEnded = ConsoleCycleEnded,
                              .keepRunning = ConsoleKeepRunning};

// On the virtual clock the program's own time decides --stop-after and --timeout: the
// worker that reaches either stops there for good, so the transcript ends exactly then.
void StopAtVirtualTime(void*, uint64_t nowUs) {
    if (Concluded()) {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.wake.wait(lock, [] { return false; });
    }
    if (TimedOut()) {
        ConcludeWait();
    } else if (state.stopAfterMs >= 0 &&
               nowUs >= static_cast<uint64_t>(state.stopAfterMs) * 1000u) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.stopped = true;
        state.wake.notify_all();
    } else {
        return;
    }
    std::unique_lock<std::mutex> lock(state.mutex);
    state.wake.wait(lock, [] { return false; });
}

void WorkerMain() {
    UpdateThread(nullptr);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.workerDone = true;
    state.wake.notify_all();
}

void IdentifyNoDevice() {
    ConsoleCycleEnded(RESULT_NO_DEVICE);
}

void IdentifyMain() {
    const IdentifyReport report = IdentifyDevice(IdentifyNoDevice);
    if (report.result != RESULT_STOPPED) {
        Outcome outcome = Outcome::Identified;
        if (report.result == RESULT_NO_IDENTITY) {
            outcome = Outcome::NoIdentity;
        } else if (report.result == RESULT_UP_TO_DATE) {
            outcome = Outcome::UpToDate;
        } else if (report.result == RESULT_NO_IMAGE) {
            outcome = Outcome::Unsupported;
        }
        const WireTally tally = WireCycleEnded(report.result, true);
        const int code = OutcomeExitCode(outcome);
        for (const std::string& line : IdentifyLines(report, CurrentCatalogue())) {
            if (state.transcript) {
                WriteOut(TranscriptNoteLine(NowMs(), line));
            } else {
                std::lock_guard<std::mutex> lock(state.mutex);
                state.identifyLines.push_back(line);
            }
        }
        if (Conclude(code, OutcomeName(outcome))) {
            TellOutcome(tally, outcome, code, report.slot);
            Told();
        }
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    state.workerDone = true;
    state.wake.notify_all();
}

bool KeepWaiting() {
    if (terminal::Interrupted()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    return !state.stopped && !state.concluded;
}

std::string Fit(const std::string& text, int columns) {
    const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 79u;
    return text.size() > width ? text.substr(0, width) : text;
}

// Redraws the title, the ten lines and the notes under them where they were drawn last.
void Draw() {
    StatusLog log{};
    LogSnapshot(&log);
    const int columns = terminal::Columns();
    std::string out;
    if (state.drawnLines > 0) {
        out += "\x1b[" + std::to_string(state.drawnLines) + "A";
    }
    out += "\r\x1b[2K" + Fit(state.title, columns) + "\n";
    out += "\r\x1b[2K\n";
    for (const auto& line : log.lines) {
        out += "\r\x1b[2K  " + Fit(EscapeText(line), columns - 2) + "\n";
    }
    const int drawnBefore = state.drawnLines;
    state.drawnLines = 2 + LOG_LINE_COUNT;
    std::vector<std::string> notes;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        notes = state.notices;
        if (!state.note.empty()) {
            notes.push_back(state.note);
        }
        notes.insert(notes.end(), state.identifyLines.begin(), state.identifyLines.end());
    }
    // Notes wrap at the terminal's width, so none is cut short.
    const std::size_t width = static_cast<std::size_t>(columns > 12 ? columns - 2 : 10);
    for (const std::string& note : notes) {
        out += "\r\x1b[2K\n";
        ++state.drawnLines;
        for (std::size_t at = 0; at < note.size(); at += width) {
            out += "\r\x1b[2K  " + note.substr(at, width) + "\n";
            ++state.drawnLines;
        }
    }
    // A block shorter than the one before leaves no stale lines below it.
    for (int extra = state.drawnLines; extra < drawnBefore; ++extra) {
        out += "\r\x1b[2K\n";
        ++state.drawnLines;
    }
    WriteOut(out);
}

const char* AnswerName(int answer) {
    switch (answer) {
    case ANSWER_YES:
        return "Yes";
    case ANSWER_NO:
        return "No";
    case ANSWER_OK:
        return "OK";
    default:
        return "None";
    }
}

// A message box as a prompt. A yes/no question takes y, yes, n or no and asks again on
// anything else; an OK box takes any line. End of input answers No. Keys typed before the
// question was shown are thrown away, so none answers a question it was not meant for.
int ShowBox(const BoxRequest& box) {
    const bool yesNo = (box.style & 0x0Fu) == BOX_YESNO;
    if (state.transcript) {
        WriteOut(std::to_string(NowMs()) + " box " + box.caption + ": " +
                 EscapeText(box.text.c_str()) + "\n");
    } else {
        std::string text;
        for (char c : box.text) {
            if (c != '\r') {
                text += c;
            }
        }
        std::string out = "\n[" + box.caption + "]\n" + text;
        if (AnswersItself()) {
            out += "\n";
        } else {
            out += yesNo ? " [y/N] " : "\nPress Enter to go on. ";
        }
        WriteOut("\x1b[?25h" + out);
    }
    int answer = yesNo ? ANSWER_NO : ANSWER_OK;
    bool got = true;
    if (!AnswersItself()) {
        terminal::DiscardTypeAhead();
        std::string line;
        for (;;) {
            got = terminal::ReadLine(&line, KeepWaiting);
            if (!got || !yesNo) {
                break;
            }
            const int parsed = ParseYesNo(line);
            if (parsed != ANSWER_NONE) {
                answer = parsed;
                break;
            }
            if (!state.transcript) {
                WriteOut("Please answer y or n: ");
            }
        }
    }
    if (state.transcript) {
        WriteOut(std::to_string(NowMs()) + " answer " + AnswerName(answer) + "\n");
    } else {
        std::lock_guard<std::mutex> lock(state.output);
        terminal::Write(got ? "\n" : "\n(end of input)\n\n");
        state.drawnLines = 0;
    }
    return answer;
}

[[noreturn]] void Finish(int code, const std::string& reason) {
    std::lock_guard<std::mutex> lock(state.output);
    if (!state.transcript) {
        terminal::Write("\x1b[?25h");
    }
    terminal::Restore();
    std::fprintf(stderr, "kestrel: %s\n", reason.c_str());
    std::fflush(stderr);
    terminal::Exit(code);
}

std::string VersionText() {
    return kestrel_build::VersionLine("kestrel") +
           "catalogue: " + std::to_string(catalogueEntries) + " entries, digest " +
           catalogueDigest + "\n";
}

} // namespace

void ConsoleNotice(const char* text) {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (const std::string& n : state.notices) {
            if (n == text) {
                return;
            }
        }
        state.notices.emplace_back(text);
    }
    if (state.transcript) {
        WriteOut(TranscriptNoteLine(NowMs(), text));
    }
    TellOnStderr(text);
    RequestRepaint();
}

std::string EscapeText(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string TranscriptLogLine(uint64_t ms, LogOp op, const char* text) {
    const char* name = op == LogOp::Append ? "append" : op == LogOp::Live ? "live" : "clear";
    std::string line = std::to_string(ms) + " " + name;
    if (op != LogOp::Clear) {
        line += " " + EscapeText(text);
    }
    return line + "\n";
}

std::string TranscriptNoteLine(uint64_t ms, const std::string& text) {
    return std::to_string(ms) + " note " + EscapeText(text.c_str()) + "\n";
}

std::string TranscriptResultLine(uint64_t ms, int code, Outcome outcome) {
    return std::to_string(ms) + " result " + std::to_string(code) + " " + OutcomeName(outcome) +
           "\n";
}

int ParseYesNo(const std::string& line) {
    const std::size_t first = line.find_first_not_of(" \t");
    const std::size_t last = line.find_last_not_of(" \t");
    std::string word = first == std::string::npos ? "" : line.substr(first, last - first + 1);
    for (char& c : word) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (word == "y" || word == "yes") {
        return ANSWER_YES;
    }
    if (word == "n" || word == "no") {
        return ANSWER_NO;
    }
    return ANSWER_NONE;
}

int RunConsole(int argc, const char* const* argv) {
    ConsoleOptions options;
    std::string error;
    if (ParseConsoleOptions(argc, argv, &options, &error) != 0) {
        std::fprintf(stderr, "kestrel: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    // The compiled-in data set, named as kestrel-catalogue --check names its manifest.
    catalogueDigest = FirmwareCatalogueDigest;
    catalogueEntries = FirmwareCatalogueEntries;
    if (options.help) {
        terminal::Write(ConsoleUsage());
        return 0;
    }
    if (options.version) {
        terminal::Write(VersionText());
        return 0;
    }
    if (options.listFirmware) {
        terminal::Write(FirmwareListing(CurrentCatalogue()));
        return 0;
    }
    if (options.listPorts) {
        terminal::Write(ListPortsText());
        return 0;
    }

    // The record file first: a run that cannot keep its records does not touch the adapter.
    if (!options.recordPath.empty() && !recordFile.Open(options.recordPath, &error)) {
        std::fprintf(stderr, "kestrel: %s\n", error.c_str());
        return EXIT_ERROR;
    }
    hostName = HostName();
    state.startTick = TickCount();
    state.mode = options.identify ? Mode::Identify : options.once ? Mode::Once : Mode::Loop;
    state.transcript = !terminal::OutputIsTerminal();
    state.virtualTime = options.virtualTime;
    state.stopAfterMs = options.stopAfterMs;
    state.timeoutMs = options.timeoutMs;

    std::unique_ptr<sim::Bench> bench;
    if (options.simulate) {
        if (options.virtualTime) {
            sim::StartVirtualClock(0);
        }
        bench = sim::Bench::Create(options.scenario,
                                   options.virtualTime ? sim::VirtualTime() : sim::RealTime());
        bench->Adapter().Install();
        simulatedBench = bench.get();
        state.simulated = true;
        state.simulatedPort = "simulated:" + options.scenario;
        state.title = std::string("KESTREL ") + kestrel_build::VERSION + " - simulated bench '" +
                      options.scenario + "'" + (options.virtualTime ? ", virtual time" : "") +
                      " - Ctrl-C ends";
    } else {
        if (!InstallRealAdapter(options.port, &error)) {
            std::fprintf(stderr, "kestrel: %s (man kestrel)\n", error.c_str());
            return EXIT_ERROR;
        }
        state.title = std::string("KESTREL ") + kestrel_build::VERSION + " - Ctrl-C ends";
    }
    InstallWireWatch(CurrentCatalogue(), &watchEvents);

    terminal::CatchInterrupts();
    LogClear(); // the start-up clear, before anyone is told of changes
    if (state.transcript) {
        LogAddObserver(ObserveForTranscript, nullptr);
    } else {
        terminal::Prepare();
        LogInstallRepaint(RequestRepaint);
        Draw();
    }
    if (options.virtualTime) {
        sim::SetVirtualSleepHook(StopAtVirtualTime, nullptr);
    }
    InstallHost(&consoleHost);
    terminal::StartWorker(state.mode == Mode::Identify ? IdentifyMain : WorkerMain);

    const auto summary = [&]() { return bench ? " (" + bench->Summary() + ")" : std::string(); };
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        state.wake.wait_for(lock, MAIN_POLL, [] {
            return state.repaint || state.boxPending || state.workerDone || state.stopped ||
                   state.told;
        });
        if (terminal::Interrupted()) {
            lock.unlock();
            const int code = OutcomeExitCode(Outcome::Interrupted, terminal::InterruptSignal());
            ConcludeStop(Outcome::Interrupted, code, "interrupted");
            lock.lock();
            state.wake.wait(lock, [] { return state.told; });
            const int exitCode = state.exitCode;
            const std::string reason = state.exitReason;
            lock.unlock();
            Finish(exitCode, reason + summary());
        }
        if (!state.virtualTime && !state.concluded) {
            if (state.stopAfterMs >= 0 && NowMs() >= static_cast<uint64_t>(state.stopAfterMs)) {
                state.stopped = true;
            } else {
                lock.unlock();
                if (TimedOut()) {
                    ConcludeWait();
                }
                lock.lock();
            }
        }
        if (state.stopped && !state.concluded) {
            lock.unlock();
            ConcludeStop(Outcome::Stopped, EXIT_STOPPED,
                         "stopped after " + std::to_string(state.stopAfterMs) + " ms");
            lock.lock();
        }
        if (state.told) {
            const int exitCode = state.exitCode;
            const std::string reason = state.exitReason;
            lock.unlock();
            if (!state.transcript) {
                Draw();
            }
            Finish(exitCode, reason + summary());
        }
        if (state.repaint && !state.transcript) {
            state.repaint = false;
            lock.unlock();
            Draw();
            lock.lock();
            continue;
        }
        if (state.boxPending) {
            state.boxPending = false;
            const BoxRequest box = state.box;
            lock.unlock();
            if (!state.transcript) {
                Draw();
            }
            const int answer = ShowBox(box);
            lock.lock();
            state.boxAnswer = answer;
            state.boxDone = true;
            state.wake.notify_all();
            if (!state.transcript) {
                state.repaint = true;
            }
            continue;
        }
        if (state.workerDone && !state.concluded) {
            break;
        }
    }
    lock.unlock();
    if (!state.transcript) {
        Draw();
        terminal::Write("\x1b[?25h");
        terminal::Restore();
    }
    std::fprintf(stderr, "kestrel: done%s\n", summary().c_str());
    // The worker has returned; the bench and the seams go with the process.
    terminal::Exit(0);
}
