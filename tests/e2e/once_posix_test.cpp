// The terminal program as a script or a production line runs it: one device per run, an
// exit code per outcome, a record line per device checked field by field, the record file
// appended and shared, the port that is busy or may not be opened, keys typed ahead on a
// terminal, and the signals that end it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// A scratch folder removed at the end of the test.
class Scratch {
  public:
    Scratch() {
        char pattern[] = "/tmp/kestrel-once-XXXXXX";
        dir_ = mkdtemp(pattern);
        chmod(dir_.c_str(), 0777);
    }
    ~Scratch() { std::system(("rm -rf " + dir_).c_str()); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct Ran {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the program through the shell, with stdin from /dev/null unless the command says.
Ran Kestrel(const std::string& arguments) {
    static int serial = 0;
    const std::string errFile =
        "/tmp/kestrel-once-err-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    const std::string command =
        std::string(KESTREL_BINARY) + " " + arguments + " < /dev/null 2>" + errFile;
    Ran run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
        run.out += static_cast<char>(c);
    }
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errFile);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
    std::remove(errFile.c_str());
    return run;
}

// The value of a key of a record line; null when the line is no JSON or lacks the key.
nlohmann::json Field(const std::string& line, const std::string& key) {
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    return record.is_object() && record.contains(key) ? record[key] : nlohmann::json();
}

nlohmann::json Json(const std::string& text) {
    return nlohmann::json::parse(text);
}

// A field of the compiled-in data set as --version names it: "digest" (64 digits) or
// "sequence".
std::string CatalogueField(const std::string& name) {
    const Ran version = Kestrel("--version");
    std::smatch m;
    return std::regex_search(version.out, m, std::regex(name + " ([0-9a-f]+)")) ? m.str(1) : "";
}

std::string HostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The fields of a record line that every outcome has, whatever it is.
void ExpectCommonFields(const std::string& line, const std::string& port, const std::string& mode) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    EXPECT_TRUE(std::regex_match(Field(line, "time").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << line;
    EXPECT_EQ(Field(line, "host"), HostName());
    EXPECT_EQ(Field(line, "port"), port);
    EXPECT_EQ(Field(line, "mode"), mode);
    EXPECT_EQ(Field(line, "program"), "kestrel 1.2");
    EXPECT_EQ(Field(line, "catalogue"),
              Json(R"({"entries":20,"digest":")" + CatalogueField("digest") +
                   R"(","source":"compiled-in","sequence":)" + CatalogueField("sequence") +
                   R"(,"key_id":null})"));
    // The fields in their fixed order, the first and the last.
    EXPECT_EQ(line.rfind("{\"time\":", 0), 0u) << line;
    EXPECT_NE(line.find(",\"catalogue\":{"), std::string::npos) << line;
    // Searching and programming are parts of the whole.
    const nlohmann::json seconds = Field(line, "seconds");
    ASSERT_EQ(seconds.size(), 3u) << seconds;
    EXPECT_LE(seconds["searching"].get<double>(), seconds["total"].get<double>() + 1e-9);
    EXPECT_LE(seconds["programming"].get<double>(), seconds["total"].get<double>() + 1e-9);
}

struct OnceCase {
    const char* scenario;
    int exitCode;
    const char* outcome;
    const char* identity; // the identity object, or null
    const char* entry;    // the entry object, or null
    const char* whyNone;
    const char* failed; // failed attempts
    bool programmed;    // seconds programming > 0
};

