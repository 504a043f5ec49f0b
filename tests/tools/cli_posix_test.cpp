// The tools' command lines, as a user meets them: --help and --version answer and do
// nothing else, and every wrong word is refused with exit status 2 and a message that
// names it. Each run starts in an empty scratch folder, which must stay empty unless the
// case expects the tool to make something there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrel_build_info.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

// Keeps only the exit status and the two outputs. The status is the exit code when the child exits
// by itself, and -1 when it was killed at the deadline or ended by any signal, so a case that
// expects 0, 1 or 2 fails either way.
struct ToolRun {
    int status = -1; // exit status; -1 when it did not end by itself in time
    std::string out, err;
};

// Runs `program` with `args` in `dir`, with no input, for at most `limit`.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                const fs::path& dir, std::chrono::milliseconds limit) {
    // Uses one pipe per stream so standard output and standard error can be checked apart. If a
    // pipe cannot be made, the default run is returned with status -1, which no case expects, so
    // the case fails instead of hanging.
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t pid = fork();
    // In the child, the write ends become stdout and stderr. Stdin comes from /dev/null, so a tool
    // that reads input sees end of file at once instead of waiting on the test's terminal.
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        close(outPipe[0]);
        close(errPipe[0]);
        // Enters the scratch folder, so anything the tool creates under a relative name such as
        // "out" lands where the case inspects it. Exit 126 (folder not entered) and exit 127
        // (execv failed) are statuses no case expects.
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        // argv[0] is the program path itself, followed by the arguments in order and the null that
        // execv needs at the end. execv does not search PATH, so `program` must be a path.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent drops its copies of the write ends. Otherwise the read ends would never reach end
    // of file, because the parent itself would still hold the pipes open after the child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    ToolRun run;
    // Reading and waiting below share this one deadline, so a whole run is bounded by `limit`, not
    // by twice it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Counts the streams not yet at end of file; reading stops only when both have closed or the
    // deadline passes.
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Polls with whatever time is left. A timeout or a poll error stops the reading early, and
        // the wait below then decides the status.
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is included so a hung-up pipe is read once more. That read returns 0 or
            // fails, which closes the stream. Output longer than 4096 bytes arrives over several
            // rounds.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    // Both pipes can be closed before the child is reaped. So waitpid is polled without blocking
    // every 2 ms until the same deadline.
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(2000);
    }
    // If the child is still running at the deadline, it is killed and then reaped so no zombie is
    // left; its status is -1.
    if (ended == 0) {
        kill(pid, SIGKILL); // still running: it acted when it should not have
        waitpid(pid, &status, 0);
        run.status = -1;
    } else {
        // A child ended by a signal also gets -1 here, unlike the 128 + N of the shared helper.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Closes whichever read ends were still open because reading stopped at the deadline.
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    return run;
}

// One command line and everything that must follow from it.
struct Case {
    const char* program; // KESTREL_*_TOOL
    std::vector<std::string> args;
    int status;
    std::string out;                    // expected in standard output ("" : anything)
    std::string err;                    // expected in standard error ("" : nothing at all)
    // Names of the entries the run may leave in the scratch folder; they are compared ignoring
    // order. The empty default means the folder must stay empty.
    std::vector<std::string> made = {}; // what it may leave in the scratch folder
};

// The tool paths come from build macros and go to execv unchanged.
const char DEVDATA[] = KESTREL_DEVDATA_TOOL;
const char VDEV[] = KESTREL_VDEV_TOOL;
const char CATALOGUE[] = KESTREL_CATALOGUE_TOOL;
const char FT232R[] = KESTREL_FT232R_TOOL;
const char CAMPAIGN[] = KESTREL_CAMPAIGN_TOOL;
const char BENCH[] = KESTREL_BENCH_TOOL;

// The expected --version text comes from the same build info the tools use, so no version number
// is written into the cases.
std::string Version(const char* name) {
    return kestrel_build::VersionLine(name);
}

} // namespace

