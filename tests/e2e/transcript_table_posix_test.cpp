// The transcript, byte for byte: every scenario on virtual time, in the looping mode with
// answers from input, with --once and with --identify, against the transcripts kept in
// tests/e2e/transcripts/. Those were written by the program itself with the arguments of
// the table below; a change to the front end must leave every byte of them as it is, since
// scripts read them. (To record a new case: run the program as the table says, stdout into
// the file.)
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// Answers for the looping mode: Yes, a word that is no answer (asked again), Yes, No.
constexpr const char* LOOP_ANSWERS = "y\\nmaybe\\ny\\nn\\n";

struct Ran {
    int exitCode = -1;
    std::string out;
};

Ran RunProgram(const std::string& input, const std::string& arguments) {
    const std::string command = (input.empty() ? std::string() : "printf '" + input + "' | ") +
                                KESTREL_BINARY + " " + arguments +
                                (input.empty() ? " < /dev/null" : "") + " 2>/dev/null";
    Ran run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        run.out.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Recorded(const std::string& name) {
    std::ifstream in(std::string(KESTREL_TRANSCRIPTS) + "/" + name + ".txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first line where two transcripts differ, for the failure message.
std::string FirstDifference(const std::string& want, const std::string& got) {
    std::size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) {
        ++at;
    }
    const std::size_t lineStart = want.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
    const auto lineAt = [from](const std::string& text) {
        const std::size_t end = text.find('\n', from);
        return from >= text.size() ? std::string("(end)") : text.substr(from, end - from);
    };
    return "want: " + lineAt(want) + "\n got: " + lineAt(got);
}

struct Mode {
    const char* name; // the file's middle part
    const char* input;
    const char* arguments; // after --simulate=SCENARIO --virtual-time
};

const Mode MODES[] = {
    {"loop", LOOP_ANSWERS, "--stop-after=300000"},
    {"once", "", "--once --timeout 60"},
    {"identify", "", "--identify --timeout 30"},
};

struct Scenario {
    const char* name;
    int loopCode;
    int onceCode;
    int identifyCode;
};

const Scenario SCENARIOS[] = {
    {"healthy", 0, 0, 0},       {"bridge", 3, 0, 0},          {"up-to-date", 3, 10, 10},
    {"unsupported", 3, 20, 20}, {"no-echo", 0, 0, 0},         {"noisy", 0, 0, 0},
    {"silent", 3, 30, 30},      {"no-adapter", 3, 31, 31},    {"unplug-midway", 3, 25, 0},
    {"no-identity", 3, 21, 21}, {"refuses-record", 3, 22, 0}, {"refuses-final", 3, 23, 0},
    {"swapped", 3, 24, 0},
};

TEST(TranscriptTable, EveryScenarioInEveryModeIsByteForByteAsRecorded) {
    for (const Scenario& s : SCENARIOS) {
        const int codes[] = {s.loopCode, s.onceCode, s.identifyCode};
        for (std::size_t m = 0; m < std::size(MODES); ++m) {
            const std::string name = std::string(s.name) + "." + MODES[m].name;
            SCOPED_TRACE(name);
            const std::string want = Recorded(name);
            ASSERT_FALSE(want.empty()) << "no recorded transcript";
            const Ran run = RunProgram(MODES[m].input, std::string("--simulate=") + s.name +
                                                           " --virtual-time " + MODES[m].arguments);
            EXPECT_EQ(run.exitCode, codes[m]);
            EXPECT_TRUE(run.out == want) << FirstDifference(want, run.out);
        }
    }
    // A --once run stopped while programming ends with its stop, at the time it came.
    const Ran stopped =
        RunProgram("", "--once --simulate=healthy --virtual-time --stop-after 5000");
    EXPECT_EQ(stopped.exitCode, 3);
    const std::string want = Recorded("healthy.once-stopped");
    EXPECT_TRUE(stopped.out == want) << FirstDifference(want, stopped.out);
}

} // namespace