const OnceCase ONCE_CASES[] = {
    {"healthy", 0, "updated",
     R"({"number1":100,"number2":4000,"codeH":"0BAE","codeB":"0235","codeS":"013E"})",
     R"({"name":"DVA1_EN","version":"01.02"})", "null", R"({"identity":0,"records":0,"final":0})",
     true},
    {"up-to-date", 10, "up-to-date",
     R"({"number1":100,"number2":4000,"codeH":"0BAE","codeB":"0235","codeS":"013F"})",
     R"({"name":"DVA1_EN","version":"01.02"})", "\"up-to-date\"",
     R"({"identity":0,"records":0,"final":0})", false},
    {"unsupported", 20, "unsupported",
     R"({"number1":100,"number2":4000,"codeH":"0A01","codeB":"0235","codeS":"013E"})", "null",
     "\"unsupported\"", R"({"identity":0,"records":0,"final":0})", false},
    {"no-identity", 21, "no-identity", "null", "null", "\"no-identity\"",
     R"({"identity":5,"records":0,"final":0})", false},
    {"refuses-record", 22, "programming-failed",
     R"({"number1":100,"number2":4000,"codeH":"0BAE","codeB":"0235","codeS":"013E"})",
     R"({"name":"DVA1_EN","version":"01.02"})", "null", R"({"identity":0,"records":5,"final":0})",
     true},
    {"refuses-final", 23, "final-not-acknowledged",
     R"({"number1":100,"number2":4000,"codeH":"0BAE","codeB":"0235","codeS":"013E"})",
     R"({"name":"DVA1_EN","version":"01.02"})", "null", R"({"identity":0,"records":0,"final":5})",
     true},
    // The identity is the one read last: the device that answered before the final packet.
    {"swapped", 24, "device-changed",
     R"({"number1":900,"number2":4000,"codeH":"0BAE","codeB":"0235","codeS":"013E"})",
     R"({"name":"DVA1_EN","version":"01.02"})", "null", R"({"identity":0,"records":0,"final":0})",
     true},
    {"silent", 30, "no-device", "null", "null", "\"no-device\"",
     R"({"identity":0,"records":0,"final":0})", false},
    {"no-adapter", 31, "no-adapter", "null", "null", "\"no-adapter\"",
     R"({"identity":0,"records":0,"final":0})", false},
    // The device behind the bridge is updated first; the record names the main device.
    {"bridge", 0, "updated",
     R"({"number1":100,"number2":4000,"codeH":"0BAE","codeB":"0235","codeS":"013E"})",
     R"({"name":"DVA1_EN","version":"01.02"})", "null", R"({"identity":0,"records":0,"final":0})",
     true},
};

TEST(Once, EachOutcomeEndsWithItsCodeAndItsRecord) {
    Scratch scratch;
    for (const OnceCase& c : ONCE_CASES) {
        SCOPED_TRACE(c.scenario);
        const std::string record = scratch.Path(std::string(c.scenario) + ".jsonl");
        const Ran run = Kestrel(std::string("--once --simulate=") + c.scenario +
                                " --virtual-time --timeout 60 --record " + record);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // The transcript's outcome line says the same.
        const std::string resultLine =
            " result " + std::to_string(c.exitCode) + " " + c.outcome + "\n";
        EXPECT_NE(run.out.find(resultLine), std::string::npos) << resultLine;
        const std::vector<std::string> lines = ReadLines(record);
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        ExpectCommonFields(line, std::string("simulated:") + c.scenario, "update");
        EXPECT_EQ(Field(line, "outcome"), c.outcome);
        EXPECT_EQ(Field(line, "exit_code"), c.exitCode);
        EXPECT_EQ(Field(line, "identity"), Json(c.identity));
        EXPECT_EQ(Field(line, "entry"), Json(c.entry));
        EXPECT_EQ(Field(line, "why_none"), Json(c.whyNone));
        EXPECT_EQ(Field(line, "failed_attempts"), Json(c.failed));
        EXPECT_EQ(Field(line, "adapter_serial"),
                  c.exitCode == 31 ? nlohmann::json() : nlohmann::json("KSIM0001"));
        const nlohmann::json seconds = Field(line, "seconds");
        EXPECT_EQ(seconds["programming"].get<double>() > 0, c.programmed) << seconds;
        if (c.exitCode >= 30) {
            EXPECT_EQ(seconds["total"].get<double>(), 60.0) << seconds;
        }
    }
}

TEST(Once, IdentifyTellsWhatWouldBeProgrammedAndExitsWithTheOutcome) {
    struct Case {
        const char* scenario;
        int exitCode;
        const char* tells; // a note that must be in the transcript
    };
    const Case cases[] = {
        {"healthy", 0, "would program DVA1_EN ver. 01.02: "},
        {"up-to-date", 10, "nothing to program: the device is up to date with DVA1_EN ver. 01.02"},
        {"unsupported", 20, "nothing to program: the catalogue has no image for H:0A01 B:0235"},
        {"no-identity", 21, ""},
        {"silent", 30, ""},
    };
    Scratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const std::string record = scratch.Path(std::string(c.scenario) + ".jsonl");
        const Ran run = Kestrel(std::string("--identify --simulate=") + c.scenario +
                                " --virtual-time --timeout 30 --record " + record);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (c.tells[0] != '\0') {
            EXPECT_NE(run.out.find(std::string(" note ") + c.tells), std::string::npos) << run.out;
        }
        EXPECT_EQ(run.out.find("Programming, please wait"), std::string::npos);
        EXPECT_EQ(run.out.find("Bridge mode activated"), std::string::npos);
        const std::vector<std::string> lines = ReadLines(record);
        ASSERT_EQ(lines.size(), 1u);
        ExpectCommonFields(lines[0], std::string("simulated:") + c.scenario, "identify");
        EXPECT_EQ(Field(lines[0], "exit_code"), c.exitCode);
    }
}