TEST(ToolCommandLines, AnswerOrRefuseWithoutActing) {
    // The process id is in the folder name, so separate processes running this test do not share a
    // scratch folder.
    const fs::path dir =
        fs::temp_directory_path() / ("kestrel-cli-" + std::to_string(static_cast<long>(getpid())));
    // A file path whose parent folder does not exist; the options that take a file must refuse it
    // and name that folder.
    const std::string missing = "/nonexistent-kestrel-dir/s.txt";
    // A case with status 0 and an empty err requires silence on stderr. For example, `-- --help`
    // is expected to create a folder named "--help", because after "--" that word is an operand.
    const Case cases[] = {
        // kestrel-devdata: --help once made a folder named "--help".
        {DEVDATA, {"--help"}, 0, "Usage: kestrel-devdata OUTDIR [SEED]", ""},
        {DEVDATA, {"-h"}, 0, "Usage: kestrel-devdata", ""},
        {DEVDATA, {"--version"}, 0, Version("kestrel-devdata"), ""},
        {DEVDATA, {"out", "--version"}, 0, Version("kestrel-devdata"), ""},
        {DEVDATA, {"--bogus"}, 2, "", "unknown option '--bogus'"},
        {DEVDATA, {"out", "-x"}, 2, "", "unknown option '-x'"},
        {DEVDATA, {}, 2, "", "an OUTDIR is needed"},
        {DEVDATA, {"out", "abc"}, 2, "", "seed 'abc' is not a number"},
        {DEVDATA, {"out", "12x"}, 2, "", "seed '12x' is not a number"},
        {DEVDATA, {"out", "-1"}, 2, "", "seed '-1' is out of range"},
        {DEVDATA, {"out", "99999999999999999999"}, 2, "", "is out of range"},
        {DEVDATA, {"out", "1", "2"}, 2, "", "unexpected argument '2'"},
        {DEVDATA, {"out", "0x10"}, 0, "", "", {"out"}},
        {DEVDATA, {"--", "--help"}, 0, "", "", {"--help"}}, // asked for by name
        // kestrel-vdev: --version printed the usage and exited 2; bad values went unnoticed.
        {VDEV, {"--version"}, 0, Version("kestrel-vdev"), ""},
        {VDEV, {"--help"}, 0, "Usage: kestrel-vdev", ""},
        {VDEV, {"-h"}, 0, "Usage: kestrel-vdev", ""},
        {VDEV, {"--list"}, 0, "unplug-midway", ""},
        {VDEV, {"--status", missing}, 2, "", "--status: the folder '/nonexistent-kestrel-dir'"},
        {VDEV, {"--status=" + missing}, 2, "", "does not exist"},
        {VDEV, {"--status", "."}, 2, "", "--status: '.' is a folder"},
        {VDEV, {"--seed", "abc"}, 2, "", "--seed: 'abc' is not a number"},
        {VDEV, {"--seed=-3"}, 2, "", "--seed: '-3' is not a number"},
        {VDEV, {"--seed", "99999999999999999999"}, 2, "", "--seed: 99999999999999999999 is out"},
        {VDEV, {"--seed"}, 2, "", "--seed needs a value"},
        {VDEV, {"--scenario="}, 2, "", "--scenario needs a value"},
        {VDEV, {"--scenario", "nope"}, 2, "", "--scenario: 'nope' is not a scenario (healthy,"},
        {VDEV, {"--bogus"}, 2, "", "unknown option '--bogus'"},
        {VDEV, {"stray"}, 2, "", "unexpected argument 'stray'"},
        // A scenario without an adapter once played the healthy bench; a status file in a
        // folder that takes no file was accepted and never written.
        {VDEV, {"--scenario", "no-adapter"}, 2, "", "'no-adapter' has no adapter"},
        {VDEV,
         {"--status", "/proc/kestrel-status"},
         2,
         "",
         "--status: cannot write in the "
         "folder '/proc'"},
        {VDEV, {"--control", missing}, 2, "", "--control: the folder '/nonexistent-kestrel-dir'"},
        {VDEV, {"--devices", "0"}, 2, "", "--devices: 0 is out of range (1 to 1000000)"},
        {VDEV, {"--devices=many"}, 2, "", "--devices: 'many' is not a number"},
        {VDEV, {"--swap-on-close", "--settings-break"}, 2, "", "give one of them"},
        {VDEV, {"--list", "--help"}, 2, "", "--list and --help: give one of them"},
        {VDEV, {"--help", "--seed", "x"}, 2, "", "--seed: 'x' is not a number"},
        {VDEV, {"--swap-on-close=1"}, 2, "", "--swap-on-close takes no value"},
        // kestrel-ft232r: the same shared options, and its own; it never attaches here.
        {FT232R, {"--version"}, 0, Version("kestrel-ft232r"), ""},
        {FT232R, {"--help"}, 0, "Usage: kestrel-ft232r", ""},
        {FT232R, {"--list"}, 0, "swapped", ""},
        {FT232R, {"--serial"}, 2, "", "--serial needs a value"},
        {FT232R, {"--serial", std::string(33, 'S')}, 2, "", "--serial takes 1 to 32 characters"},
        {FT232R, {"--vhci="}, 2, "", "--vhci needs a value"},
        {FT232R, {"--status", missing}, 2, "", "--status: the folder '/nonexistent-kestrel-dir'"},
        {FT232R, {"--seed", "x1"}, 2, "", "--seed: 'x1' is not a number"},
        {FT232R, {"--bogus"}, 2, "", "unknown option '--bogus'"},
        {FT232R, {"--scenario=no-adapter"}, 2, "", "'no-adapter' has no adapter"},
        {FT232R, {"--version", "--list"}, 2, "", "--version and --list: give one of them"},
        // kestrel-campaign: "--cycles abc" once ran a campaign of no cycles (and reported its
        // invariants broken).
        {CAMPAIGN, {"--help"}, 0, "Usage: kestrel-campaign", ""},
        {CAMPAIGN, {"--cycles", "abc"}, 2, "", "--cycles: 'abc' is not a number"},
        {CAMPAIGN, {"--cycles", "0"}, 2, "", "--cycles: 0 is out of range"},
        {CAMPAIGN, {"--devices", "5"}, 2, "", "--devices counts the devices of --stale-replies"},
        {CAMPAIGN, {"--stale-replies", "--final-window"}, 2, "", "give one of them"},
        {CAMPAIGN, {"--final-window", "--cycles", "5"}, 2, "", "leave it out of --final-window"},
        // kestrel-bench: any other word printed the usage, --only=x ran nothing.
        {BENCH, {"--help"}, 0, "Usage: kestrel-bench", ""},
        {BENCH, {"--only=everything"}, 2, "", "--only: 'everything' is not a part"},
        {BENCH, {"--out"}, 2, "", "--out needs a value"},
        // kestrel-catalogue
        {CATALOGUE, {"--help"}, 0, "Usage: kestrel-catalogue", ""},
        {CATALOGUE, {"--version"}, 0, Version("kestrel-catalogue"), ""},
        {CATALOGUE, {"m.txt", "out.cpp", "--version"}, 0, Version("kestrel-catalogue"), ""},
        {CATALOGUE, {"--bogus", "m.txt", "out.cpp"}, 2, "", "unknown option '--bogus'"},
        {CATALOGUE, {"m.txt"}, 2, "", "a MANIFEST and an OUTPUT are needed"},
        {CATALOGUE, {"m.txt", "out.cpp", "x"}, 2, "", "unexpected argument 'x'"},
        {CATALOGUE, {"m.txt", "out.cpp", "--depfile"}, 2, "", "--depfile needs a file"},
        {CATALOGUE, {"--depfile=", "m.txt", "out.cpp"}, 2, "", "--depfile needs a file"},
        {CATALOGUE, {"--check"}, 2, "", "--check needs a MANIFEST"},
        {CATALOGUE, {"--check", "m.txt", "out.cpp"}, 2, "", "--check takes only a MANIFEST"},
        {CATALOGUE, {"--check", "--depfile", "d", "m.txt"}, 2, "", "leave out --depfile"},
        {CATALOGUE, {"--check", "m.txt"}, 1, "", "m.txt: error: the manifest cannot be read"},
    };
    for (const Case& c : cases) {
        // Builds a trace such as "kestrel-devdata out 12x" from the program's file name and its
        // arguments, so a failure names its case.
        std::string line = fs::path(c.program).filename().string();
        for (const std::string& a : c.args) {
            line += " " + a;
        }
        SCOPED_TRACE(line);
        // Empties the folder before every case, so a file left by one case never counts against
        // the next.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const ToolRun run = RunTool(c.program, c.args, dir, std::chrono::seconds(20));
        // Prints the tool's stderr on a mismatch, so the reason it gave shows up in the failure.
        EXPECT_EQ(run.status, c.status) << run.err;
        if (!c.out.empty()) {
            EXPECT_THAT(run.out, HasSubstr(c.out));
        }
        // An empty expectation means stderr must be entirely empty, so even a successful run that
        // prints a warning fails.
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            const std::string tool = fs::path(c.program).filename().string();
            EXPECT_THAT(run.err, HasSubstr(c.err));
            // Usage errors (status 2) must also start with "<tool file name>: error: " and print
            // nothing on stdout. The status-1 --check case only needs its text somewhere in
            // stderr.
            if (c.status == 2) {
                EXPECT_THAT(run.err, testing::StartsWith(tool + ": error: "));
                EXPECT_EQ(run.out, "");
            }
        }
        std::vector<std::string> left;
        // Lists what the run left in the folder and compares it with `made`, so a tool that acted
        // on a request it should only answer is caught.
        for (const auto& entry : fs::directory_iterator(dir)) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_THAT(left, testing::UnorderedElementsAreArray(c.made));
    }
    fs::remove_all(dir);
}

