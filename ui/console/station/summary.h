// The totals of records: what a station prints when it ends, and what
// `kestrel --summary FILE...` reads back from record files (per outcome, entry, slot and
// hour; repeats; mean and worst update time).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ui/console/station/station_model.h"

namespace station {

struct Tally {
    int passed = 0;
    int failed = 0;
};

// The records written with one data set: the data set as the records name it, in words and
// as their catalogue object (null for records that name none).
struct DataSetCount {
    std::string words;
    Json catalogue;
    int records = 0;
};

struct SummaryTable {
    int records = 0;
    int badLines = 0; // lines that were no record
    std::string firstTime;
    std::string lastTime;
    int passed = 0;
    int failed = 0;
    int repeatsFlagged = 0;             // records a station marked as a repeat
    int updatedMoreThanOnce = 0;        // devices with two or more "updated" records here
    std::vector<DataSetCount> dataSets; // in order of first appearance
    std::map<std::string, int> outcomes;
    std::map<std::string, Tally> entries;             // "DVA1_EN 01.02"; "(none)" without an entry
    std::vector<std::pair<std::string, Tally>> slots; // in order of first appearance
    std::map<std::string, Tally> hours;               // "2024-05-01 09:00" (UTC)
    int updates = 0;                                  // records with outcome "updated"
    double meanUpdateSeconds = 0;
    double worstUpdateSeconds = 0;
};

// slotOrder: the slots to list first, in this order (a station's own); the others follow in
// the order they first appear.
SummaryTable Summarize(const std::vector<Json>& records,
                       const std::vector<std::string>& slotOrder = {});

// The table for people, and the same as one JSON document.
std::string FormatSummary(const SummaryTable& table);
Json SummaryJson(const SummaryTable& table);

// Reads a record file: every line that is a JSON object with an outcome is a record; the
// others are counted in *badLines. False with a reason when the file cannot be read.
bool ReadRecordFile(const std::string& path, std::vector<Json>* records, int* badLines,
                    std::string* why);

} // namespace station
