// The terminal program run as a person would run it for a transcript: every scenario on
// virtual time, stopped after two minutes of its clock, with no answers on its input.
// Checks the exit code, the form of every line and the lines a user must see, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

struct RunResult {
    int exitCode = -1;
    std::vector<std::string> lines;
};

// Runs the binary through the shell with stdin taken from /dev/null, so every question the program
// asks reads end of input, and with stderr thrown away, so only stdout lines are collected. A
// failed popen returns the RunResult with exitCode still -1 and no lines.
RunResult RunKestrel(const std::string& arguments) {
    const std::string command =
        std::string(KESTREL_BINARY) + " " + arguments + " < /dev/null 2>/dev/null";
    RunResult run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::string line;
    // Reads one character at a time and cuts the output at each '\n'; the newline itself is not
    // kept in the stored line.
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
        if (c == '\n') {
            run.lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    const int status = pclose(pipe);
    // A child ended by a signal gives -1, which no case expects, so such a run fails its exit-code
    // check.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct TranscriptCase {
    const char* scenario;
    int exitCode;
    // Each must appear, in this order, as the text after the time of some line; one that
    // ends in '*' is the start of such a text.
    std::vector<std::string> inOrder;
};

// The "\\r\\n" pairs are a backslash and a letter in the expected text, so the box is one output
// line with its line breaks written out. The final '*' makes this a prefix: only the list's first
// entry is pinned, not the rest of it.
const std::string NOT_INCLUDED = "box Unsupported device: Firmware for your device is not "
                                 "included.\\r\\nYour device: (00100:04000) H:0A01 B:0235 "
                                 "S:013E\\r\\n\\r\\nSupported devices:\\r\\nDVA1_EN (H:0BAE), *";

// Exit code 0 is a run that ended when the "Update another device?" question was answered No,
// which end of input gives. Exit code 3 is a run cut off by --stop-after. In the stopped cases the
// entries after "clear" show that the next cycle began.
const std::vector<TranscriptCase> CASES = {
    {"healthy",
     0,
     {"clear", "append USB adapter o.k.", "append Device searching...", "append Device detected.",
      "append ID (00100:04000) H:0BAE B:0235 S:013E", "append DVA1_EN ver. 01.02", "append ",
      "live Programming, please wait (  0%)", "live Programming, please wait ( 50%)",
      "live Programming, please wait (100%)", "append ID (00100:04000) H:0BAE B:0235 S:013E",
      "append ", "append Update done o.k.", "append Disconnect device please.", "result 0 updated",
      "box Update done o.k.: Update another device?", "answer No"}},
    {"bridge",
     0,
     {"append ID (00100:04000) H:0BAE B:0235 S:013E", "append Bridge mode activated",
      "append Device detected.", "append ID (00101:04037) H:0BFD B:0235 S:013E",
      "append DVA1_CZ ver. 01.02", "live Programming, please wait (100%)",
      "result 0 updated bridge", "append ID (00100:04000) H:0BAE B:0235 S:013E",
      "append DVA1_EN ver. 01.02", "live Programming, please wait (100%)",
      "append Update done o.k.", "answer No"}},
    {"up-to-date",
     3,
     {"append ID (00100:04000) H:0BAE B:0235 S:013F", "append DVA1_EN ver. 01.02",
      "append Device is up to date", "append Update error. Try again please.",
      "result 10 up-to-date", "note waiting for the device to be unplugged", "clear",
      "append ID (00101:04037) H:0BFD B:0235 S:013F", "append Device is up to date",
      "append Update error. Try again please."}},
    {"unsupported",
     3,
     {"append ID (00100:04000) H:0A01 B:0235 S:013E", "append Error: No update data found",
      NOT_INCLUDED, "answer OK", "append Update error. Try again please.", "result 20 unsupported",
      "clear", "append Error: No update data found", "answer OK"}},
    {"no-echo",
     0,
     {"append Device detected.", "append ID (00100:04000) H:0BAE B:0235 S:013E",
      "live Programming, please wait (100%)", "append Update done o.k.", "answer No"}},
    {"noisy",
     0,
     {"append Device detected.", "live Programming, please wait (100%)", "append Update done o.k.",
      "answer No"}},
    {"silent",
     3,
     {"append Device searching...", "live Reconnect device please. (-)",
      "live Reconnect device please. (\\)", "live Reconnect device please. (|)",
      "live Reconnect device please. (/)", "append Device not detected.",
      "note no reply on simulated:silent for 25 s: wrong port, device "
      "off or wrong cable?",
      "clear", "append USB adapter o.k.", "append Device searching..."}},
    {"no-adapter",
     3,
     {"clear",
      "note no FT232R adapter found (looked for the product string \"FT232R USB UART\"; seen: "
      "no USB serial port)",
      "append USB adapter connection - Failed", "append Insert USB adapter please.", "clear",
      "append USB adapter connection - Failed", "append Insert USB adapter please."}},
    {"unplug-midway",
     0,
     {"append DVA1_EN ver. 01.02", "live Programming, please wait ( 40%)",
      "append Error_flash_prog_1 !!!", "append Update error. Try again please.",
      "result 25 device-lost", "clear", "append ID (00101:04037) H:0BFD B:0235 S:013E",
      "live Programming, please wait (100%)", "append Update done o.k.", "result 0 updated",
      "answer No"}},
    // The looping run goes on with the next device after each of these.
    {"no-identity",
     0,
     {"append Device detected.", "append Error_GetDeviceInfo !!!",
      "append Update error. Try again please.", "result 21 no-identity", "clear",
      "append ID (00101:04037) H:0BFD B:0235 S:013E", "result 0 updated", "answer No"}},
    {"refuses-record",
     0,
     {"append DVA1_EN ver. 01.02", "append Error_flash_prog_1 !!!",
      "append Update error. Try again please.", "result 22 programming-failed", "clear",
      "result 0 updated", "answer No"}},
    {"refuses-final",
     0,
     {"live Programming, please wait (100%)", "append ID (00100:04000) H:0BAE B:0235 S:013E",
      "append Update error. Try again please.", "result 23 final-not-acknowledged", "clear",
      "result 0 updated", "answer No"}},
    {"swapped",
     0,
     {"live Programming, please wait (100%)", "append ID (00900:04000) H:0BAE B:0235 S:013E",
      "append Error: Device changed during update", "append Update error. Try again please.",
      "result 24 device-changed", "clear", "result 0 updated", "answer No"}},
};

TEST(Transcript, EveryScenarioRunsToItsTranscript) {
    // The whole line must match: a decimal millisecond count, one space, one of seven kinds, and
    // then optional text after a space. For example, "1234 append Device detected." gives m[1] =
    // "1234", and its text is "append Device detected.".
    const std::regex form(R"((\d+) (append|live|clear|box|answer|note|result)( .*)?)");
    for (const TranscriptCase& c : CASES) {
        SCOPED_TRACE(c.scenario);
        // 120000 ms is the two minutes of virtual clock after which the run is stopped.
        const RunResult run = RunKestrel(std::string("--simulate=") + c.scenario +
                                         " --virtual-time --stop-after=120000");
        EXPECT_EQ(run.exitCode, c.exitCode);
        // An ASSERT inside this loop returns from the whole test, so a failing scenario also skips
        // every scenario after it; SCOPED_TRACE names the one that failed.
        ASSERT_FALSE(run.lines.empty());
        // The line times must never go down; equal times are allowed, since several lines can come
        // in the same millisecond.
        uint64_t last = 0;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < run.lines.size(); ++i) {
            const std::string& line = run.lines[i];
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, form)) << line;
            const uint64_t ms = std::stoull(m[1].str());
            // Drops the digits and the space after them, so each entry in texts starts with the
            // kind, for example "append ...".
            texts.push_back(line.substr(m[1].length() + 1));
            EXPECT_GE(ms, last) << line;
            last = ms;
            // A stopped run ends with its outcome, at the time the clock was seen past the
            // limit (the end of the sleep that crossed it); all else happened before.
            if (c.exitCode == 3 && i + 1 == run.lines.size()) {
                EXPECT_EQ(texts.back(), "result 3 stopped");
                // For example, a stop first seen at 121500 passes, and one at 122001 fails.
                EXPECT_LE(ms, 120000u + 2000u) << line;
            } else {
                EXPECT_LE(ms, 120000u) << line;
            }
        }
        // at only moves forward and is stepped past each match. So every wanted text must come
        // after the line that matched the one before it, and one output line can never satisfy two
        // entries.
        std::size_t at = 0;
        for (const std::string& want : c.inOrder) {
            const bool prefix = want.back() == '*';
            const std::string text = prefix ? want.substr(0, want.size() - 1) : want;
            while (at < texts.size() &&
                   (prefix ? texts[at].rfind(text, 0) != 0 : texts[at] != text)) {
                ++at;
            }
            ASSERT_LT(at, texts.size()) << "missing, or out of order: " << want;
            ++at;
        }
    }
}

