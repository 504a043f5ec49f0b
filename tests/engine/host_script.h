// A scripted host for the engine's tests: records every message box and exit request with
// the virtual time it came at, every cycle result and every attempt and step the engine
// reports, answers boxes from a list the test sets, and stops the worker when the test's
// condition says so.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "sim/virtual_clock.h"

namespace enginetest {

struct HostCall {
    uint64_t atMs;
    std::string what; // "box" or "exit"
    std::string caption;
    std::string text;
    unsigned style;
};

class HostScript {
  public:
    HostScript() {
        current_ = this;
        InstallHost(&backend_);
    }
    ~HostScript() {
        InstallHost(nullptr);
        current_ = nullptr;
    }
    HostScript(const HostScript&) = delete;
    HostScript& operator=(const HostScript&) = delete;

    // Answers for the coming boxes, in order; a box beyond the list gets ANSWER_NONE.
    void Answer(std::initializer_list<int> answers) { answers_.assign(answers); }

    const std::vector<HostCall>& Calls() const { return calls_; }

    // The cycle results told to the host, in order.
    const std::vector<int>& Results() const { return results_; }

    // The attempts and steps the engine reported, in order.
    const std::vector<AttemptReport>& Attempts() const { return attempts_; }
    const std::vector<StepReport>& Steps() const { return steps_; }
    void ClearReports() {
        attempts_.clear();
        steps_.clear();
    }

    // Told of every call as it is made, before a box is answered.
    std::function<void(const HostCall&)> onCall;
    // Told of every cycle result as it is told to the host.
    std::function<void(int)> onResult;
    // Asked whenever the worker asks whether to go on; unset: always go on.
    std::function<bool()> keepRunning;

  private:
    static int Box(const char* text, const char* caption, unsigned style) {
        current_->calls_.push_back(HostCall{sim::VirtualNowMs(), "box", caption, text, style});
        if (current_->onCall) {
            current_->onCall(current_->calls_.back());
        }
        if (current_->answers_.empty()) {
            return ANSWER_NONE;
        }
        const int answer = current_->answers_.front();
        current_->answers_.pop_front();
        return answer;
    }
    static void Exit() {
        current_->calls_.push_back(HostCall{sim::VirtualNowMs(), "exit", "", "", 0});
    }
    static void CycleEnded(int result) {
        current_->results_.push_back(result);
        if (current_->onResult) {
            current_->onResult(result);
        }
    }
    static bool KeepRunning() { return !current_->keepRunning || current_->keepRunning(); }
    static void AttemptEnded(const AttemptReport& r) { current_->attempts_.push_back(r); }
    static void StepReached(const StepReport& s) { current_->steps_.push_back(s); }

    static inline HostScript* current_ = nullptr;
    const HostBackend backend_{.messageBox = &HostScript::Box,
                               .requestExit = &HostScript::Exit,
                               .cycleEnded = &HostScript::CycleEnded,
                               .keepRunning = &HostScript::KeepRunning,
                               .attemptEnded = &HostScript::AttemptEnded,
                               .stepReached = &HostScript::StepReached};
    std::deque<int> answers_;
    std::vector<HostCall> calls_;
    std::vector<int> results_;
    std::vector<AttemptReport> attempts_;
    std::vector<StepReport> steps_;
};

} // namespace enginetest
