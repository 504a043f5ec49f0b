// How a run ends: the decision, the telling of outcomes with their records, and the
// requests that lead to an end (a stop, a finish, the worker's return).
#include "ui/console/run_end.h"

#include <mutex>

#include "ui/console/adapter_source.h"
#include "ui/console/notes.h"
#include "ui/console/run.h"
#include "ui/console/view.h"

namespace {

std::mutex mutex;
RunEnd end;
bool stopRequested = false;
bool finishRequested = false;
bool workerReturned = false;
bool recordFailed = false; // a record could not be written: the run ends with EXIT_RECORD_FAILED

RecordFile recordFile;
std::string hostName;

RecordContext Context() {
    RecordContext context;
    context.host = hostName;
    context.port = Source().portLabel(); // "" (null in the record) when no adapter was found
    context.mode = Settings().mode == RunMode::Identify ? "identify" : "update";
    context.dataSet = DataSet();
    return context;
}

// A record that could not be written: the run's end, decided already or still to come, is
// the record's failure, and no further device is started. A finish is asked for only while
// a turn goes on: asked between a turn's end and the run's end, it would end the run as
// stopped, with an outcome line of its own.
void RecordFailed(const std::string& why, bool turnGoesOn) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        recordFailed = true;
        if (end.concluded && !end.told) {
            end.code = EXIT_RECORD_FAILED;
            end.reason = OutcomeName(Outcome::RecordFailed);
        }
    }
    Notice(why + "; no further device is started");
    if (turnGoesOn) {
        RequestFinish();
    }
}

} // namespace

bool OpenRecordFile(const std::string& path, std::string* why) {
    hostName = HostName();
    return path.empty() || recordFile.Open(path, why);
}

bool Conclude(int code, const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (end.concluded) {
            return false;
        }
        end.concluded = true;
        end.code = recordFailed ? EXIT_RECORD_FAILED : code;
        end.reason = recordFailed ? OutcomeName(Outcome::RecordFailed) : reason;
    }
    WakeMain();
    return true;
}

bool Concluded() {
    std::lock_guard<std::mutex> lock(mutex);
    return end.concluded;
}

void Told() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        end.told = true;
    }
    WakeMain();
}

RunEnd CurrentEnd() {
    std::lock_guard<std::mutex> lock(mutex);
    return end;
}

bool TellOutcome(const TurnTally& turn, Outcome outcome, int code, bool turnGoesOn) {
    const DeviceRecord record = MakeRecord(turn, outcome, code, Context());
    Show(&ConsoleView::outcome, outcome, code, &record);
    std::string why;
    if (!recordFile.IsOpen() || recordFile.Append(FormatRecordLine(record), &why)) {
        return true;
    }
    RecordFailed(why, turnGoesOn);
    return false;
}

void ConcludeWait() {
    const TurnTally turn = TurnSnapshot();
    const Outcome outcome =
        turn.adapterOpen ? Outcome::NoDevice : OutcomeOfWait(CurrentWaitState());
    const int code = OutcomeExitCode(outcome);
    if (Conclude(code, std::string(OutcomeName(outcome)) + " within the time-out")) {
        TellOutcome(turn, outcome, code);
        Told();
    }
}

void ConcludeStop(Outcome outcome, int code, const std::string& reason) {
    const TurnTally turn = TurnSnapshot();
    if (!Conclude(code, reason)) {
        return;
    }
    const RunMode mode = Settings().mode;
    const bool oneDevice = mode == RunMode::Once || mode == RunMode::Identify;
    if (oneDevice || (turn.started && turn.deviceFound)) {
        TellOutcome(turn, outcome, code);
    } else {
        Show(&ConsoleView::outcome, outcome, code, nullptr);
    }
    Told();
}

bool TimedOut() {
    const int64_t timeoutMs = Settings().timeoutMs;
    return timeoutMs >= 0 && ProgramMs() >= static_cast<uint64_t>(timeoutMs) &&
           TurnSnapshot().searching;
}

void RequestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
    }
    WakeMain();
}

bool StopRequested() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopRequested;
}

void RequestFinish() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        finishRequested = true;
    }
    WakeMain();
}

bool FinishRequested() {
    std::lock_guard<std::mutex> lock(mutex);
    return finishRequested;
}

void WorkerReturned() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        workerReturned = true;
    }
    WakeMain();
}

bool WorkerHasReturned() {
    std::lock_guard<std::mutex> lock(mutex);
    return workerReturned;
}