TEST(Once, StopAfterEndsWithThreeAndItsRecord) {
    Scratch scratch;
    const std::string record = scratch.Path("stop.jsonl");
    const Ran run =
        Kestrel("--once --simulate=healthy --virtual-time --stop-after 5000 --record " + record);
    EXPECT_EQ(run.exitCode, 3);
    const std::vector<std::string> lines = ReadLines(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Field(lines[0], "outcome"), "stopped");
    EXPECT_EQ(Field(lines[0], "exit_code"), 3);
    // Stopped while programming: the entry being sent is named.
    EXPECT_EQ(Field(lines[0], "entry"), Json(R"({"name":"DVA1_EN","version":"01.02"})"));
}

TEST(RecordFile, AppendsAcrossRunsAndNeverTruncates) {
    Scratch scratch;
    const std::string record = scratch.Path("log.jsonl");
    std::ofstream(record) << "a line that was there before\n";
    for (const char* scenario : {"healthy", "up-to-date"}) {
        Kestrel(std::string("--once --simulate=") + scenario + " --virtual-time --record " +
                record);
    }
    // The looping run writes a record for each device outcome too (the silent new cycles
    // after a search without a device are none).
    Kestrel("--simulate=unplug-midway --virtual-time --record " + record);
    const std::vector<std::string> lines = ReadLines(record);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "a line that was there before");
    EXPECT_EQ(Field(lines[1], "outcome"), "updated");
    EXPECT_EQ(Field(lines[2], "outcome"), "up-to-date");
    EXPECT_EQ(Field(lines[3], "outcome"), "programming-failed");
    EXPECT_EQ(Field(lines[4], "outcome"), "updated");
}

TEST(RecordFile, TwoProgramsAppendToOneFileWithoutMixingLines) {
    Scratch scratch;
    const std::string record = scratch.Path("shared.jsonl");
    const std::string one = std::string(KESTREL_BINARY) +
                            " --once --simulate=healthy --virtual-time --record " + record +
                            " </dev/null >/dev/null 2>&1";
    const std::string other = std::string(KESTREL_BINARY) +
                              " --once --simulate=refuses-final --virtual-time --record " + record +
                              " </dev/null >/dev/null 2>&1";
    const std::string loop = "for i in 1 2 3 4 5 6 7 8; do ";
    const std::string command = "(" + loop + one + "; done) & (" + loop + other + "; done) & wait";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<std::string> lines = ReadLines(record);
    ASSERT_EQ(lines.size(), 16u);
    int updated = 0;
    int refused = 0;
    const std::string digest = CatalogueField("digest");
    for (const std::string& line : lines) {
        // Whole lines only: each is one record, whole.
        EXPECT_EQ(line.rfind("{\"time\":", 0), 0u) << line;
        EXPECT_EQ(Field(line, "catalogue")["digest"], digest) << line;
        updated += Field(line, "outcome") == "updated" ? 1 : 0;
        refused += Field(line, "outcome") == "final-not-acknowledged" ? 1 : 0;
    }
    EXPECT_EQ(updated, 8);
    EXPECT_EQ(refused, 8);
}

// A pseudo-terminal whose slave stands for the adapter's port.
class PtyPort {
  public:
    PtyPort() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master_);
        unlockpt(master_);
        slave_ = ptsname(master_);
    }
    ~PtyPort() { close(master_); }
    const std::string& Slave() const { return slave_; }
    int Master() const { return master_; }

  private:
    int master_ = -1;
    std::string slave_;
};

