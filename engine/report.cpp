// The engine's reports to the host.
#include "engine/report.h"

#include "link/adapter.h"
#include "platform/host.h"

void ReportAttempt(int what, int index, int attempt, int status, bool accepted,
                   uint32_t lostBefore) {
    AttemptReport report;
    report.what = what;
    report.index = index;
    report.attempt = attempt + 1;
    report.status = status;
    report.accepted = accepted;
    // Only a failed write raises adapterLost during an exchange.
    report.writeFailed = adapterLost != lostBefore;
    report.adapterLost = lostBefore != 0;
    HostAttemptEnded(report);
}

void ReportStep(int step, int value, int index) {
    HostStepReached(StepReport{step, value, index});
}
