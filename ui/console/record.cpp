// The record: made from the device's turn, written as JSON.
#include "ui/console/record.h"

#include <cmath>
#include <cstdio>

#include "engine/results.h"
#include "kestrel_build_info.h"
#include "platform/clock.h"

namespace {

constexpr double MS_PER_S = 1000.0;

// Four uppercase hex digits, zero-padded: 0x1A gives "001A"; the buffer holds the four digits and
// the terminating NUL.
std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

// Seconds to the millisecond, never below 0.
double Seconds(double s) {
    // Rounds to whole milliseconds: 1.23456 s becomes round(1234.56) / 1000 = 1.235.
    return s < 0 ? 0.0 : std::round(s * MS_PER_S) / MS_PER_S;
}

double SecondsBetween(uint32_t fromMs, uint32_t toMs) {
    // The subtraction is done in uint32_t, so a tick count that wrapped between the two readings
    // still gives the span: from 4294967000 to 704 is 1000 ms, or 1.0 s.
    return static_cast<double>(static_cast<uint32_t>(toMs - fromMs)) / MS_PER_S;
}

// A default-constructed ordered_json is null, so an empty string is written as null rather than
// "".
nlohmann::ordered_json OrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

} // namespace

DeviceRecord MakeRecord(const TurnTally& t, Outcome outcome, int code,
                        const RecordContext& context) {
    const Catalogue& catalogue = CurrentCatalogue();
    DeviceRecord r;
    r.timeUtc = UtcNow();
    r.host = context.host;
    r.port = context.port;
    // Only the bridge pass is named; any other pass leaves this empty, and RecordJson then writes
    // no "pass" key at all.
    r.pass = t.pass == PASS_BRIDGE ? "bridge" : "";
    r.adapterSerial = t.adapterSerial;
    r.mode = context.mode;
    r.identityKnown = t.identityKnown;
    r.number1 = t.identity.number1;
    r.number2 = t.identity.number2;
    r.codeH = t.identity.codeH;
    r.codeB = t.identity.codeB;
    r.codeS = t.identity.codeS;
    // An up-to-date device is given the entry it runs already, with the reason nothing was
    // programmed; otherwise an entry is the image chosen for it, and no entry has a reason.
    int slot = t.slot;
    if (outcome == Outcome::UpToDate && t.identityKnown) {
        slot = SlotAtLevel(catalogue, t.identity.codeH, t.identity.codeB, t.identity.codeS);
    }
    // The slot is checked before indexing, so a negative slot or one with no name leaves the entry
    // empty.
    if (slot >= 0 && catalogue.slots[slot].name != nullptr) {
        r.entryName = EntryName(catalogue, slot);
        r.entryVersion = EntryVersion(catalogue, slot);
    }
    // An up-to-date device keeps its reason even when an entry was found for it; any other outcome
    // gets a reason only when no entry was named.
    if (outcome == Outcome::UpToDate || r.entryName.empty()) {
        r.whyNone = OutcomeName(outcome);
    }
    r.outcome = outcome;
    r.exitCode = code;
    r.failedIdentity = t.failedIdentity;
    r.failedRecords = t.failedRecords;
    r.failedFinal = t.failedFinal;
    // The tick count is read once, so the total and programming spans end at the same instant.
    const uint32_t now = TickCount();
    if (t.started) {
        r.totalSeconds = SecondsBetween(t.startMs, now);
        // A device never found spent the whole turn searching.
        r.searchingSeconds = t.deviceFound ? SecondsBetween(t.startMs, t.foundMs) : r.totalSeconds;
        r.programmingSeconds = t.programming ? SecondsBetween(t.programmingMs, now) : 0.0;
    }
    r.program = std::string("kestrel ") + kestrel_build::VERSION;
    r.dataSet = context.dataSet;
    return r;
}

nlohmann::ordered_json RecordJson(const DeviceRecord& r) {
    using Json = nlohmann::ordered_json;
    Json j;
    j["time"] = r.timeUtc;
    j["host"] = r.host;
    j["port"] = OrNull(r.port);
    j["adapter_serial"] = OrNull(r.adapterSerial);
    j["mode"] = r.mode;
    // The device behind a bridge says so; the main device's record is as it always was.
    if (!r.pass.empty()) {
        j["pass"] = r.pass;
    }
    if (r.identityKnown) {
        j["identity"] = Json{{"number1", r.number1},
                             {"number2", r.number2},
                             {"codeH", Hex4(r.codeH)},
                             {"codeB", Hex4(r.codeB)},
                             {"codeS", Hex4(r.codeS)}};
    } else {
        // An unknown identity is written as null, not as zeros, so it cannot be mistaken for a
        // device whose numbers are 0.
        j["identity"] = nullptr;
    }
    if (!r.entryName.empty()) {
        j["entry"] = Json{{"name", r.entryName}, {"version", r.entryVersion}};
    } else {
        j["entry"] = nullptr;
    }
    j["why_none"] = OrNull(r.whyNone);
    j["outcome"] = OutcomeName(r.outcome);
    j["exit_code"] = r.exitCode;
    j["failed_attempts"] = Json{
        {"identity", r.failedIdentity}, {"records", r.failedRecords}, {"final", r.failedFinal}};
    j["seconds"] = Json{{"searching", Seconds(r.searchingSeconds)},
                        {"programming", Seconds(r.programmingSeconds)},
                        {"total", Seconds(r.totalSeconds)}};
    j["program"] = r.program;
    j["catalogue"] = DataSetJson(r.dataSet);
    return j;
}

std::string FormatRecordLine(const DeviceRecord& record) {
    // An indent of -1 dumps without line breaks, so each record is a single line, ended by the
    // "\n" added here.
    return RecordJson(record).dump(-1, ' ', false,
                                   nlohmann::ordered_json::error_handler_t::replace) +
           "\n";
}
