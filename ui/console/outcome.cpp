// Outcome names and exit codes: one table, read by the record writer, the transcript,
// the exit status and --help.
#include "ui/console/outcome.h"

#include "bundle/load.h"
#include "cli/command_line.h"
#include "engine/results.h"
#include "ui/console/station/station.h"

namespace {

struct OutcomeInfo {
    Outcome outcome;
    const char* name;
    int code;
    const char* meaning;
};

// Row order is the order of the --help exit-code table, and ExitCodeTable adds its own lines after
// the Error and Stopped rows and before the Interrupted row, so moving those rows moves the added
// lines too. Updated and Identified share code 0, so a code alone does not tell every outcome
// apart.
constexpr OutcomeInfo OUTCOMES[] = {
    {Outcome::Updated, "updated", 0,
     "the update completed (also: the default mode ended after No)"},
    {Outcome::Identified, "identified", 0, "--identify: an image would be programmed"},
    {Outcome::Error, "error", EXIT_ERROR, "the program could not start"},
    {Outcome::Stopped, "stopped", EXIT_STOPPED,
     "--stop-after ran out, or SIGUSR1 with no device under way"},
    {Outcome::RecordFailed, "record-failed", EXIT_RECORD_FAILED,
     "a record line could not be written to the --record file; the run ended after the "
     "device under way"},
    {Outcome::UpToDate, "up-to-date", 10, "the device already runs the catalogue's level"},
    {Outcome::Unsupported, "unsupported", 20, "no catalogue image for this device"},
    {Outcome::NoIdentity, "no-identity", 21, "the device did not answer the identity request"},
    {Outcome::ProgrammingFailed, "programming-failed", 22, "a record was refused five times"},
    {Outcome::FinalNotAcknowledged, "final-not-acknowledged", 23,
     "the final packet was not acknowledged"},
    {Outcome::DeviceChanged, "device-changed", 24,
     "another device answered between programming and the final packet"},
    {Outcome::DeviceLost, "device-lost", 25,
     "the device was no longer heard while it was being programmed (pulled out, lost "
     "power, a broken line)"},
    {Outcome::AdapterLost, "adapter-lost", 26,
     "the adapter went away during the device's update (its writes failed, its port "
     "went)"},
    {Outcome::NoDevice, "no-device", 30, "no device answered within --timeout"},
    {Outcome::NoAdapter, "no-adapter", 31, "no adapter appeared within --timeout"},
    {Outcome::PortBusy, "port-busy", 32, "another program held the port until --timeout"},
    {Outcome::NoPermission, "no-permission", 33, "no permission to open the port until --timeout"},
    {Outcome::Interrupted, "interrupted", 130, "a signal ended the program (128 + its number)"},
};

// The row of an outcome; an outcome without a row (none today) counts as an error.
const OutcomeInfo& Info(Outcome outcome) {
    // The Error row is remembered as the scan passes it, so an outcome with no row falls back to
    // the name "error" and code 1; this holds only while Error keeps a row in the table.
    const OutcomeInfo* error = nullptr;
    for (const OutcomeInfo& info : OUTCOMES) {
        if (info.outcome == outcome) {
            return info;
        }
        error = info.outcome == Outcome::Error ? &info : error;
    }
    return *error;
}

} // namespace

const char* OutcomeName(Outcome outcome) {
    return Info(outcome).name;
}

int OutcomeExitCode(Outcome outcome, int signal) {
    // Interrupted takes 128 plus the signal, e.g. SIGTERM 15 gives 143 and the default 2 gives
    // 130; its row's 130 is used by no caller of this function, and every other outcome takes its
    // row's code.
    return outcome == Outcome::Interrupted ? 128 + signal : Info(outcome).code;
}

Outcome OutcomeOfResult(int result, bool finalPacketSent) {
    switch (result) {
    case RESULT_OK:
        return Outcome::Updated;
    case RESULT_NO_DEVICE:
        // The engine also reports a final packet that saw no echo as RESULT_NO_DEVICE; with
        // finalPacketSent true that is final-not-acknowledged (23), not no-device (30).
        return finalPacketSent ? Outcome::FinalNotAcknowledged : Outcome::NoDevice;
    case RESULT_FINAL_NOT_ACKNOWLEDGED:
        return Outcome::FinalNotAcknowledged;
    case RESULT_NO_IDENTITY:
        return Outcome::NoIdentity;
    case RESULT_NO_IMAGE:
        return Outcome::Unsupported;
    case RESULT_UP_TO_DATE:
        return Outcome::UpToDate;
    case RESULT_RECORD_FAILED:
        // The engine's refused record becomes programming-failed (22); RecordFailed is kept for a
        // --record file that could not be written.
        return Outcome::ProgrammingFailed;
    case RESULT_DEVICE_CHANGED:
        return Outcome::DeviceChanged;
    case RESULT_STOPPED:
        return Outcome::Stopped;
    default:
        return Outcome::Error;
    }
}

