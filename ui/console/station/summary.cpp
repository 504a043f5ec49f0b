// Totals from records.
#include "ui/console/station/summary.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include <sys/stat.h>

#include "ui/console/catalogue_info.h"

namespace station {
namespace {

// An absent key or a non-string value gives "".
std::string Str(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fixed(87.456, 1) gives "87.5".
std::string Fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Pad("abc", 5) gives "abc  ". Text at or past the width gets one space, so the columns still stay
// apart.
std::string Pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// A record's data set in the words the program uses for it; records from before the data
// set was named have none.
std::string DataSetWords(const Json& catalogue) {
    // Every record without a catalogue object holding a digest falls under the one "(not named)"
    // row.
    if (!catalogue.is_object() || !catalogue.contains("digest")) {
        return "(not named)";
    }
    DataSetInfo d;
    d.source = Str(catalogue, "source");
    d.digest = Str(catalogue, "digest");
    d.keyId = Str(catalogue, "key_id");
    const Json entries = catalogue.value("entries", Json());
    const Json sequence = catalogue.value("sequence", Json());
    // A non-integer entries or a sequence that is not an unsigned number reads as 0.
    d.entries = entries.is_number_integer() ? entries.get<int>() : 0;
    d.sequence = sequence.is_number_unsigned() ? sequence.get<uint32_t>() : 0;
    return DataSetLine(d);
}

void Add(Tally* tally, bool passed) {
    (passed ? tally->passed : tally->failed) += 1;
}

std::string TallyText(const Tally& t) {
    return "passed " + std::to_string(t.passed) + ", failed " + std::to_string(t.failed);
}

} // namespace

// slotOrder seeds the table so that its slots come first in that order. Slots first met in the
// records follow in the order they appear. Slots with no record are dropped at the end.
SummaryTable Summarize(const std::vector<Json>& records,
                       const std::vector<std::string>& slotOrder) {
    SummaryTable table;
    for (const std::string& slot : slotOrder) {
        table.slots.emplace_back(slot, Tally{});
    }
    // Keyed by the dumped JSON of the two numbers: 100 and 4000 give "100:4000", and a missing
    // number gives "null".
    std::map<std::string, int> updatedCount;
    double updateSeconds = 0;
    for (const Json& r : records) {
        const std::string outcome = Str(r, "outcome");
        const bool passed = OutcomePasses(outcome);
        ++table.records;
        (passed ? table.passed : table.failed) += 1;
        ++table.outcomes[outcome];
        const std::string time = Str(r, "time");
        if (!time.empty()) {
            // Times are compared as text, not parsed.
            if (table.firstTime.empty() || time < table.firstTime) {
                table.firstTime = time;
            }
            table.lastTime = std::max(table.lastTime, time);
            // "2024-05-01T09:30:12Z" -> "2024-05-01 09:00"
            if (time.size() >= 13) {
                // The hour key is the first ten characters, a space, characters 11 and 12, then
                // ":00". A stamp shorter than 13 characters still sets first and last but has no
                // hour row.
                Add(&table.hours[time.substr(0, 10) + " " + time.substr(11, 2) + ":00"], passed);
            }
        }
        // A record without an entry object is counted under "(none)".
        std::string entry = "(none)";
        if (r.contains("entry") && r["entry"].is_object()) {
            entry = Str(r["entry"], "name") + " " + Str(r["entry"], "version");
        }
        Add(&table.entries[entry], passed);
        const Json catalogue = r.value("catalogue", Json());
        const std::string words = DataSetWords(catalogue);
        // Data sets are kept in the order first seen and matched by their words. The catalogue
        // JSON kept for a row is that of its first record.
        auto set = std::find_if(table.dataSets.begin(), table.dataSets.end(),
                                [&](const DataSetCount& c) { return c.words == words; });
        if (set == table.dataSets.end()) {
            table.dataSets.push_back({words, catalogue.is_object() ? catalogue : Json(), 0});
            set = table.dataSets.end() - 1;
        }
        ++set->records;
        // The key joins the label and the physical port, so one label on two ports makes two rows.
        // An empty label reads "-".
        std::string slot = Str(r, "slot");
        if (slot.empty()) {
            slot = "-";
        }
        const std::string physical = Str(r, "physical_port");
        if (!physical.empty()) {
            slot += " (" + physical + ")";
        }
        auto at = std::find_if(table.slots.begin(), table.slots.end(),
                               [&](const auto& s) { return s.first == slot; });
        if (at == table.slots.end()) {
            table.slots.emplace_back(slot, Tally{});
            at = table.slots.end() - 1;
        }
        Add(&at->second, passed);
        if (r.value("repeat", false)) {
            ++table.repeatsFlagged;
        }
        if (outcome == "updated") {
            ++table.updates;
            // An update without a numeric total counts as 0 s and still enters the mean.
            double seconds = 0;
            if (r.contains("seconds") && r["seconds"].is_object() &&
                r["seconds"].contains("total") && r["seconds"]["total"].is_number()) {
                seconds = r["seconds"]["total"].get<double>();
            }
            updateSeconds += seconds;
            table.worstUpdateSeconds = std::max(table.worstUpdateSeconds, seconds);
            if (r.contains("identity") && r["identity"].is_object()) {
                const Json& id = r["identity"];
                ++updatedCount[id.value("number1", Json()).dump() + ":" +
                               id.value("number2", Json()).dump()];
            }
        }
    }
    if (table.updates > 0) {
        table.meanUpdateSeconds = updateSeconds / table.updates;
    }
    // A slot named first that never had a device says nothing.
    std::erase_if(table.slots,
                  [](const auto& s) { return s.second.passed + s.second.failed == 0; });
    // Counts identities with more than one "updated" record across all the files read.
    for (const auto& [device, n] : updatedCount) {
        table.updatedMoreThanOnce += n > 1 ? 1 : 0;
    }
    return table;
}

std::string FormatSummary(const SummaryTable& t) {
    std::string out;
    out += "Devices: " + std::to_string(t.records) + "  passed " + std::to_string(t.passed) +
           "  failed " + std::to_string(t.failed);
    if (t.records > 0) {
        // The percentage of records that passed: 45 of 50 gives "yield 90.0 %".
        out += "  yield " + Fixed(100.0 * t.passed / t.records, 1) + " %";
    }
    out += "\n";
    if (!t.firstTime.empty()) {
        out += "From " + t.firstTime + " to " + t.lastTime + "\n";
    }
    if (t.badLines > 0) {
        out += "Lines that are no record: " + std::to_string(t.badLines) + "\n";
    }
    out += "Repeats: " + std::to_string(t.repeatsFlagged) + " flagged by the station, " +
           std::to_string(t.updatedMoreThanOnce) + " devices updated more than once\n";
    if (t.updates > 0) {
        out += "Update time: mean " + Fixed(t.meanUpdateSeconds, 1) + " s, worst " +
               Fixed(t.worstUpdateSeconds, 1) + " s (" + std::to_string(t.updates) + " updates)\n";
    }
    for (const DataSetCount& c : t.dataSets) {
        out += "Catalogue: " + c.words + " (" + std::to_string(c.records) +
               (c.records == 1 ? " record" : " records") + ")\n";
    }
    out += "\nPer outcome:\n";
    // The maps print in key order, so hours come out sorted as text.
    for (const auto& [name, n] : t.outcomes) {
        out += "  " + Pad(name, 24) + std::to_string(n) + "\n";
    }
    out += "\nPer entry:\n";
    for (const auto& [name, tally] : t.entries) {
        out += "  " + Pad(name, 24) + TallyText(tally) + "\n";
    }
    out += "\nPer slot:\n";
    for (const auto& [name, tally] : t.slots) {
        out += "  " + Pad(name, 24) + TallyText(tally) + "\n";
    }
    out += "\nPer hour (UTC):\n";
    for (const auto& [hour, tally] : t.hours) {
        out += "  " + Pad(hour, 24) + TallyText(tally) + "\n";
    }
    return out;
}

// Unlike the table, yield here is a fraction (0.9, not 90.0), and null when there are no records.
// The update times are null when there are no updates.
Json SummaryJson(const SummaryTable& t) {
    const auto tally = [](const Tally& x) {
        return Json{{"passed", x.passed}, {"failed", x.failed}};
    };
    Json j;
    j["version"] = 1;
    j["records"] = t.records;
    j["bad_lines"] = t.badLines;
    j["first_time"] = t.firstTime.empty() ? Json(nullptr) : Json(t.firstTime);
    j["last_time"] = t.lastTime.empty() ? Json(nullptr) : Json(t.lastTime);
    j["passed"] = t.passed;
    j["failed"] = t.failed;
    j["yield"] = t.records > 0 ? Json(static_cast<double>(t.passed) / t.records) : Json(nullptr);
    j["repeats_flagged"] = t.repeatsFlagged;
    j["updated_more_than_once"] = t.updatedMoreThanOnce;
    j["updates"] = t.updates;
    j["mean_update_seconds"] = t.updates > 0 ? Json(t.meanUpdateSeconds) : Json(nullptr);
    j["worst_update_seconds"] = t.updates > 0 ? Json(t.worstUpdateSeconds) : Json(nullptr);
    j["catalogues"] = Json::array();
    for (const DataSetCount& c : t.dataSets) {
        j["catalogues"].push_back({{"catalogue", c.catalogue}, {"records", c.records}});
    }
    j["outcomes"] = Json::object();
    for (const auto& [name, n] : t.outcomes) {
        j["outcomes"][name] = n;
    }
    j["entries"] = Json::object();
    for (const auto& [name, x] : t.entries) {
        j["entries"][name] = tally(x);
    }
    j["slots"] = Json::object();
    for (const auto& [name, x] : t.slots) {
        j["slots"][name] = tally(x);
    }
    j["hours"] = Json::object();
    for (const auto& [name, x] : t.hours) {
        j["hours"][name] = tally(x);
    }
    return j;
}

// Appends to records and adds to *badLines without resetting either, so one set of counters can
// gather several files. On failure, records read before the error stay in records.
bool ReadRecordFile(const std::string& path, std::vector<Json>* records, int* badLines,
                    std::string* why) {
    struct stat st {};
    // A folder is refused before any attempt to open it.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *why = "cannot read " + path + ": it is a folder";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines, including those of only spaces, tabs or a carriage return, are skipped and
        // not counted as bad.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        Json r = Json::parse(line, nullptr, false);
        // Only a JSON object with a string outcome counts as a record; anything else adds one to
        // *badLines.
        if (r.is_discarded() || !r.is_object() || !r.contains("outcome") ||
            !r["outcome"].is_string()) {
            ++*badLines;
            continue;
        }
        records->push_back(std::move(r));
    }
    // A read error after the last good line fails the whole file.
    if (in.bad()) {
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace station
