// Forwards the host calls to the installed front end.
#include "platform/host.h"

namespace {
// The one installed backend, held as the pointer given to InstallHost and null until then; each
// forwarder below checks both it and the entry it needs, so a missing host or a missing entry
// falls back to the default the header gives.
const HostBackend* installedHost = nullptr;
}

int HostMessageBox(const char* text, const char* caption, unsigned style) {
    if (installedHost == nullptr || installedHost->messageBox == nullptr) {
        return ANSWER_NONE;
    }
    return installedHost->messageBox(text, caption, style);
}

void HostRequestExit() {
    if (installedHost != nullptr && installedHost->requestExit != nullptr) {
        installedHost->requestExit();
    }
}

void HostCycleEnded(int result) {
    if (installedHost != nullptr && installedHost->cycleEnded != nullptr) {
        installedHost->cycleEnded(result);
    }
}

void HostAttemptEnded(const AttemptReport& report) {
    if (installedHost != nullptr && installedHost->attemptEnded != nullptr) {
        installedHost->attemptEnded(report);
    }
}

void HostStepReached(const StepReport& step) {
    if (installedHost != nullptr && installedHost->stepReached != nullptr) {
        installedHost->stepReached(step);
    }
}

// A missing host or a missing keepRunning entry answers true, so only a host that supplies the
// entry can ever make the worker leave its waits.
bool HostKeepRunning() {
    if (installedHost == nullptr || installedHost->keepRunning == nullptr) {
        return true;
    }
    return installedHost->keepRunning();
}

// Only the pointer is stored, so the backend must stay alive for as long as it is installed.
void InstallHost(const HostBackend* backend) {
    installedHost = backend;
}
