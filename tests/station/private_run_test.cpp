// What the station finds in /run, played in a mount namespace of its own (so the machine's
// /run is untouched): journald's socket, and udev's control socket.
//
// --journal against journald's socket: in a mount namespace of its own (so the machine's
// /run is untouched) the test binds /run/systemd/journal/socket itself, runs the station
// and reads what libsystemd sent: one entry per record with its fields. Without journald's
// socket the station says so and goes on.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <map>

#include "tests/station/station_process.h"

namespace {

using stationtest::Json;
using stationtest::Scratch;

constexpr char SOCKET_PATH[] = "/run/systemd/journal/socket";

// One native-protocol datagram: "NAME=value\n", or "NAME\n" + 64-bit length + value + "\n".
std::map<std::string, std::string> Fields(const std::string& datagram) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at < datagram.size()) {
        const std::size_t nl = datagram.find('\n', at);
        const std::size_t eq = datagram.find('=', at);
        if (eq != std::string::npos && (nl == std::string::npos || eq < nl)) {
            fields[datagram.substr(at, eq - at)] = datagram.substr(eq + 1, nl - eq - 1);
            at = nl + 1;
        } else {
            uint64_t size = 0;
            std::memcpy(&size, datagram.data() + nl + 1, sizeof size);
            fields[datagram.substr(at, nl - at)] = datagram.substr(nl + 9, size);
            at = nl + 9 + size + 1;
        }
    }
    return fields;
}

// In a child process: a private /run with the journal's socket, the station run against
// it, and every datagram written to `out` (one hex line each). Returns the station's code.
int RunWithJournalSocket(const std::vector<std::string>& station, const std::string& out) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
            _exit(77);
        }
        mkdir("/run/systemd", 0755);
        mkdir("/run/systemd/journal", 0755);
        const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, SOCKET_PATH);
        if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            _exit(78);
        }
        stationtest::Process run(station, {}, "/dev/null");
        const int code = run.Wait(60);
        std::ofstream file(out);
        char buffer[65536];
        ssize_t n = 0;
        while ((n = recv(sock, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            file << std::string(buffer, static_cast<std::size_t>(n)).size() << " ";
            file.write(buffer, n);
            file << "\n";
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Datagrams(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> found;
    std::size_t size = 0;
    while (in >> size) {
        in.get();
        std::string d(size, '\0');
        in.read(d.data(), static_cast<std::streamsize>(size));
        in.get();
        found.push_back(d);
    }
    return found;
}

TEST(JournalSocket, EachRecordReachesTheJournalWithItsFields) {
    Scratch scratch;
    const int code = RunWithJournalSocket(
        {STATION_RUNNER, "--child", FAKE_CHILD, "--simulate=unsupported", "--slots", "1",
         "--stop-after", "1000", "--journal", "--lot", "L-9", "--record", scratch.Path("r.jsonl")},
        scratch.Path("datagrams"));
    if (code == 77 || code == 78) {
        GTEST_SKIP()
            << "no mount namespace of our own here (needs root): journal socket not played";
    }
    EXPECT_EQ(code, 4); // both devices unsupported
    const std::vector<std::string> datagrams = Datagrams(scratch.Path("datagrams"));
    const std::vector<Json> records = scratch.Records("r.jsonl");
    ASSERT_EQ(datagrams.size(), 2u);
    ASSERT_EQ(records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        std::map<std::string, std::string> f = Fields(datagrams[i]);
        EXPECT_EQ(f["MESSAGE_ID"], "e1ed17ab2b954344982a43459925534d");
        EXPECT_EQ(f["PRIORITY"], "4");
        EXPECT_EQ(f["SYSLOG_IDENTIFIER"], "kestrel");
        EXPECT_EQ(f["KESTREL_SLOT"], "1");
        EXPECT_EQ(f["KESTREL_OUTCOME"], "unsupported");
        EXPECT_EQ(f["KESTREL_LOT"], "L-9");
        EXPECT_EQ(f["KESTREL_IDENTITY_NUMBER1"], std::to_string(100 + i));
        // The record line itself, as the record file has it.
        EXPECT_EQ(f["KESTREL_RECORD"], records[i].dump());
        EXPECT_EQ(f["MESSAGE"], "kestrel: slot 1: unsupported, device " + std::to_string(100 + i) +
                                    ":" + std::to_string(4000 + 37 * i));
    }
}

// Where udev's control socket exists the station listens to udev's monitor (it opens
// whether or not udevd sends anything), elsewhere it scans sysfs; it says which.
TEST(HotplugSource, UdevWhereItsControlSocketExistsElseTheSysfsScan) {
    for (const bool udev : {true, false}) {
        SCOPED_TRACE(udev);
        Scratch scratch;
        const pid_t pid = fork();
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
                _exit(77);
            }
            if (udev) {
                mkdir("/run/udev", 0755);
                std::ofstream("/run/udev/control") << "";
            }
            // No port named: the station looks for adapters, finds none here, and waits.
            stationtest::Process run({STATION_RUNNER, "--child", FAKE_CHILD, "--json"}, {},
                                     "/dev/null");
            const Json start =
                run.WaitFor([](const Json& e) { return e.value("event", "") == "station"; }, 20);
            run.Signal(SIGINT);
            const int code = run.Wait(20);
            std::ofstream(scratch.Path("result"))
                << (start.is_null() ? "none" : start["hotplug"].dump()) << " " << code << "\n";
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "no mount namespace of our own here (needs root)";
        }
        std::ifstream in(scratch.Path("result"));
        const std::string result((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(result, udev ? "\"udev\" 0\n" : "\"sysfs scan\" 0\n");
    }
}

TEST(JournalSocket, WithoutJournaldTheStationSaysSoAndGoesOn) {
    struct stat st {};
    if (stat(SOCKET_PATH, &st) == 0) {
        GTEST_SKIP() << "journald runs here: its absence cannot be shown";
    }
    Scratch scratch;
    stationtest::Process station({STATION_RUNNER, "--child", FAKE_CHILD, "--simulate=healthy",
                                  "--slots", "1", "--stop-after", "1000", "--journal", "--json",
                                  "--record", scratch.Path("r.jsonl")},
                                 {"FAKE_CHILD_PROGRAM_MS=100"}, "/dev/null");
    EXPECT_EQ(station.Wait(), 0);
    bool told = false;
    for (const Json& e : station.Events()) {
        told = told ||
               (e.value("event", "") == "note" &&
                e["text"].get<std::string>().find("no systemd journal here") != std::string::npos);
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(scratch.Records("r.jsonl").size(), 3u);
}

} // namespace
