// The terminal program as a script or a production line runs it: one device per run, an
// exit code per outcome, a record line per device checked field by field, the record file
// appended and shared, the port that is busy or may not be opened, keys typed ahead on a
// terminal, and the signals that end it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include <sys/mount.h>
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

// Runs the program through the shell, with stdin from /dev/null, or `input` (printf's
// format) when given.
Ran Kestrel(const std::string& arguments, const std::string& input = "") {
    static int serial = 0;
    const std::string errFile =
        "/tmp/kestrel-once-err-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    const std::string command = (input.empty() ? "" : "printf '" + input + "' | ") +
                                std::string(KESTREL_BINARY) + " " + arguments +
                                (input.empty() ? " < /dev/null" : "") + " 2>" + errFile;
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
    // Pulled out while its records went out: no refusal, a device no longer heard.
    {"unplug-midway", 25, "device-lost",
     R"({"number1":100,"number2":4000,"codeH":"0BAE","codeB":"0235","codeS":"013E"})",
     R"({"name":"DVA1_EN","version":"01.02"})", "null", R"({"identity":0,"records":5,"final":0})",
     true},
    // The device behind the bridge has a record of its own first (below); the last record
    // names the main device.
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
        ASSERT_EQ(lines.size(), std::string(c.scenario) == "bridge" ? 2u : 1u);
        const std::string& line = lines.back();
        ExpectCommonFields(line, std::string("simulated:") + c.scenario, "update");
        EXPECT_FALSE(Json(line).contains("pass")) << line;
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

// A bridge pass updates two devices: the one behind the bridge is traced by a record of its
// own (its identity, entry and attempts), told as its own result, before the main device's.
TEST(Once, ABridgePassRecordsTheDeviceBehindTheBridgeToo) {
    Scratch scratch;
    const std::string record = scratch.Path("bridge.jsonl");
    const Ran run = Kestrel("--once --simulate=bridge --virtual-time --record " + record);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = ReadLines(record);
    ASSERT_EQ(lines.size(), 2u);
    ExpectCommonFields(lines[0], "simulated:bridge", "update");
    EXPECT_EQ(Field(lines[0], "pass"), "bridge");
    EXPECT_EQ(Field(lines[0], "outcome"), "updated");
    EXPECT_EQ(
        Field(lines[0], "identity"),
        Json(R"({"number1":101,"number2":4037,"codeH":"0BFD","codeB":"0235","codeS":"013E"})"));
    EXPECT_EQ(Field(lines[0], "entry"), Json(R"({"name":"DVA1_CZ","version":"01.02"})"));
    EXPECT_EQ(Field(lines[0], "failed_attempts"), Json(R"({"identity":0,"records":0,"final":0})"));
    EXPECT_EQ(Field(lines[1], "entry"), Json(R"({"name":"DVA1_EN","version":"01.02"})"));
    // Each device's programming is its own pass's; together they make up the whole.
    const double bridge = Field(lines[0], "seconds")["programming"].get<double>();
    const double main = Field(lines[1], "seconds")["programming"].get<double>();
    EXPECT_GT(bridge, 15.0);
    EXPECT_GT(main, 15.0);
    EXPECT_LE(bridge + main, Field(lines[1], "seconds")["total"].get<double>());
    const std::size_t behind = run.out.find(" result 0 updated bridge\n");
    const std::size_t last = run.out.rfind(" result 0 updated\n");
    EXPECT_TRUE(behind != std::string::npos && last != std::string::npos && behind < last)
        << run.out;
}

// A result line is a device's outcome, or the run's end: a search that finds nothing while
// the run still waits is none, and stderr hears of the silent port once, not every 25 s.
TEST(Once, ResultLinesAreFinalWhileTheRunStillWaits) {
    for (const char* mode : {"--once --timeout 80", "--identify --timeout 80"}) {
        SCOPED_TRACE(mode);
        const Ran run = Kestrel(std::string(mode) + " --simulate=silent --virtual-time");
        EXPECT_EQ(run.exitCode, 30);
        const std::regex result(R"(\d+ result .*\n)");
        std::vector<std::string> results;
        for (std::sregex_iterator it(run.out.begin(), run.out.end(), result), end; it != end;
             ++it) {
            results.push_back(it->str());
        }
        EXPECT_EQ(results, std::vector<std::string>{"80000 result 30 no-device\n"}) << run.out;
        // Three searches of 25 s went by; the transcript counts the silence up, stderr
        // tells it once.
        EXPECT_NE(run.out.find(" note no reply on simulated:silent for 75 s"), std::string::npos);
        std::size_t told = 0;
        for (std::size_t at = run.err.find("no reply on"); at != std::string::npos;
             at = run.err.find("no reply on", at + 1)) {
            ++told;
        }
        EXPECT_EQ(told, 1u) << run.err;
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
    EXPECT_EQ(Field(lines[3], "outcome"), "device-lost");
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

// Where the package or a source install puts the udev rule, and where an administrator
// copies it: the advice may name it only where it is.
std::string InstalledRule() {
    for (const char* place : {"/etc/udev/rules.d/", "/usr/lib/udev/rules.d/", "/lib/udev/rules.d/",
                              "/usr/local/lib/udev/rules.d/"}) {
        const std::string path = std::string(place) + "60-kestrel-ft232r.rules";
        if (access(path.c_str(), F_OK) == 0) {
            return path;
        }
    }
    return "";
}

TEST(Ports, APortWithoutPermissionEndsWith33AndNamesAFixThatHolds) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the program as another user";
    }
    struct Case {
        gid_t group;
        mode_t mode;
        const char* advice; // after "no permission to open PORT: "
    };
    const group* dialout = getgrgid(20); // the group serial ports have on Debian
    const std::string serialGroup = dialout != nullptr ? dialout->gr_name : "20";
    const Case cases[] = {
        {20, 0660, nullptr}, // join the group: it may read and write the port
        // A group that grants nothing, or root's: joining it is no fix, or an unsafe one.
        {0, 0600, "only its owner root may open it (mode 600); "},
        {0, 0660, "only its owner root and the group root may open it (mode 660); "},
        {20, 0600, "only its owner root may open it (mode 600); "},
    };
    const std::string rule = InstalledRule();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.group) + " " + std::to_string(c.mode));
        Scratch scratch;
        PtyPort port;
        ASSERT_EQ(chown(port.Slave().c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(port.Slave().c_str(), c.mode), 0);
        const std::string record = scratch.Path("perm.jsonl");
        std::ofstream(record).close();
        chmod(record.c_str(), 0666);
        const std::string out = scratch.Path("perm.out");
        // The build tree may lie below a folder that other users cannot enter (a private
        // temporary folder, a home): the other user runs a copy from the scratch folder.
        const std::string program = scratch.Path("kestrel");
        std::filesystem::copy_file(KESTREL_BINARY, program);
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        EXPECT_EQ(RunAs({"--once", "--port", port.Slave(), "--timeout", "1", "--record", record},
                        out, 65534, 20'000, program),
                  33);
        const std::string text = ReadFile(out);
        const std::string said = " note no permission to open " + port.Slave() + ": ";
        if (c.advice == nullptr) {
            EXPECT_NE(text.find(said + "join its group " + serialGroup + " (sudo usermod -aG " +
                                serialGroup + " $USER, then log in again), or "),
                      std::string::npos)
                << text;
        } else {
            EXPECT_NE(text.find(said + c.advice), std::string::npos) << text;
            EXPECT_EQ(text.find("usermod"), std::string::npos) << text;
        }
        // The udev rule as it is on this machine: its path where installed, else the way to
        // install it; never a path where it is not.
        if (rule.empty()) {
            EXPECT_NE(text.find("install the udev rule 60-kestrel-ft232r.rules"), std::string::npos)
                << text;
            EXPECT_EQ(text.find("rules.d/60-kestrel-ft232r.rules"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("have the udev rule " + rule), std::string::npos) << text;
        }
        EXPECT_NE(text.find("man kestrel"), std::string::npos) << text;
        EXPECT_EQ(text.find("docs/"), std::string::npos) << text;
        const std::vector<std::string> lines = ReadLines(record);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Field(lines[0], "outcome"), "no-permission");
        EXPECT_EQ(Field(lines[0], "exit_code"), 33);
    }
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
// How the program is started on the terminal: keys typed before it started, its
// environment (a terminal that can draw unless a test says otherwise), and a file for its
// standard output instead of the terminal ("" none). An argument "@PTY@" names the
// terminal itself.
struct TerminalSetup {
    std::string typedAhead;
    std::string term = "xterm";
    std::string outFile;
};

class OnTerminal {
  public:
    explicit OnTerminal(const std::vector<std::string>& args, const std::string& typedAhead = "")
        : OnTerminal(args, TerminalSetup{typedAhead, "xterm", ""}) {}
    OnTerminal(const std::vector<std::string>& args, const TerminalSetup& setup) {
        PtyPort* pty = &pty_;
        const int slave = open(pty->Slave().c_str(), O_RDWR | O_NOCTTY);
        // Typed before the program even started: it sits in the terminal's input queue.
        if (!setup.typedAhead.empty()) {
            write(pty->Master(), setup.typedAhead.data(), setup.typedAhead.size());
        }
        std::vector<std::string> words;
        for (const std::string& a : args) {
            words.push_back(a == "@PTY@" ? pty->Slave() : a);
        }
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            if (!setup.outFile.empty()) {
                dup2(open(setup.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            }
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            setenv("TERM", setup.term.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(KESTREL_BINARY)};
            for (const std::string& a : words) {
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

// Runs the program with its standard output on `out` (a descriptor the child takes), its
// input from /dev/null and its standard error into `errFile`, for at most limitMs.
int RunWithOutput(const std::vector<std::string>& args, int out, const std::string& errFile,
                  int limitMs) {
    const pid_t child = fork();
    if (child == 0) {
        dup2(out, 1);
        dup2(open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        dup2(open("/dev/null", O_RDONLY), 0);
        std::vector<char*> argv{const_cast<char*>(KESTREL_BINARY)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return WaitFor(child, limitMs);
}

// A reader of the output that goes away (`kestrel ... | head -3`) costs the output, not the
// update: the device is updated, recorded and its code returned.
TEST(Pipes, AReaderThatWentAwayCostsTheOutputNotTheUpdate) {
    for (const char* view : {"", "--json"}) {
        SCOPED_TRACE(view[0] == '\0' ? "transcript" : view);
        Scratch scratch;
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]); // the reader is gone before the first line
        const std::string record = scratch.Path("p.jsonl");
        std::vector<std::string> args{"--once", "--simulate", "--virtual-time", "--record", record};
        if (view[0] != '\0') {
            args.push_back(view);
        }
        EXPECT_EQ(RunWithOutput(args, ends[1], scratch.Path("err"), 60'000), 0);
        close(ends[1]);
        const std::vector<std::string> lines = ReadLines(record);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Field(lines[0], "outcome"), "updated");
        EXPECT_NE(ReadFile(scratch.Path("err")).find("kestrel: updated"), std::string::npos);
    }
}

// What is there at the record file's path must keep what is written: a FIFO once held the
// program for ever, a file of the kernel's took no record and the run still ended with 0.
TEST(RecordFile, OnlyARegularFileThatKeepsItsLinesIsTaken) {
    Scratch scratch;
    const std::string fifo = scratch.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string path;
        const char* why;
    };
    const Case cases[] = {
        {fifo, "is a FIFO, not a regular file"},
        {scratch.Path(""), "is a folder, not a regular file"},
        {"/dev/null", "is a character device, not a regular file"},
        {"/proc/version", "is a file of the kernel's, which keeps no records"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = scratch.Path("out");
        const auto started = Clock::now();
        EXPECT_EQ(
            RunAs({"--once", "--simulate", "--virtual-time", "--record", c.path}, out, -1, 10'000),
            1);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
        const std::string text = ReadFile(out);
        EXPECT_NE(text.find("kestrel: the record file " + c.path + " " + c.why), std::string::npos)
            << text;
    }
}

// A line that a writer which died left without its end: the next line starts on a line of
// its own, so both stay apart and the new one is whole JSON.
TEST(RecordFile, ALineCutShortByAnotherWriterIsEndedFirst) {
    Scratch scratch;
    const std::string record = scratch.Path("cut.jsonl");
    const std::string cut = R"({"time":"2024-05-01T09:30:12Z","host":"be)";
    std::ofstream(record) << cut;
    EXPECT_EQ(Kestrel("--once --simulate --virtual-time --record " + record).exitCode, 0);
    const std::vector<std::string> lines = ReadLines(record);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], cut);
    EXPECT_EQ(Field(lines[1], "outcome"), "updated");
}

// A small file system of its own, to be filled up: tmpfs of `kib` KiB, mounted for the test.
class SmallDisk {
  public:
    SmallDisk(const std::string& dir, int kib) : dir_(dir) {
        mkdir(dir.c_str(), 0755);
        const std::string size = "size=" + std::to_string(kib) + "k";
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs to fill: ") + std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (why_.empty()) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    const std::string& Unavailable() const { return why_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // A file of `bytes` bytes of whole lines ("x...x\n"), or of blanks when not `lines`.
    void Write(const std::string& name, std::size_t bytes, bool lines) const {
        std::string text(bytes, lines ? 'x' : ' ');
        for (std::size_t at = 99; lines && at < bytes; at += 100) {
            text[at] = '\n';
        }
        if (lines && bytes > 0) {
            text.back() = '\n';
        }
        std::ofstream(Path(name), std::ios::binary) << text;
    }

  private:
    std::string dir_;
    std::string why_;
};

constexpr std::size_t PAGE = 4096; // tmpfs gives out whole pages

// A record that does not fit ends the run with its own code after the device's outcome, its
// reason (the file, the system's words) said; what went out of the line is taken back, so
// the file holds only what it held. In the looping run no further device is started.
TEST(RecordFile, ALineThatCannotBeWrittenIsTakenBackAndEndsTheRun) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small file system to fill";
    }
    struct Case {
        const char* what;
        std::size_t before; // bytes in the record file, of its last page
        const char* input;  // "": --once
    };
    const Case cases[] = {
        {"a full disk", 0, ""},
        {"280 bytes free", PAGE - 280, ""},
        {"280 bytes free, looping", PAGE - 280, "y\\ny\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        const SmallDisk disk(scratch.Path("disk"), 8);
        if (!disk.Unavailable().empty()) {
            GTEST_SKIP() << disk.Unavailable();
        }
        disk.Write("filler", c.before == 0 ? 2 * PAGE : PAGE, false);
        disk.Write("r.jsonl", c.before, true);
        const std::string before = ReadFile(disk.Path("r.jsonl"));
        const std::string args = " --simulate --virtual-time --record " + disk.Path("r.jsonl");
        const Ran run = c.input[0] == '\0' ? Kestrel("--once" + args)
                                           : Kestrel(args + " --stop-after 300000", c.input);
        EXPECT_EQ(run.exitCode, 5) << run.err; // record-failed
        EXPECT_NE(run.err.find("kestrel: could not write the record to " + disk.Path("r.jsonl") +
                               ": No space left on device; no further device is started"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("kestrel: record-failed"), std::string::npos) << run.err;
        EXPECT_TRUE(ReadFile(disk.Path("r.jsonl")) == before) << "a part of the line stays";
        // The device's own outcome is told as it was; nothing after it is asked or started.
        EXPECT_NE(run.out.find(" result 0 updated\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(" box "), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(" result ", run.out.find(" result ") + 1), std::string::npos);
    }
}

// Two programs on a disk with room for one more line: one line goes in whole, the other
// program's is taken back whole, and nothing of it is glued to the first.
TEST(RecordFile, TwoWritersOnAFillingDiskLeaveOnlyWholeLines) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small file system to fill";
    }
    Scratch scratch;
    const std::string probe = scratch.Path("probe.jsonl");
    Kestrel("--once --simulate --virtual-time --record " + probe);
    const std::size_t line = ReadFile(probe).size(); // a healthy run's line, on this machine
    ASSERT_GT(line, 280u);
    const SmallDisk disk(scratch.Path("disk"), 12);
    if (!disk.Unavailable().empty()) {
        GTEST_SKIP() << disk.Unavailable();
    }
    disk.Write("filler", PAGE, false);
    disk.Write("r.jsonl", 2 * PAGE - line - 280, true);
    const std::string before = ReadFile(disk.Path("r.jsonl"));
    const std::string one = std::string(KESTREL_BINARY) +
                            " --once --simulate --virtual-time --record " + disk.Path("r.jsonl") +
                            " </dev/null >/dev/null 2>&1";
    const std::string command = "(" + one + "; echo $? > " + scratch.Path("a") + ") & (" + one +
                                "; echo $? > " + scratch.Path("b") + ") & wait";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<std::string> codes{ReadFile(scratch.Path("a")), ReadFile(scratch.Path("b"))};
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"0\n", "5\n"})); // updated, record-failed
    const std::string after = ReadFile(disk.Path("r.jsonl"));
    ASSERT_EQ(after.size(), before.size() + line);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(Field(after.substr(before.size()), "outcome"), "updated");
}

// A console, or the terminal the program runs in, takes what is written as text for the
// screen: it is refused as --port like any path that is no serial port.
TEST(Ports, AConsoleOrTheProgramsOwnTerminalIsNoPort) {
    for (const char* console : {"/dev/tty", "/dev/tty0", "/dev/console"}) {
        SCOPED_TRACE(console);
        struct stat st {};
        if (stat(console, &st) != 0) {
            std::printf("%s is not on this machine: not tried\n", console);
            continue;
        }
        const Ran run = Kestrel(std::string("--once --timeout 1 --port ") + console);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(std::string("kestrel: ") + console + ": "), std::string::npos);
        EXPECT_NE(run.err.find("not a serial port"), std::string::npos) << run.err;
    }
    OnTerminal own({"--once", "--timeout", "1", "--port", "@PTY@"});
    EXPECT_EQ(own.Exit(10'000), 1);
    EXPECT_EQ(own.Screen(), ""); // nothing, and no packet, reached the screen
}

// TERM=dumb promises no cursor movement: no escape sequence at all, the log's lines printed
// one after another, the question asked and answered.
TEST(Terminal, ADumbTerminalGetsNoEscapeSequence) {
    TerminalSetup setup;
    setup.term = "dumb";
    OnTerminal run({"--simulate=healthy", "--virtual-time"}, setup);
    ASSERT_TRUE(run.WaitFor("Update another device? [y/N] ", 1, 20'000)) << run.Screen();
    run.Type("n\n");
    EXPECT_EQ(run.Exit(10'000), 0);
    EXPECT_EQ(run.Screen().find('\x1b'), std::string::npos) << run.Screen();
    EXPECT_NE(run.Screen().find("  Device searching...\r\n"), std::string::npos);
    EXPECT_NE(run.Screen().find("Programming, please wait (100%)"), std::string::npos);
}

// The answer is typed at the terminal while the transcript goes to a file: the question is
// put to the person at the terminal as well, not only into the file.
TEST(Terminal, AQuestionReachesTheTerminalWhenOutputGoesToAFile) {
    Scratch scratch;
    TerminalSetup setup;
    setup.outFile = scratch.Path("transcript");
    OnTerminal run({"--simulate=healthy", "--virtual-time"}, setup);
    ASSERT_TRUE(run.WaitFor("[Update done o.k.]", 1, 20'000)) << run.Screen();
    ASSERT_TRUE(run.WaitFor("Update another device? [y/N] ", 1, 5'000)) << run.Screen();
    run.Type("n\n");
    EXPECT_EQ(run.Exit(10'000), 0);
    const std::string transcript = ReadFile(scratch.Path("transcript"));
    EXPECT_NE(transcript.find(" box Update done o.k.: Update another device?"), std::string::npos);
    EXPECT_NE(transcript.find(" answer No"), std::string::npos) << transcript;
}

// After the last answer nothing is drawn again: the panel stays above the question, once.
TEST(Terminal, NoPanelIsDrawnAgainAfterTheLastAnswer) {
    OnTerminal run({"--simulate=healthy", "--virtual-time"});
    ASSERT_TRUE(run.WaitFor("Update another device? [y/N] ", 1, 20'000)) << run.Screen();
    run.Type("n\n");
    EXPECT_EQ(run.Exit(10'000), 0);
    const std::size_t asked = run.Screen().rfind("[y/N] ");
    EXPECT_EQ(run.Screen().find("KESTREL", asked), std::string::npos) << run.Screen().substr(asked);
}

} // namespace
