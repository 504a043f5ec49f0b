// The record file: one JSON object per line for every device outcome, appended, so that a
// production line keeps a trace of what each device was, what it got and how it went. The
// record is made here from the device's turn, written with nlohmann-json, and the same
// object is the `record` of the JSON outcome event.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "ui/console/catalogue_info.h"
#include "ui/console/outcome.h"
#include "ui/console/turn.h"

struct DeviceRecord {
    std::string timeUtc; // ISO 8601, "2024-05-01T09:30:12Z"
    std::string host;
    std::string port;          // the port path, or "simulated:<scenario>"; "" none: null
    std::string pass;          // "bridge" for the device behind a bridge; "" the main device
    std::string adapterSerial; // "" when unknown: written as null
    std::string mode;          // "update" or "identify"
    bool identityKnown = false;
    uint16_t number1 = 0;
    uint16_t number2 = 0;
    uint16_t codeH = 0;
    uint16_t codeB = 0;
    uint16_t codeS = 0;
    std::string entryName;    // "" when no entry was chosen: written as null
    std::string entryVersion; // "01.02"
    std::string whyNone;      // why no entry was chosen ("" when one was): "up-to-date", ...
    Outcome outcome = Outcome::Error;
    int exitCode = 0;
    int failedIdentity = 0;
    int failedRecords = 0;
    int failedFinal = 0;
    double searchingSeconds = 0;
    double programmingSeconds = 0;
    double totalSeconds = 0;
    std::string program; // "kestrel 1.2"
    DataSetInfo dataSet;
};

// What a record says of the run rather than of the device.
struct RecordContext {
    std::string host;
    std::string port; // "" when no adapter was found
    std::string mode; // "update" or "identify"
    DataSetInfo dataSet;
};

// The record of a device's turn that came to `outcome`, made now.
DeviceRecord MakeRecord(const TurnTally& turn, Outcome outcome, int code,
                        const RecordContext& context);

// The record as a JSON object, its fields in their fixed order; and as one line of the
// record file, with its line break. Text that is not UTF-8 is written with U+FFFD in its
// place, so a line is always valid JSON.
nlohmann::ordered_json RecordJson(const DeviceRecord& record);
std::string FormatRecordLine(const DeviceRecord& record);

// The record file (record_posix.cpp). Opened once before the adapter is touched, and only
// when it is a regular file that keeps what is written (never a FIFO, a device or a file of
// the kernel's). Each line is written whole or not at all under an exclusive lock on the
// file and flushed to the disk: lines of several programs writing to one file never mix, a
// line that does not fit (a full disk) is taken back, a line cut short by a writer that
// died is ended before the next one, and a crash loses at most the line being written.
class RecordFile {
  public:
    RecordFile() = default;
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Opens (creating it if need be) for appending; never truncates. Returns false with a
    // one-line reason.
    bool Open(const std::string& path, std::string* why);
    bool IsOpen() const { return fd_ >= 0; }
    // Appends one line. Returns false when it could not be written whole and flushed, with
    // a one-line reason that names the file and the system's words ("could not write the
    // record to FILE: No space left on device").
    bool Append(const std::string& line, std::string* why = nullptr);

  private:
    int fd_ = -1;
    std::string path_;
    std::mutex mutex_; // the lock on the file keeps out other programs; this, other threads
};

// The host's name and the time now as ISO 8601 UTC (record_posix.cpp).
std::string HostName();
std::string UtcNow();