TEST(Transcript, AnswersComeFromInputOneLineEach) {
    // Yes to the first question, then end of input: the second device is updated too.
    const std::string command =
        std::string("printf 'y\\n' | ") + KESTREL_BINARY +
        " --simulate=healthy --virtual-time --stop-after=200000 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
        out += static_cast<char>(c);
    }
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The trailing \n makes each match a whole answer line; \w+ captures the answer word.
    const std::regex answers(R"(\d+ answer (\w+)\n)");
    std::vector<std::string> got;
    for (std::sregex_iterator it(out.begin(), out.end(), answers), end; it != end; ++it) {
        got.push_back((*it)[1].str());
    }
    // The first answer comes from the input line; the second is the No that end of input gives.
    EXPECT_EQ(got, (std::vector<std::string>{"Yes", "No"}));
    // The identity of the device behind the bridge is part of the second cycle's transcript here.
    EXPECT_NE(out.find("append ID (00101:04037) H:0BFD B:0235 S:013E"), std::string::npos);
}

TEST(Transcript, CommandLineMistakesEndWithAReason) {
    for (const char* args :
         {"--simulate=nonesuch", "--virtual-time", "--stop-after=soon", "--frobnicate"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(RunKestrel(args).exitCode, 2);
    }
    // A port that is no serial port ends the program with a reason; one that does not exist
    // yet is waited for; without --simulate and without --port the Linux driver looks for
    // the adapter until stopped.
    EXPECT_EQ(RunKestrel("--port=/dev/null").exitCode, 1);
    // --stop-after=10 ends the wait for the missing port, so the run ends as stopped (3).
    EXPECT_EQ(RunKestrel("--port=/nonexistent/tty --stop-after=10").exitCode, 3);
    // A bare --simulate together with --port counts as a command-line mistake (2), not as a port
    // that is no serial port (1).
    EXPECT_EQ(RunKestrel("--port=/dev/null --simulate").exitCode, 2);
    EXPECT_EQ(RunKestrel("--stop-after=10").exitCode, 3);
    const RunResult version = RunKestrel("--version");
    EXPECT_EQ(version.exitCode, 0);
    // --version prints exactly two lines: the program line, then the catalogue line with its 20
    // compiled-in entries.
    ASSERT_EQ(version.lines.size(), 2u);
    EXPECT_EQ(version.lines[0].rfind("kestrel ", 0), 0u);
    EXPECT_EQ(version.lines[1].rfind("catalogue: compiled-in, 20 entries, sequence ", 0), 0u);
}

} // namespace