// The scenario listings fit an 80-column terminal: a name starts each entry at the first
// column, its description is wrapped under it, indented.
TEST(ToolCommandLines, ScenarioListingsFitEightyColumns) {
    // Runs in the temporary folder itself, since --list is only expected to print.
    const fs::path dir = fs::temp_directory_path();
    for (const char* tool : {KESTREL_VDEV_TOOL, KESTREL_FT232R_TOOL}) {
        SCOPED_TRACE(tool);
        const ToolRun run = RunTool(tool, {"--list"}, dir, std::chrono::seconds(20));
        ASSERT_EQ(run.status, 0);
        std::size_t names = 0;
        // Splits the output at each newline; text after the last newline is not checked. At most
        // 79 characters per line leaves the last of 80 columns free.
        std::size_t start = 0;
        for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = run.out.substr(start, end - start);
            EXPECT_LE(line.size(), 79u) << line;
            // A non-empty line that does not start with a blank counts as one scenario name;
            // indented lines are wrapped descriptions.
            names += !line.empty() && line[0] != ' ' ? 1 : 0;
        }
        EXPECT_EQ(names, 12u) << run.out; // every scenario but no-adapter
        // Checks one entry's exact layout: the name padded to 15 characters, and the wrapped
        // continuation indented by the same 15 blanks.
        EXPECT_THAT(run.out, HasSubstr("swapped        a device swapped for another of its variant "
                                       "between programming\n               and the final "));
    }
}
