// The journal through libsystemd's sd_journal_sendv: one entry per record.
#include <algorithm>
#include <cctype>
#include <cstring>

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include "ui/console/station/journal.h"

namespace station {
namespace {

constexpr char JOURNAL_SOCKET[] = "/run/systemd/journal/socket";
// Syslog priorities: a passing record is logged as info (6), and any other record as a warning
// (4).
constexpr int PRIORITY_WARNING = 4;
constexpr int PRIORITY_INFO = 6;

// Upper-cases each letter and digit and turns anything else into '_'; "identity_number1" becomes
// "KESTREL_IDENTITY_NUMBER1". Keys that differ only in case or punctuation therefore map to the
// same field name.
std::string FieldName(const std::string& key) {
    std::string name = "KESTREL_";
    for (char c : key) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0
                    ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                    : '_';
    }
    return name;
}

std::string Scalar(const Json& value) {
    // Strings go in without JSON quotes; other values go in as their JSON text, e.g. 42 as "42"
    // and true as "true".
    return value.is_string() ? value.get<std::string>() : value.dump();
}

} // namespace

// MESSAGE reads, for example, "kestrel: slot 3: passed, device 100:4000, NAME VER". A missing slot
// or outcome shows as "?".
std::vector<std::string> JournalFields(const Json& record) {
    const std::string outcome = record.value("outcome", std::string("?"));
    std::string message =
        "kestrel: slot " + record.value("slot", std::string("?")) + ": " + outcome;
    if (record.contains("identity") && record["identity"].is_object()) {
        message += ", device " + Scalar(record["identity"]["number1"]) + ":" +
                   Scalar(record["identity"]["number2"]);
    }
    if (record.contains("entry") && record["entry"].is_object()) {
        message +=
            ", " + Scalar(record["entry"]["name"]) + " " + Scalar(record["entry"]["version"]);
    }
    // A missing outcome is passed to OutcomePasses as "?".
    const bool passed = OutcomePasses(outcome);
    std::vector<std::string> fields = {
        std::string("MESSAGE_ID=") + RECORD_MESSAGE_ID,
        "MESSAGE=" + message,
        "PRIORITY=" + std::to_string(passed ? PRIORITY_INFO : PRIORITY_WARNING),
        "SYSLOG_IDENTIFIER=kestrel",
    };
    // Objects are flattened only one level deep; an object or array inside a member becomes its
    // JSON text through Scalar.
    for (const auto& [key, value] : record.items()) {
        if (value.is_null()) {
            continue;
        }
        if (value.is_object()) {
            for (const auto& [member, inner] : value.items()) {
                if (!inner.is_null()) {
                    fields.push_back(FieldName(key + "_" + member) + "=" + Scalar(inner));
                }
            }
        } else {
            fields.push_back(FieldName(key) + "=" + Scalar(value));
        }
    }
    // Carries the whole record as one JSON line, so a collector can rebuild it without
    // reassembling the KESTREL_ fields.
    fields.push_back("KESTREL_RECORD=" + record.dump());
    return fields;
}

bool JournalAvailable(std::string* why) {
    // The test is for write access because records are written into this socket; errno from access
    // gives the reason.
    if (access(JOURNAL_SOCKET, W_OK) == 0) {
        return true;
    }
    *why = std::string("no systemd journal here (") + JOURNAL_SOCKET + ": " + std::strerror(errno) +
           "): records go to the record file only";
    return false;
}

bool SendToJournal(const Json& record, std::string* why) {
    const std::vector<std::string> fields = JournalFields(record);
    // Each iovec points into a string in fields, and fields is kept alive until sd_journal_sendv
    // returns.
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& f : fields) {
        parts.push_back(iovec{const_cast<char*>(f.data()), f.size()});
    }
    // A negative result is a negated errno, so it is negated back for strerror.
    const int result = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    if (result < 0) {
        *why = std::string("the journal did not take a record: ") + std::strerror(-result);
        return false;
    }
    return true;
}

} // namespace station