TEST(RecordFile, AnUnwritableFileIsRefusedBeforeThePortIsTouched) {
    Scratch scratch;
    PtyPort port;
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, port.Slave().c_str(), IN_OPEN), 0);
    for (const std::string& record :
         {scratch.Path("no-such-folder/records.jsonl"), scratch.Path("")}) {
        SCOPED_TRACE(record);
        const Ran run = Kestrel("--once --port " + port.Slave() + " --record " + record);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("record file"), std::string::npos) << run.err;
    }
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the port was opened";
    close(watch);
}

// Waits for a child, killing it after limitMs; the exit code, or 128 + the signal.
int WaitFor(pid_t child, int limitMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        usleep(10'000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the program (`program`, or the one under test) with its output into a file, as user
// `uid` when not -1.
int RunAs(const std::vector<std::string>& args, const std::string& outFile, int uid, int limitMs,
          const std::string& program = KESTREL_BINARY) {
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (uid >= 0 &&
            (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) {
            _exit(90);
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return WaitFor(child, limitMs);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Ports, ABusyPortEndsWith32AndSaysWhoHoldsIt) {
    Scratch scratch;
    PtyPort port;
    const int holder = open(port.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string record = scratch.Path("busy.jsonl");
    const std::string out = scratch.Path("busy.out");
    EXPECT_EQ(RunAs({"--once", "--port", port.Slave(), "--timeout", "1", "--record", record}, out,
                    -1, 20'000),
              32);
    const std::string text = ReadFile(out);
    EXPECT_NE(text.find(" note " + port.Slave() + " is busy: another program holds it (pid " +
                        std::to_string(getpid())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" result 32 port-busy"), std::string::npos) << text;
    const std::vector<std::string> lines = ReadLines(record);
    ASSERT_EQ(lines.size(), 1u);
    ExpectCommonFields(lines[0], port.Slave(), "update");
    EXPECT_EQ(Field(lines[0], "outcome"), "port-busy");
    EXPECT_EQ(Field(lines[0], "why_none"), "port-busy");
    close(holder);
}

TEST(Ports, APortWithoutPermissionEndsWith33AndNamesTheFix) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the program as another user";
    }
    Scratch scratch;
    PtyPort port;
    // The port in the group serial ports have on Debian, whose name the fix must give.
    ASSERT_EQ(chown(port.Slave().c_str(), 0, 20), 0);
    ASSERT_EQ(chmod(port.Slave().c_str(), 0660), 0);
    const group* portGroup = getgrgid(20);
    const std::string groupName = portGroup != nullptr ? portGroup->gr_name : "20";
    const std::string record = scratch.Path("perm.jsonl");
    std::ofstream(record).close();
    chmod(record.c_str(), 0666);
    const std::string out = scratch.Path("perm.out");
    // The build tree may lie below a folder that other users cannot enter (a private
    // temporary folder, a home): the other user runs a copy from the scratch folder.
    const std::string program = scratch.Path("kestrel");
    std::filesystem::copy_file(KESTREL_BINARY, program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    EXPECT_EQ(RunAs({"--once", "--port", port.Slave(), "--timeout", "1", "--record", record}, out,
                    65534, 20'000, program),
              33);
    const std::string text = ReadFile(out);
    EXPECT_NE(text.find(" note no permission to open " + port.Slave() + ": join its group " +
                        groupName + " (sudo usermod -aG " + groupName),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("/lib/udev/rules.d/60-kestrel-ft232r.rules"), std::string::npos) << text;
    EXPECT_NE(text.find("man kestrel"), std::string::npos) << text;
    EXPECT_EQ(text.find("docs/"), std::string::npos) << text;
    const std::vector<std::string> lines = ReadLines(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Field(lines[0], "outcome"), "no-permission");
    EXPECT_EQ(Field(lines[0], "exit_code"), 33);
}

TEST(Ports, APortThatIsNotThereIsWaitedForAndOneThatIsNoPortIsRefused) {
    Scratch scratch;
    const Ran missing = Kestrel("--once --port " + scratch.Path("ttyUSB9") + " --timeout 0.3");
    EXPECT_EQ(missing.exitCode, 31);
    EXPECT_NE(missing.out.find(" note " + scratch.Path("ttyUSB9") + " does not exist yet"),
              std::string::npos)
        << missing.out;
    for (const std::string& path : {scratch.Path(""), std::string("/etc/hostname")}) {
        const Ran run = Kestrel("--once --port " + path);
        EXPECT_EQ(run.exitCode, 1) << path;
        EXPECT_NE(run.err.find("not a character device"), std::string::npos) << run.err;
    }
}

// The program on a terminal: its stdin and stdout on a pty the test types into and reads.
class OnTerminal {
  public:
    explicit OnTerminal(const std::vector<std::string>& args, const std::string& typedAhead = "") {
        PtyPort* pty = &pty_;
        const int slave = open(pty->Slave().c_str(), O_RDWR | O_NOCTTY);
        // Typed before the program even started: it sits in the terminal's input queue.
        if (!typedAhead.empty()) {
            write(pty->Master(), typedAhead.data(), typedAhead.size());
        }
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            std::vector<char*> argv{const_cast<char*>(KESTREL_BINARY)};
            for (const std::string& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(slave);
        fcntl(pty_.Master(), F_SETFL, fcntl(pty_.Master(), F_GETFL) | O_NONBLOCK);
    }
    ~OnTerminal() {
        if (pid_ > 0 && code_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Reads the screen until `text` has appeared `times` times in all, up to limitMs.
    bool WaitFor(const std::string& text, int times, int limitMs) {
        const auto until = Clock::now() + std::chrono::milliseconds(limitMs);
        while (Clock::now() < until) {
            Drain();
            int seen = 0;
            for (std::size_t at = screen_.find(text); at != std::string::npos;
                 at = screen_.find(text, at + 1)) {
                ++seen;
            }
            if (seen >= times) {
                return true;
            }
            usleep(10'000);
        }
        return false;
    }
    void Type(const std::string& keys) { write(pty_.Master(), keys.data(), keys.size()); }
    void Signal(int sig) { kill(pid_, sig); }
    int Exit(int limitMs) {
        code_ = ::WaitFor(pid_, limitMs);
        Drain();
        return code_;
    }
    const std::string& Screen() const { return screen_; }
    termios Settings() const {
        termios t{};
        tcgetattr(pty_.Master(), &t);
        return t;
    }

  private:
    void Drain() {
        char buf[4096];
        for (ssize_t n; (n = read(pty_.Master(), buf, sizeof buf)) > 0;) {
            screen_.append(buf, static_cast<std::size_t>(n));
        }
    }
    PtyPort pty_;
    pid_t pid_ = -1;
    int code_ = -1;
    std::string screen_;
};

TEST(Terminal, KeysTypedAheadAnswerNoQuestionAndOnlyYesOrNoAnswers) {
    // "n" typed before the program started would end it at the first question; it is
    // thrown away. "maybe" is asked again; "YES" goes on to the next device.
    OnTerminal run({"--simulate=healthy", "--virtual-time"}, "n\n");
    ASSERT_TRUE(run.WaitFor("Update another device? [y/N]", 1, 20'000)) << run.Screen();
    run.Type("maybe\n");
    ASSERT_TRUE(run.WaitFor("Please answer y or n:", 1, 5'000)) << run.Screen();
    run.Type("YES\n");
    ASSERT_TRUE(run.WaitFor("Update another device? [y/N]", 2, 20'000)) << run.Screen();
    EXPECT_NE(run.Screen().find("ID (00101:04037) H:0BFD B:0235 S:013E"), std::string::npos);
    run.Type("No\n");
    EXPECT_EQ(run.Exit(10'000), 0);
}

TEST(Terminal, EverySignalThatEndsTheProgramRestoresTheTerminal) {
    struct Case {
        int sig;
        int code;
    };
    for (const Case c :
         {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}, Case{SIGQUIT, 131}}) {
        SCOPED_TRACE(c.sig);
        OnTerminal run({"--simulate=silent"});
        ASSERT_TRUE(run.WaitFor("Device searching...", 1, 10'000)) << run.Screen();
        EXPECT_EQ(run.Settings().c_lflag & ECHO, 0u); // the program hides typed keys
        run.Signal(c.sig);
        EXPECT_EQ(run.Exit(10'000), c.code);
        EXPECT_NE(run.Settings().c_lflag & ECHO, 0u) << "key echo left off";
        const std::size_t hidden = run.Screen().rfind("\x1b[?25l");
        const std::size_t shown = run.Screen().rfind("\x1b[?25h");
        EXPECT_TRUE(shown != std::string::npos && shown > hidden) << "cursor left hidden";
    }
}

} // namespace
