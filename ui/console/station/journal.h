// Records to the systemd journal (--journal), each with its fields, so that the records of
// every station of a line reach a collector through the journal's own tools.
#pragma once

#include <string>
#include <vector>

#include "ui/console/station/station_model.h"

namespace station {

// The MESSAGE_ID of every record: `journalctl MESSAGE_ID=e1ed17ab2b954344982a43459925534d`.
constexpr char RECORD_MESSAGE_ID[] = "e1ed17ab2b954344982a43459925534d";

// The journal fields of a record: MESSAGE_ID, MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, then
// KESTREL_<FIELD> for each field of the record (KESTREL_<FIELD>_<MEMBER> for the members of
// an object; null fields left out) and KESTREL_RECORD, the record line itself. Each entry
// is "NAME=value".
std::vector<std::string> JournalFields(const Json& record);

// Where journald runs: its socket exists. False with a sentence saying why not.
bool JournalAvailable(std::string* why);

// Sends one record. False (errno's text in *why) when the journal did not take it.
bool SendToJournal(const Json& record, std::string* why);

} // namespace station
