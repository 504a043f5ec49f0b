// The totals read back from record files: per outcome, entry, slot and hour, repeats, the
// update times, and lines that are no record.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/linux/tty_fixtures.h"
#include "ui/console/station/summary.h"

namespace {

// Builds one record line: entry is null when entry is false, the physical port is "1-1." plus the
// slot, and the catalogue key is written only when catalogue is non-empty.
std::string Rec(const std::string& time, const std::string& slot, const std::string& outcome,
                int n1, bool repeat, double total, bool entry = true,
                const std::string& catalogue = "") {
    return R"({"time":")" + time + R"(","outcome":")" + outcome + R"(","identity":{"number1":)" +
           std::to_string(n1) + R"(,"number2":4000},"entry":)" +
           (entry ? R"({"name":"DVA1_EN","version":"01.02"})" : "null") +
           R"(,"seconds":{"total":)" + std::to_string(total) + R"(},"slot":")" + slot +
           R"(","physical_port":"1-1.)" + slot + R"(","repeat":)" + (repeat ? "true" : "false") +
           (catalogue.empty() ? "" : R"(,"catalogue":)" + catalogue) + "}";
}

// A catalogue with no key id whose digest is 64 'a' digits; the next one has 64 'b' digits and
// differs in every other field too.
const std::string COMPILED_IN = R"({"entries":20,"digest":")" + std::string(64, 'a') +
                                R"(","source":"compiled-in","sequence":1,"key_id":null})";
const std::string BUNDLE = R"({"entries":21,"digest":")" + std::string(64, 'b') +
                           R"(","source":"dev.kcat","sequence":12,"key_id":"cebadeb1cb0a941b"})";

TEST(Summary, RecordFilesReadBackIntoTheStationsTable) {
    ttytest::TempTree tree;
    tree.Write(
        "monday.jsonl",
        Rec("2024-05-01T09:10:00Z", "1", "updated", 100, false, 27.0, true, COMPILED_IN) + "\n" +
            Rec("2024-05-01T09:40:00Z", "2", "updated", 101, false, 31.0, true, COMPILED_IN) +
            "\n" + "not a record\n\n" +
            Rec("2024-05-01T10:05:00Z", "1", "no-identity", 102, false, 9.0, false) + "\n");
    // The same device updated again at another station the next day, and up to date once.
    tree.Write("tuesday.jsonl",
               Rec("2024-05-02T08:00:00Z", "2", "updated", 100, false, 29.0, true, BUNDLE) + "\n" +
                   Rec("2024-05-02T08:01:00Z", "2", "up-to-date", 100, true, 2.0) + "\n" +
                   R"({"outcome":5})" + "\n");
    std::vector<station::Json> records;
    int bad = 0;
    std::string why;
    // Both files add to one vector and one count. The blank line is not counted, so bad is 2: "not
    // a record" and {"outcome":5}.
    ASSERT_TRUE(station::ReadRecordFile(tree.Path("monday.jsonl"), &records, &bad, &why)) << why;
    ASSERT_TRUE(station::ReadRecordFile(tree.Path("tuesday.jsonl"), &records, &bad, &why)) << why;
    EXPECT_EQ(bad, 2);
    // Summarize sees only the records, so the bad-line count is copied into the table by hand.
    station::SummaryTable t = station::Summarize(records);
    t.badLines = bad;
    EXPECT_EQ(t.records, 5);
    EXPECT_EQ(t.passed, 4);
    // The one failure is the "no-identity" record; "up-to-date" counts as passed.
    EXPECT_EQ(t.failed, 1);
    EXPECT_EQ(t.outcomes.at("updated"), 3);
    EXPECT_EQ(t.repeatsFlagged, 1);
    // Device 100 was updated at slot 1 on one day and at slot 2 the next; its later up-to-date
    // record is the one flagged repeat.
    EXPECT_EQ(t.updatedMoreThanOnce, 1);
    EXPECT_EQ(t.updates, 3);
    // Only the three "updated" records are timed: (27 + 31 + 29) / 3 = 29 s, worst 31 s.
    EXPECT_DOUBLE_EQ(t.meanUpdateSeconds, 29.0);
    EXPECT_DOUBLE_EQ(t.worstUpdateSeconds, 31.0);
    EXPECT_EQ(t.entries.at("DVA1_EN 01.02").passed, 4);
    // The record with a null entry lands under "(none)".
    EXPECT_EQ(t.entries.at("(none)").failed, 1);
    ASSERT_EQ(t.slots.size(), 2u);
    // Slot 1 holds one update and the no-identity failure; slot 2 holds the other three passes.
    EXPECT_EQ(t.slots[0].first, "1 (1-1.1)");
    EXPECT_EQ(t.slots[0].second.failed, 1);
    EXPECT_EQ(t.slots[1].second.passed, 3);
    EXPECT_EQ(t.hours.size(), 3u);
    EXPECT_EQ(t.hours.at("2024-05-01 09:00").passed, 2);
    EXPECT_EQ(t.firstTime, "2024-05-01T09:10:00Z");
    EXPECT_EQ(t.lastTime, "2024-05-02T08:01:00Z");
    // Each data set with its records, in the order they first appear; records naming none
    // counted apart.
    ASSERT_EQ(t.dataSets.size(), 3u);
    // Compiled-in, with two updates, comes first; then the two records naming no catalogue; then
    // BUNDLE's single update, which "bbbb (1 record)" below reports.
    EXPECT_EQ(t.dataSets[0].records, 2);
    EXPECT_EQ(t.dataSets[1].words, "(not named)");
    EXPECT_EQ(t.dataSets[1].records, 2);
    EXPECT_EQ(t.dataSets[2].records, 1);

    // Lines are matched as substrings; yield 80.0 % is 4 passed of 5.
    const std::string text = station::FormatSummary(t);
    for (const char* line :
         {"Devices: 5  passed 4  failed 1  yield 80.0 %", "Lines that are no record: 2",
          "Repeats: 1 flagged by the station, 1 devices updated more than once",
          "Update time: mean 29.0 s, worst 31.0 s (3 updates)",
          "  2024-05-02 08:00        passed 2, failed 0",
          "Catalogue: compiled-in, 20 entries, sequence 1, digest aaaa",
          "Catalogue: dev.kcat, 21 entries, sequence 12, key cebadeb1cb0a941b, digest bbbb",
          "bbbb (1 record)"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // The outcome keys are expected in alphabetical order.
    EXPECT_EQ(station::SummaryJson(t)["outcomes"].dump(),
              R"({"no-identity":1,"up-to-date":1,"updated":3})");
    EXPECT_EQ(station::SummaryJson(t)["catalogues"][2]["catalogue"]["key_id"], "cebadeb1cb0a941b");
}

TEST(Summary, AFileThatCannotBeReadIsSaidSo) {
    ttytest::TempTree tree;
    std::vector<station::Json> records;
    int bad = 0;
    std::string why;
    EXPECT_FALSE(station::ReadRecordFile(tree.Path("missing.jsonl"), &records, &bad, &why));
    EXPECT_NE(why.find("missing.jsonl"), std::string::npos);
    // The tree's root is a directory, and reading it fails too.
    EXPECT_FALSE(station::ReadRecordFile(tree.Root(), &records, &bad, &why));
}

} // namespace
