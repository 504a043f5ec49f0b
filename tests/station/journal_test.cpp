// A record's journal fields: the fixed MESSAGE_ID, a message, a priority by outcome, and
// every field of the record under KESTREL_.
#include <gtest/gtest.h>

#include <algorithm>

#include "ui/console/station/journal.h"

namespace {

// The expectations map each record path to an upper-cased, underscore-joined name under KESTREL_,
// e.g. identity.number1 becomes KESTREL_IDENTITY_NUMBER1 and seconds.total becomes
// KESTREL_SECONDS_TOTAL.
TEST(Journal, EveryFieldOfTheRecordBecomesAJournalField) {
    const station::Json record = station::Json::parse(
        R"({"time":"2024-05-01T09:30:12Z","port":"/dev/ttyUSB0","adapter_serial":null,)"
        R"("identity":{"number1":100,"number2":4000,"codeH":"0BAE"},"entry":{"name":"DVA1_EN",)"
        R"("version":"01.02"},"outcome":"updated","exit_code":0,"seconds":{"total":27.5},)"
        R"("slot":"A1","physical_port":"1-1.3","lot":"L7","operator":null,"repeat":false})");
    const std::vector<std::string> fields = station::JournalFields(record);
    const auto has = [&](const std::string& f) {
        return std::find(fields.begin(), fields.end(), f) != fields.end();
    };
    // The expected MESSAGE is built from slot, outcome, number1:number2, and entry name and
    // version. PRIORITY=6 goes with the outcome "updated", and booleans are written as false or
    // true.
    for (const char* f :
         {"MESSAGE_ID=e1ed17ab2b954344982a43459925534d",
          "MESSAGE=kestrel: slot A1: updated, device 100:4000, DVA1_EN 01.02", "PRIORITY=6",
          "SYSLOG_IDENTIFIER=kestrel", "KESTREL_SLOT=A1", "KESTREL_PHYSICAL_PORT=1-1.3",
          "KESTREL_IDENTITY_NUMBER1=100", "KESTREL_IDENTITY_CODEH=0BAE",
          "KESTREL_ENTRY_VERSION=01.02", "KESTREL_EXIT_CODE=0", "KESTREL_SECONDS_TOTAL=27.5",
          "KESTREL_LOT=L7", "KESTREL_REPEAT=false"}) {
        EXPECT_TRUE(has(f)) << f;
    }
    // Besides the split fields, the whole record is carried once, in its compact dump form.
    EXPECT_TRUE(has("KESTREL_RECORD=" + record.dump()));
    // Null fields are left out rather than written as "null".
    EXPECT_FALSE(std::any_of(fields.begin(), fields.end(), [](const std::string& f) {
        return f.rfind("KESTREL_OPERATOR=", 0) == 0 || f.rfind("KESTREL_ADAPTER_SERIAL=", 0) == 0;
    }));

    // Only the outcome changes here, so PRIORITY moving to 4 shows that the priority follows the
    // outcome.
    station::Json failed = record;
    failed["outcome"] = "programming-failed";
    const std::vector<std::string> warn = station::JournalFields(failed);
    EXPECT_NE(std::find(warn.begin(), warn.end(), "PRIORITY=4"), warn.end());
}

} // namespace
