// The terminal program's own small pieces: the command line, the transcript lines, the
// outcome table, the answers to a question and the record line's JSON.
#include <gtest/gtest.h>

#include "engine/results.h"
#include "platform/host.h"
#include "ui/console/options.h"
#include "ui/console/prompt.h"
#include "ui/console/record.h"
#include "ui/console/transcript.h"
#include "ui/console/turn.h"

namespace {

// Each case gives the return value and the options as parsing leaves them, even after a usage
// error: --simulate=nonesuch still sets simulate and stores the unknown scenario. Defaults are
// scenario healthy, no virtual time and stopAfterMs -1.
TEST(ConsoleOptions, CommandLines) {
    struct Case {
        std::vector<const char*> args;
        int result;
        bool simulate;
        std::string scenario;
        bool virtualTime;
        int64_t stopAfterMs;
    };
    // --virtual-time without --simulate is refused; a bare --simulate takes no following word as
    // its scenario, so no-echo after it is an extra argument and the scenario stays healthy;
    // --stop-after refuses an empty, negative or missing value and will not take another option as
    // its value.
    const std::vector<Case> cases = {
        {{}, 0, false, "healthy", false, -1},
        {{"--simulate"}, 0, true, "healthy", false, -1},
        {{"--simulate=no-echo", "--virtual-time"}, 0, true, "no-echo", true, -1},
        {{"--simulate=silent", "--virtual-time", "--stop-after=120000"},
         0,
         true,
         "silent",
         true,
         120000},
        {{"--simulate=nonesuch"}, EXIT_USAGE, true, "nonesuch", false, -1},
        {{"--virtual-time"}, EXIT_USAGE, false, "healthy", true, -1},
        {{"--stop-after="}, EXIT_USAGE, false, "healthy", false, -1},
        {{"--stop-after=-5"}, EXIT_USAGE, false, "healthy", false, -1},
        {{"--simulate", "extra"}, EXIT_USAGE, true, "healthy", false, -1},
        // Values in both forms; a missing or empty value is a mistake that names the option.
        {{"--stop-after", "100"}, 0, false, "healthy", false, 100},
        {{"--stop-after"}, EXIT_USAGE, false, "healthy", false, -1},
        {{"--stop-after", "--once"}, EXIT_USAGE, false, "healthy", false, -1},
        {{"--simulate="}, EXIT_USAGE, true, "", false, -1},
        {{"--simulate", "no-echo"}, EXIT_USAGE, true, "healthy", false, -1},
    };
    for (const Case& c : cases) {
        // argv[0] stands for the program name, so parsing starts at the first option.
        std::vector<const char*> argv = {"kestrel"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The trace names only the first argument of the case.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        ConsoleOptions o;
        std::string error;
        EXPECT_EQ(ParseConsoleOptions(static_cast<int>(argv.size()), argv.data(), &o, &error),
                  c.result);
        // The error text is filled exactly when parsing fails.
        EXPECT_EQ(error.empty(), c.result == 0) << error;
        EXPECT_EQ(o.simulate, c.simulate);
        EXPECT_EQ(o.scenario, c.scenario);
        EXPECT_EQ(o.virtualTime, c.virtualTime);
        EXPECT_EQ(o.stopAfterMs, c.stopAfterMs);
    }
}

// --timeout is taken with --once or with --identify and refused alone; --identify and --once
// exclude each other, --once takes no value, and a timeout of 1.2345 or a word is refused where
// 2.5 is taken.
TEST(ConsoleOptions, ValuesOneDeviceRunsAndTheirLimits) {
    struct Case {
        std::vector<const char*> args;
        int result;
        const char* mentions; // the option a mistake names
    };
    const std::vector<Case> cases = {
        {{"--port", "/dev/ttyUSB0", "--once", "--timeout", "2.5", "--record=r.jsonl"}, 0, ""},
        {{"--port=/dev/ttyUSB0", "--identify", "--timeout=10"}, 0, ""},
        {{"--port"}, EXIT_USAGE, "--port"},
        {{"--port="}, EXIT_USAGE, "--port"},
        {{"--port", ""}, EXIT_USAGE, "--port"},
        {{"--record"}, EXIT_USAGE, "--record"},
        {{"--once", "--timeout", "soon"}, EXIT_USAGE, "--timeout"},
        {{"--once", "--timeout", "1.2345"}, EXIT_USAGE, "--timeout"},
        {{"--timeout", "5"}, EXIT_USAGE, "--timeout"},
        {{"--once", "--identify"}, EXIT_USAGE, "--identify"},
        {{"--once=yes"}, EXIT_USAGE, "--once"},
        {{"--list-ports"}, 0, ""},
        {{"--list-firmware"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"kestrel"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The trace joins all arguments, each followed by a space.
        std::string trace;
        for (const char* a : c.args) {
            trace += std::string(a) + " ";
        }
        SCOPED_TRACE(trace);
        ConsoleOptions o;
        std::string error;
        EXPECT_EQ(ParseConsoleOptions(static_cast<int>(argv.size()), argv.data(), &o, &error),
                  c.result);
        // Success cases mention an empty string, and find of an empty string returns 0, so they
        // pass this check whatever the error holds.
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
    // The separate-value form again, checked field by field: 2.5 seconds becomes 2500 ms.
    ConsoleOptions o;
    std::string error;
    const char* const argv[] = {"kestrel",   "--port", "/dev/ttyUSB1", "--once",
                                "--timeout", "2.5",    "--record",     "r.jsonl"};
    ASSERT_EQ(ParseConsoleOptions(8, argv, &o, &error), 0) << error;
    EXPECT_EQ(o.port, "/dev/ttyUSB1");
    EXPECT_TRUE(o.once);
    EXPECT_EQ(o.timeoutMs, 2500);
    EXPECT_EQ(o.recordPath, "r.jsonl");
}

TEST(ConsoleOptions, HelpListsEveryOptionAndEveryExitCode) {
    // The help must name every option with its value word, every exit code with its outcome name
    // at the columns shown, the signal exit codes and scenario names such as swapped.
    const std::string usage = ConsoleUsage();
    for (const char* option :
         {"--port PATH", "--simulate[=SCENARIO]", "--virtual-time", "--stop-after MS", "--once",
          "--timeout SECONDS", "--record FILE", "--identify", "--list-ports", "--list-firmware",
          "--help, -h", "--version", "man kestrel"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    for (const char* code : {"  0        updated",
                             "  1        error",
                             "  2        usage",
                             "  3        stopped",
                             "  5        record-failed",
                             "  10       up-to-date",
                             "  20       unsupported",
                             "  21       no-identity",
                             "  22       programming-failed",
                             "  23       final-not-acknowledged",
                             "  24       device-changed",
                             "  25       device-lost",
                             "  26       adapter-lost",
                             "  30       no-device",
                             "  31       no-adapter",
                             "  32       port-busy",
                             "  33       no-permission",
                             "129 SIGHUP",
                             "130 SIGINT",
                             "131 SIGQUIT",
                             "143 SIGTERM",
                             "swapped",
                             "refuses-final"}) {
        EXPECT_NE(usage.find(code), std::string::npos) << code;
    }
    // The help refers to no file under docs/.
    EXPECT_EQ(usage.find("docs/"), std::string::npos);
    // Every line fits an 80-column terminal without touching its last column; a wrapped
    // meaning goes on under its own column.
    for (std::size_t start = 0, end = 0; start < usage.size(); start = end + 1) {
        end = usage.find('\n', start);
        // end - start is the line's length without its newline, so 79 characters pass and 80 fail.
        EXPECT_LE(end - start, 79u) << usage.substr(start, end - start);
    }
    // A wrapped meaning: swapped starts its meaning at column 18 (two spaces, seven letters, nine
    // spaces), and the continuation is indented by the same 18 spaces.
    EXPECT_NE(
        usage.find("  swapped         a device swapped for another of its variant between\n"
                   "                  programming and the final packet, then a healthy one\n"),
        std::string::npos)
        << usage;
}

// OutcomeOfResult turns an engine result, plus whether the final packet had been sent, into an
// outcome; OutcomeName and OutcomeExitCode give its word and exit code.
TEST(ConsoleOutcomes, EachResultHasItsOutcomeNameAndCode) {
    struct Case {
        int result;
        bool finalSent;
        const char* name;
        int code;
    };
    // An unknown result such as 9999 falls to error with exit code 1.
    const Case cases[] = {
        {RESULT_OK, true, "updated", 0},
        {RESULT_NO_DEVICE, false, "no-device", 30},
        // The same result after a final packet whose echo never came: not acknowledged.
        {RESULT_NO_DEVICE, true, "final-not-acknowledged", 23},
        {RESULT_FINAL_NOT_ACKNOWLEDGED, true, "final-not-acknowledged", 23},
        {RESULT_NO_IDENTITY, false, "no-identity", 21},
        {RESULT_NO_IMAGE, false, "unsupported", 20},
        {RESULT_UP_TO_DATE, false, "up-to-date", 10},
        {RESULT_RECORD_FAILED, false, "programming-failed", 22},
        {RESULT_DEVICE_CHANGED, false, "device-changed", 24},
        {RESULT_STOPPED, false, "stopped", 3},
        {9999, false, "error", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const Outcome o = OutcomeOfResult(c.result, c.finalSent);
        EXPECT_STREQ(OutcomeName(o), c.name);
        EXPECT_EQ(OutcomeExitCode(o), c.code);
    }
    // An identify run names its success apart; its other results are the cycle's.
    EXPECT_STREQ(OutcomeName(OutcomeOfIdentify(RESULT_OK)), "identified");
    // For these four results an identify run gives the same outcome as a cycle whose final packet
    // was never sent.
    for (const int result :
         {RESULT_NO_DEVICE, RESULT_NO_IDENTITY, RESULT_NO_IMAGE, RESULT_UP_TO_DATE}) {
        EXPECT_EQ(OutcomeOfIdentify(result), OutcomeOfResult(result, false)) << result;
    }
    // A failed record during identify is a plain error, not programming-failed.
    EXPECT_EQ(OutcomeOfIdentify(RESULT_RECORD_FAILED), Outcome::Error);
    // Each wait state has its own code: a busy port 32, no permission 33, no adapter 31.
    EXPECT_EQ(OutcomeExitCode(OutcomeOfWait(WaitState::PortBusy)), 32);
    EXPECT_EQ(OutcomeExitCode(OutcomeOfWait(WaitState::NoPermission)), 33);
    EXPECT_EQ(OutcomeExitCode(OutcomeOfWait(WaitState::NoAdapter)), 31);
    // An interrupted run exits with 128 plus the signal number: 15 gives 143, 3 gives 131, as in
    // the help's signal lines.
    EXPECT_EQ(OutcomeExitCode(Outcome::Interrupted, 15), 143);
    EXPECT_EQ(OutcomeExitCode(Outcome::Interrupted, 3), 131);
    // Result lines read time, result, code and outcome; a true fourth argument appends bridge.
    EXPECT_EQ(TranscriptResultLine(1234, 23, Outcome::FinalNotAcknowledged),
              "1234 result 23 final-not-acknowledged\n");
    EXPECT_EQ(TranscriptResultLine(99, 0, Outcome::Updated, true), "99 result 0 updated bridge\n");
}

// A failed update whose attempts met only silence, or whose adapter failed, is told apart
// from a refusal: the attempts the engine reports since the device last took one decide.
TEST(ConsoleOutcomes, ALostDeviceOrAdapterIsNoRefusal) {
    // Mirrors the AttemptReport fields the turn is told about.
    struct Attempt {
        int what;
        int status;
        bool accepted;
        bool writeFailed;
        bool adapterLost;
    };
    // The attempt kinds below: a record taken or refused, a record met by silence, a final packet
    // without echo, a failed write, an adapter gone during identification, and an unanswered
    // bridge request.
    const Attempt took{ATTEMPT_RECORD, EXCHANGE_OK, true, false, false};
    const Attempt refused{ATTEMPT_RECORD, EXCHANGE_OK, false, false, false};
    const Attempt silent{ATTEMPT_RECORD, EXCHANGE_NO_REPLY, false, false, false};
    const Attempt noEcho{ATTEMPT_FINAL, EXCHANGE_NO_ECHO, false, false, false};
    const Attempt writeFailed{ATTEMPT_RECORD, EXCHANGE_NO_ECHO, false, true, false};
    const Attempt gone{ATTEMPT_IDENTITY, EXCHANGE_NO_ECHO, false, false, true};
    const Attempt bridgeUnanswered{ATTEMPT_BRIDGE, EXCHANGE_NO_REPLY, false, false, false};
    struct Case {
        const char* what;
        std::vector<Attempt> attempts;
        Outcome engine;      // the engine's result as an outcome
        bool programming;    // programming had begun
        const char* outcome; // what the turn comes to
    };
    // Only attempts since the last record taken count: silence there gives device-lost, a refusal
    // there keeps programming-failed, a failed write or a lost adapter gives adapter-lost, and
    // bridge requests are left out. Before programming, silence keeps no-identity, and a
    // device-changed result stays.
    const Case cases[] = {
        {"five refusals",
         {refused, refused, refused, refused, refused},
         Outcome::ProgrammingFailed,
         true,
         "programming-failed"},
        {"silence after the device took records",
         {took, silent, silent, silent, silent, silent},
         Outcome::ProgrammingFailed,
         true,
         "device-lost"},
        {"a refusal, then silence",
         {refused, silent, silent, silent, silent},
         Outcome::ProgrammingFailed,
         true,
         "programming-failed"},
        {"refused before, silent since the last record taken",
         {refused, took, silent, silent},
         Outcome::ProgrammingFailed,
         true,
         "device-lost"},
        {"the final packet without echo",
         {noEcho, noEcho},
         Outcome::FinalNotAcknowledged,
         true,
         "device-lost"},
        {"a failed write", {silent, writeFailed}, Outcome::ProgrammingFailed, true, "adapter-lost"},
        {"the adapter lost before an identification",
         {gone, gone},
         Outcome::NoIdentity,
         false,
         "adapter-lost"},
        {"a silent identification before programming",
         {silent, silent},
         Outcome::NoIdentity,
         false,
         "no-identity"},
        {"bridge requests count for nothing",
         {refused, bridgeUnanswered},
         Outcome::ProgrammingFailed,
         true,
         "programming-failed"},
        {"another device answered", {silent}, Outcome::DeviceChanged, true, "device-changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ending a cycle first clears what the previous case left, so each case starts a fresh
        // turn; that tally is thrown away.
        TurnCycleEnded(true); // a fresh turn
        for (const Attempt& a : c.attempts) {
            AttemptReport report;
            report.what = a.what;
            report.status = a.status;
            report.accepted = a.accepted;
            report.writeFailed = a.writeFailed;
            report.adapterLost = a.adapterLost;
            // Reports are added in order, and order matters: a refusal before a record taken no
            // longer counts.
            TurnAttemptEnded(report);
        }
        const TurnTally turn = TurnCycleEnded(true);
        // OutcomeWithLoss keeps the engine's outcome unless the turn's loss, together with whether
        // programming had begun, names another.
        EXPECT_STREQ(OutcomeName(OutcomeWithLoss(c.engine, turn.Loss(), c.programming)), c.outcome);
    }
    EXPECT_EQ(OutcomeExitCode(Outcome::DeviceLost), 25);
    EXPECT_EQ(OutcomeExitCode(Outcome::AdapterLost), 26);
    // RecordFailed has its own exit code, the one the help lists as record-failed.
    EXPECT_EQ(OutcomeExitCode(Outcome::RecordFailed), EXIT_RECORD_FAILED);
    // Note text is escaped like log text, so a tab becomes \x09.
    EXPECT_EQ(TranscriptNoteLine(5, "a\tb"), "5 note a\\x09b\n");
}

TEST(ConsoleAnswers, YesOrNoInAnyCaseAndNothingElse) {
    struct Case {
        const char* line;
        int answer;
    };
    // Surrounding spaces and tabs are ignored and case does not matter, but only y, yes, n and no
    // as whole words count; an empty line, a prefix like ye, extra letters or two words give
    // ANSWER_NONE.
    const Case cases[] = {{"y", ANSWER_YES},     {"YES", ANSWER_YES}, {" Yes ", ANSWER_YES},
                          {"n", ANSWER_NO},      {"No", ANSWER_NO},   {"nO\t", ANSWER_NO},
                          {"", ANSWER_NONE},     {"ye", ANSWER_NONE}, {"yess", ANSWER_NONE},
                          {"nope", ANSWER_NONE}, {"y n", ANSWER_NONE}};
    for (const Case& c : cases) {
        EXPECT_EQ(ParseYesNo(c.line), c.answer) << "'" << c.line << "'";
    }
}

TEST(ConsoleRecord, AnyTextStaysOneLineOfValidJson) {
    DeviceRecord r;
    r.host = "bad\xFF\xC3";                   // not UTF-8
    r.port = "a\"b\\c\r\n\t\x01 caf\xC3\xA9"; // quotes, controls and UTF-8
    const std::string line = FormatRecordLine(r);
    // The only newline is the one ending the line, so the CR and LF in port must come out escaped.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    const nlohmann::json parsed = nlohmann::json::parse(line);
    // Each byte that is not valid UTF-8, here 0xFF and the lone 0xC3, becomes U+FFFD (EF BF BD),
    // while the valid two-byte character in port comes back unchanged.
    EXPECT_EQ(parsed["host"], "bad\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(parsed["port"], r.port);
    // Fields never set are written as null rather than left out.
    EXPECT_TRUE(parsed["adapter_serial"].is_null());
    EXPECT_TRUE(parsed["identity"].is_null());
}

TEST(ConsoleRecord, OneLineWithEveryField) {
    DeviceRecord r;
    r.timeUtc = "2024-05-01T09:30:12Z";
    r.host = "bench-1";
    r.port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0";
    r.mode = "update";
    r.identityKnown = true;
    r.number1 = 100;
    r.number2 = 4000;
    r.codeH = 0x0BAE;
    r.codeB = 0x0235;
    r.codeS = 0x013E;
    r.entryName = "DVA1_EN";
    r.entryVersion = "01.02";
    r.outcome = Outcome::ProgrammingFailed;
    r.exitCode = 22;
    r.failedRecords = 5;
    r.searchingSeconds = 1.5;
    r.programmingSeconds = 20.25;
    r.totalSeconds = 23;
    r.program = "kestrel 1.2";
    r.dataSet.entries = 20;
    r.dataSet.digest = "0123456789abcdef";
    // The whole line, key order included: codes print as four uppercase hex digits (0x0BAE as
    // 0BAE), failedRecords fills failed_attempts.records beside zero identity and final counts, a
    // whole total of 23 prints as 23.0, and the catalogue part defaults to source compiled-in,
    // sequence 0 and a null key_id.
    EXPECT_EQ(FormatRecordLine(r),
              "{\"time\":\"2024-05-01T09:30:12Z\",\"host\":\"bench-1\","
              "\"port\":\"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0\","
              "\"adapter_serial\":null,\"mode\":\"update\","
              "\"identity\":{\"number1\":100,\"number2\":4000,\"codeH\":\"0BAE\","
              "\"codeB\":\"0235\",\"codeS\":\"013E\"},"
              "\"entry\":{\"name\":\"DVA1_EN\",\"version\":\"01.02\"},\"why_none\":null,"
              "\"outcome\":\"programming-failed\",\"exit_code\":22,"
              "\"failed_attempts\":{\"identity\":0,\"records\":5,\"final\":0},"
              "\"seconds\":{\"searching\":1.5,\"programming\":20.25,\"total\":23.0},"
              "\"program\":\"kestrel 1.2\","
              "\"catalogue\":{\"entries\":20,\"digest\":\"0123456789abcdef\","
              "\"source\":\"compiled-in\",\"sequence\":0,\"key_id\":null}}\n");
}

// A record without a port names none (null), and the device behind a bridge says so right
// after the mode; the main device's record has no such field, as before.
TEST(ConsoleRecord, APortThatWasNotFoundIsNullAndTheBridgeDeviceIsNamed) {
    DeviceRecord r;
    r.mode = "update";
    // A default record: its empty port comes out as null, and with no pass set the key is absent.
    const nlohmann::json main = nlohmann::json::parse(FormatRecordLine(r));
    EXPECT_TRUE(main["port"].is_null());
    EXPECT_FALSE(main.contains("pass"));
    r.port = "simulated:bridge";
    r.pass = "bridge";
    const std::string line = FormatRecordLine(r);
    // pass sits right after mode, before identity.
    EXPECT_NE(line.find(R"("mode":"update","pass":"bridge","identity":)"), std::string::npos)
        << line;
}

TEST(ConsoleTranscript, LinesAndControlCharacters) {
    // Log lines read time, op and text; an empty text still keeps the space after the op, as the 7
    // append line shows.
    EXPECT_EQ(TranscriptLogLine(0, LogOp::Clear, ""), "0 clear\n");
    EXPECT_EQ(TranscriptLogLine(20, LogOp::Append, "Device searching..."),
              "20 append Device searching...\n");
    EXPECT_EQ(TranscriptLogLine(15050, LogOp::Live, "Reconnect device please. (\\)"),
              "15050 live Reconnect device please. (\\)\n");
    EXPECT_EQ(TranscriptLogLine(7, LogOp::Append, ""), "7 append \n");
    // Carriage return and line feed become \r and \n so the entry stays one line; the backslash in
    // the live line passes unchanged.
    EXPECT_EQ(TranscriptLogLine(9, LogOp::Append, "\r\n FT_SetChars Failed"),
              "9 append \\r\\n FT_SetChars Failed\n");
    // Other control bytes and DEL become \x with two uppercase hex digits: a tab gives \x09, 0x7F
    // gives \x7F.
    EXPECT_EQ(EscapeText("a\tb\x7f"), "a\\x09b\\x7F");
}

} // namespace
