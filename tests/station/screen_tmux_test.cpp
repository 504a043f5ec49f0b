// The station's screen on a real terminal (a tmux pane): 8 slots at 80x24, redrawn at 60
// columns, pass and fail in colour, q stops it and a second signal ends it at once with the
// terminal's settings as they were; a terminal that cannot place the cursor gets lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/station/station_process.h"

namespace {

using stationtest::NowS;
using stationtest::Scratch;

std::string Run(const std::string& command) {
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buffer[4096];
    while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) {
        out += buffer;
    }
    if (p != nullptr) {
        pclose(p);
    }
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tmux server of the test's own, so that no one else's sessions are touched.
class Pane {
  public:
    Pane(const std::string& command, int columns, int rows)
        : tmux_("tmux -L kestrel-station-test-" + std::to_string(getpid()) + "-" +
                std::to_string(++panes_)) {
        std::system((tmux_ + " new-session -d -s s -x " + std::to_string(columns) + " -y " +
                     std::to_string(rows) + " '" + command + "'")
                        .c_str());
    }
    ~Pane() { std::system((tmux_ + " kill-server 2>/dev/null").c_str()); }
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    std::string Capture(bool escapes = false) const {
        return Run(tmux_ + " capture-pane -p " + (escapes ? "-e " : "") + "-t s");
    }
    void Keys(const std::string& keys) const {
        std::system((tmux_ + " send-keys -t s " + keys).c_str());
    }
    void Resize(int columns, int rows) const {
        std::system((tmux_ + " resize-window -t s -x " + std::to_string(columns) + " -y " +
                     std::to_string(rows))
                        .c_str());
    }
    // Waits until the pane shows `text`; the last capture either way.
    std::string WaitFor(const std::string& text, double timeoutS = 30) const {
        std::string screen;
        const double until = NowS() + timeoutS;
        while (NowS() < until) {
            screen = Capture();
            if (screen.find(text) != std::string::npos) {
                break;
            }
            usleep(100'000);
        }
        return screen;
    }

  private:
    // Each pane a server of its own: one being killed cannot take the next one's place.
    static inline int panes_ = 0;
    std::string tmux_;
};

bool HaveTmux() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

// The script the pane runs: the terminal's settings before and after, the station's pid
// and its exit code.
std::string Station(const Scratch& s, const std::string& args, const std::string& env = "") {
    s.Write("run.sh", "stty -g > " + s.Path("before") + "\n" + env +
                          " FAKE_CHILD_PROGRAM_MS=4000 sh -c 'echo $$ > " + s.Path("pid") +
                          "; exec \"$0\" \"$@\"' " + STATION_RUNNER + " --child " + FAKE_CHILD +
                          " --simulate=healthy " + args + "\necho $? > " + s.Path("code") +
                          "\nstty -g > " + s.Path("after") + "\nsleep 60\n");
    return "sh " + s.Path("run.sh");
}

std::string WaitForFile(const std::string& path, double timeoutS = 30) {
    const double until = NowS() + timeoutS;
    while (NowS() < until) {
        const std::string text = ReadFile(path);
        if (!text.empty()) {
            return text;
        }
        usleep(100'000);
    }
    return "";
}

void ExpectFits(const std::string& screen, std::size_t columns, std::size_t rows) {
    std::istringstream lines(screen);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_LE(line.size(), columns) << line;
    }
    EXPECT_LE(count, rows);
}

TEST(ScreenOnATerminal, EightSlotsAt80x24And60ColumnsThenQStopsAndTheTerminalIsAsBefore) {
    if (!HaveTmux()) {
        GTEST_SKIP() << "no tmux (scripts/setup.sh base installs it)";
    }
    Scratch scratch;
    Pane pane(Station(scratch, "--slots 8 --record " + scratch.Path("r.jsonl")), 80, 24);
    std::string screen = pane.WaitFor("programming [");
    ExpectFits(screen, 80, 24);
    for (const char* words : {"KESTREL station  8 slots", "Updated 0", "Per hour", "programming",
                              "q stops", "pass 0 fail 0", "100:4000", "DVA1_EN 01.02"}) {
        EXPECT_NE(screen.find(words), std::string::npos) << words << "\n" << screen;
    }
    // Every slot has its two lines.
    for (int slot = 1; slot <= 8; ++slot) {
        EXPECT_NE(screen.find("\n" + std::to_string(slot) + "      sim"), std::string::npos)
            << slot << "\n"
            << screen;
    }

    pane.Resize(60, 24);
    usleep(1'500'000);
    screen = pane.Capture();
    ExpectFits(screen, 60, 24);
    EXPECT_NE(screen.find("\n8      sim"), std::string::npos) << screen;

    // The devices pass: green where the terminal has colours.
    std::string coloured;
    const double until = NowS() + 30;
    while (NowS() < until && (coloured = pane.Capture(true)).find("PASS,") == std::string::npos) {
        usleep(100'000);
    }
    const std::size_t pass = coloured.find("PASS,");
    ASSERT_NE(pass, std::string::npos) << coloured;
    const std::size_t lineStart = coloured.rfind('\n', pass) + 1;
    EXPECT_NE(coloured.substr(lineStart, pass - lineStart).find("32m"), std::string::npos)
        << coloured.substr(lineStart, pass - lineStart + 10);

    pane.Keys("q");
    EXPECT_EQ(WaitForFile(scratch.Path("code")), "0\n");
    EXPECT_EQ(ReadFile(scratch.Path("after")), ReadFile(scratch.Path("before")));
    screen = pane.Capture();
    // The totals once the screen is gone (their end: they are longer than the pane).
    EXPECT_NE(screen.find("Per hour (UTC):"), std::string::npos) << screen;
}

TEST(ScreenOnATerminal, ASecondSignalEndsAtOnceAndTheTerminalIsAsBefore) {
    if (!HaveTmux()) {
        GTEST_SKIP() << "no tmux (scripts/setup.sh base installs it)";
    }
    Scratch scratch;
    Pane pane(Station(scratch, "--slots 2"), 80, 24);
    pane.WaitFor("programming [");
    std::string pid = WaitForFile(scratch.Path("pid"));
    ASSERT_FALSE(pid.empty());
    pid.pop_back(); // its line end
    std::system(("kill -TERM " + pid + "; sleep 0.2; kill -TERM " + pid).c_str());
    EXPECT_EQ(WaitForFile(scratch.Path("code")), std::to_string(128 + SIGTERM) + "\n");
    EXPECT_EQ(ReadFile(scratch.Path("after")), ReadFile(scratch.Path("before")));
}

TEST(ScreenOnATerminal, ATerminalThatCannotPlaceTheCursorGetsALinePerSlotEvent) {
    if (!HaveTmux()) {
        GTEST_SKIP() << "no tmux (scripts/setup.sh base installs it)";
    }
    Scratch scratch;
    Pane pane(Station(scratch, "--slots 2", "TERM=dumb"), 80, 24);
    // Each slot's line as it comes: the two children need not start programming together.
    for (const char* line : {"1 (simulated:healthy): programming 100:4000 DVA1_EN 01.02",
                             "2 (simulated:healthy): programming 100:4000 DVA1_EN 01.02"}) {
        const std::string screen = pane.WaitFor(line);
        EXPECT_NE(screen.find(line), std::string::npos) << screen;
    }
}

} // namespace
