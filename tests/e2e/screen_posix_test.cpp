// The terminal program's panel on a real terminal (tmux), as a person sees it: the window's
// scroll-back, what stays on the screen after a new size, the cursor and the key echo at
// the shell after Ctrl-Z and again after fg, and words wrapped at a narrow window's width.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
        out.append(buf, n);
    }
    pclose(pipe);
    return out;
}

bool TmuxThere() {
    return std::system("tmux -V >/dev/null 2>&1") == 0;
}

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// A tmux server of its own with one window of the given size running `command`; the pane
// stays after the command ends, so its last screen can be read. The option is set before
// the session starts: a command that ends at once would otherwise take the server with it.
class Tmux {
  public:
    Tmux(int columns, int rows, const std::string& command) {
        static int serial = 0;
        socket_ = "kestrel-screen-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        Do("-f /dev/null start-server \\; set-option -g remain-on-exit on \\; new-session -d "
           "-s t -x " +
           std::to_string(columns) + " -y " + std::to_string(rows) + " " + Quoted(command));
    }
    ~Tmux() { Do("kill-server"); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // The pane's lines: the visible screen, or with `history` everything it has held.
    std::vector<std::string> Lines(bool history) const {
        std::istringstream text(Do(std::string("capture-pane -p -t t") + (history ? " -S -" : "")));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        }
        return lines;
    }
    bool WaitFor(const std::string& text, int limitMs) const {
        const auto until = Clock::now() + std::chrono::milliseconds(limitMs);
        while (Clock::now() < until) {
            if (Do("capture-pane -p -t t -S -").find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Until the last line that holds anything is `text`.
    bool WaitForLast(const std::string& text, int limitMs) const {
        const auto until = Clock::now() + std::chrono::milliseconds(limitMs);
        while (Clock::now() < until) {
            std::vector<std::string> lines = Lines(false);
            while (!lines.empty() && lines.back().empty()) {
                lines.pop_back();
            }
            if (!lines.empty() && lines.back() == text) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool WaitForEnd(int limitMs) const {
        const auto until = Clock::now() + std::chrono::milliseconds(limitMs);
        while (Clock::now() < until) {
            if (Format("#{pane_dead}") == "1") {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Keys(const std::string& keys) const { Do("send-keys -t t " + keys); }
    void Resize(int columns, int rows) const {
        Do("resize-window -t t -x " + std::to_string(columns) + " -y " + std::to_string(rows));
    }
    std::string Format(const std::string& format) const {
        std::string out = Do("display-message -p -t t " + Quoted(format));
        return out.substr(0, out.find('\n'));
    }

  private:
    std::string Do(const std::string& arguments) const {
        return Shell("tmux -L " + socket_ + " " + arguments + " 2>/dev/null");
    }
    std::string socket_;
};

std::size_t Count(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : lines) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The lines as one text, each line's words joined to the next line's by a blank: a word cut
// at the end of a line comes out cut.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        const std::size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos) {
            text += (text.empty() ? "" : " ") + line.substr(first);
        }
    }
    return text;
}

std::string Dump(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "|" + line + "\n";
    }
    return text;
}

const std::string PROGRAM = KESTREL_BINARY;
const char TITLE[] = "KESTREL 1.2";

#define NEED_TMUX()                                                                                \
    if (!TmuxThere()) {                                                                            \
        GTEST_SKIP() << "tmux is not installed (scripts/setup.sh base installs it)";               \
    }

// Ten rows cannot hold the panel: it is cut to the window and redrawn in place, so the
// scroll-back holds the title once however long the program runs.
TEST(Screen, ALowWindowKeepsThePanelOutOfTheScrollBack) {
    NEED_TMUX();
    Tmux tmux(80, 10, PROGRAM + " --simulate=silent");
    ASSERT_TRUE(tmux.WaitFor("Reconnect device please.", 10'000));
    std::this_thread::sleep_for(std::chrono::seconds(3)); // six redraws of the spinner
    const std::vector<std::string> all = tmux.Lines(true);
    EXPECT_EQ(Count(all, TITLE), 1u) << Dump(all);
    const std::vector<std::string> screen = tmux.Lines(false);
    EXPECT_EQ(Count(screen, "Device searching..."), 1u) << Dump(screen);
}

// A narrower window: what the terminal did to the old lines cannot be found again, so the
// screen is cleared and the panel drawn once, at the new width, with nothing stale left.
TEST(Screen, ANewSizeLeavesNoStaleLines) {
    NEED_TMUX();
    // Below what a shell wrote: the terminal rewraps the old lines, which stay in sight.
    Tmux tmux(80, 24, "printf 'one\\ntwo\\n'; exec " + PROGRAM + " --simulate=silent");
    ASSERT_TRUE(tmux.WaitFor("Reconnect device please.", 10'000));
    tmux.Resize(44, 24);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<std::string> screen = tmux.Lines(false);
    EXPECT_EQ(Count(screen, "KESTREL"), 1u) << Dump(screen);
    EXPECT_EQ(Count(screen, "Device searching..."), 1u) << Dump(screen);
    for (const std::string& line : screen) {
        EXPECT_LE(line.size(), 43u) << Dump(screen);
    }
}

// Ctrl-Z gives the shell its terminal back as it was (the cursor shown); fg draws the
// panel once below what the shell wrote, with typed keys hidden again.
TEST(Screen, CtrlZAndFgPutTheTerminalBackAndDrawThePanelOnce) {
    NEED_TMUX();
    Tmux tmux(80, 40, "env PS1='shell> ' bash --norc --noprofile -i");
    ASSERT_TRUE(tmux.WaitFor("shell>", 10'000));
    tmux.Keys(Quoted(PROGRAM + " --simulate=silent") + " Enter");
    ASSERT_TRUE(tmux.WaitFor("Reconnect device please.", 10'000));
    EXPECT_EQ(tmux.Format("#{cursor_flag}"), "0"); // hidden while the panel is drawn
    tmux.Keys("C-z");
    ASSERT_TRUE(tmux.WaitFor("Stopped", 10'000)) << Dump(tmux.Lines(true));
    EXPECT_EQ(tmux.Format("#{cursor_flag}"), "1") << "the cursor is left hidden at the shell";
    tmux.Keys("fg Enter");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    tmux.Keys("zzz");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const std::vector<std::string> all = tmux.Lines(true);
    std::size_t fg = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        fg = all[i].find("fg") != std::string::npos ? i : fg;
    }
    ASSERT_GT(fg, 0u) << Dump(all);
    const std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(fg), all.end());
    EXPECT_EQ(Count(after, TITLE), 1u) << Dump(all);
    EXPECT_EQ(Count(after, "zzz"), 0u) << "typed keys echoed:\n" << Dump(all);
    EXPECT_EQ(tmux.Format("#{cursor_flag}"), "0");
    tmux.Keys("C-c");
    EXPECT_TRUE(tmux.WaitForLast("shell>", 10'000)) << Dump(tmux.Lines(true));
}

// At 60 columns the notes and the unsupported device's box are wrapped between words, and
// no line reaches the last column.
TEST(Screen, NotesAndBoxesAreWrappedBetweenWords) {
    NEED_TMUX();
    {
        Tmux tmux(60, 40,
                  PROGRAM + " --simulate=silent --virtual-time --stop-after 30000 2>/dev/null");
        ASSERT_TRUE(tmux.WaitForEnd(20'000));
        std::vector<std::string> all;
        for (const std::string& line : tmux.Lines(true)) {
            if (line.rfind("Pane is dead", 0) != 0) { // tmux's own, after the program's end
                all.push_back(line);
            }
        }
        EXPECT_NE(Joined(all).find("no reply on simulated:silent for 25 s: wrong port, device off "
                                   "or wrong cable?"),
                  std::string::npos)
            << Dump(all);
        for (const std::string& line : all) {
            EXPECT_LE(line.size(), 59u) << Dump(all);
        }
    }
    // The entries the box names, as the transcript has them.
    const std::string transcript =
        Shell(PROGRAM + " --simulate=unsupported --virtual-time --stop-after 6000 </dev/null");
    const std::regex entry(R"([A-Z0-9_]+ \(H:[0-9A-F]{4}\))");
    std::vector<std::string> entries;
    for (std::sregex_iterator it(transcript.begin(), transcript.end(), entry), end; it != end;
         ++it) {
        entries.push_back(it->str());
    }
    ASSERT_GT(entries.size(), 5u) << transcript;
    Tmux tmux(60, 40, PROGRAM + " --simulate=unsupported --virtual-time");
    ASSERT_TRUE(tmux.WaitFor("Press Enter to go on.", 20'000));
    const std::vector<std::string> screen = tmux.Lines(true);
    const std::string text = Joined(screen);
    for (const std::string& e : entries) {
        EXPECT_NE(text.find(e), std::string::npos) << e << "\n" << Dump(screen);
    }
    for (const std::string& line : screen) {
        EXPECT_LE(line.size(), 59u) << Dump(screen);
    }
}

} // namespace