Outcome OutcomeOfIdentify(int result) {
    switch (result) {
    // In an identify run RESULT_OK means an image would be programmed, so it is Identified rather
    // than Updated. The listed failures share the update mapping, and passing false makes
    // RESULT_NO_DEVICE always no-device. Results such as RESULT_RECORD_FAILED give Error.
    case RESULT_OK:
        return Outcome::Identified;
    case RESULT_NO_DEVICE:
    case RESULT_NO_IDENTITY:
    case RESULT_NO_IMAGE:
    case RESULT_UP_TO_DATE:
    case RESULT_STOPPED:
        return OutcomeOfResult(result, false);
    default:
        return Outcome::Error;
    }
}

Outcome OutcomeOfWait(WaitState state) {
    switch (state) {
    case WaitState::PortBusy:
        return Outcome::PortBusy;
    case WaitState::NoPermission:
        return Outcome::NoPermission;
    case WaitState::NoDevice:
        return Outcome::NoDevice;
    // NoAdapter and any state not listed both give no-adapter (31).
    case WaitState::NoAdapter:
    default:
        return Outcome::NoAdapter;
    }
}

Outcome OutcomeWithLoss(Outcome outcome, LinkLoss loss, bool programmingBegun) {
    switch (outcome) {
    case Outcome::ProgrammingFailed:
    case Outcome::FinalNotAcknowledged:
    case Outcome::NoIdentity:
        // An adapter loss turns any of these three into adapter-lost whether or not programming
        // had begun, e.g. NoIdentity with LinkLoss::Adapter gives 26.
        if (loss == LinkLoss::Adapter) {
            return Outcome::AdapterLost;
        }
        // Device silence counts only after programming began: NoIdentity with LinkLoss::Device and
        // programmingBegun false stays no-identity (21).
        return loss == LinkLoss::Device && programmingBegun ? Outcome::DeviceLost : outcome;
    // Other outcomes, such as Updated, UpToDate or DeviceChanged, are never rewritten by a link
    // loss.
    default:
        return outcome;
    }
}

namespace {

// One line of the table, the meaning wrapped under its column to fit 80 columns.
std::string ExitCodeLine(const std::string& code, const std::string& name, const char* meaning) {
    constexpr std::size_t CODE_WIDTH = 9;
    constexpr std::size_t NAME_WIDTH = 24;
    // A two-space indent, then the code padded to 9 columns, puts the name at column 11;
    // cli::Hanging is given 35 (2 + 9 + 24) as the column the meaning hangs at.
    const std::string head = "  " + code + std::string(CODE_WIDTH - code.size(), ' ') + name;
    return cli::Hanging(head, 2 + CODE_WIDTH + NAME_WIDTH, meaning);
}

// The refusals of a --catalogue bundle, which end the program before any device: their
// names, codes and meanings are the bundle loader's (bundle/load.h).
constexpr bundle::BundleRefusal REFUSALS[] = {
    bundle::BundleRefusal::Unreadable, bundle::BundleRefusal::Untrusted,
    bundle::BundleRefusal::Altered,    bundle::BundleRefusal::Malformed,
    bundle::BundleRefusal::Older,      bundle::BundleRefusal::KeyUnreadable,
};

} // namespace

std::string ExitCodeTable() {
    std::string out;
    for (const OutcomeInfo& info : OUTCOMES) {
        // The bundle refusals (40 to 45) go just before the Interrupted row, so the codes keep
        // rising from 33 through 40 to 45 to 129.
        if (info.outcome == Outcome::Interrupted) {
            for (const bundle::BundleRefusal refusal : REFUSALS) {
                out += ExitCodeLine(std::to_string(bundle::RefusalExitCode(refusal)),
                                    bundle::RefusalName(refusal), bundle::RefusalMeaning(refusal));
            }
        }
        // Interrupted's code depends on the signal, so it shows the range 129-143 in place of its
        // row's 130.
        out += ExitCodeLine(info.outcome == Outcome::Interrupted ? "129-143"
                                                                 : std::to_string(info.code),
                            info.name, info.meaning);
        if (info.outcome == Outcome::Error) {
            // Usage (2) and the station's device-failed (4) have no Outcome; placed after Error
            // (1) and Stopped (3), with RecordFailed (5) next, they keep codes 1 to 5 in order.
            out += ExitCodeLine("2", "usage", "a mistake on the command line");
        }
        if (info.outcome == Outcome::Stopped) {
            out += ExitCodeLine(std::to_string(station::EXIT_DEVICE_FAILED), "device-failed",
                                "--station ended as asked, and a device failed");
        }
    }
    // The signal codes close the table on a line of their own, starting under the name column at
    // column 11.
    out += "           interrupted: 129 SIGHUP, 130 SIGINT, 131 SIGQUIT, 143 SIGTERM\n";
    return out;
}
