// Firmware bundles through the programs, as a bench runs them: kestrel --catalogue and
// kestrel-vdev --catalogue. A good bundle's image reaches a simulated device, in process on
// virtual time and on the virtual device's pty in real time; every kind of bad bundle (any
// byte changed, cut anywhere, grown, signed with a key that is not trusted, validly signed
// over a malformed data set, older than the compiled-in data set) is refused with its one
// line and its exit code before anything reaches for a device: no JSON event but the
// refusal's, no record, no open of the port and no byte on it, no pty from kestrel-vdev.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/identity.h"
#include "tests/support/bundle_signer.h"
#include "tests/support/run_tool_posix.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::ByteString;
using testsupport::ImageBuilder;
using testsupport::KeyIdOf;
using testsupport::Packet;
using testsupport::RawBundle;
using testsupport::ToolRun;

namespace {

const char KESTREL[] = KESTREL_BINARY;
const char VDEV[] = KESTREL_VDEV_TOOL;

// The good bundle: one variant the compiled-in data set has not, in the slot it leaves
// empty, so whatever a device receives from it can only have come from the bundle.
constexpr int BUNDLE_SLOT = 20;
const char BUNDLE_ENTRY[] = "BUNDLE_ONLY_EN";

RawBundle GoodBundle() {
    RawBundle b;
    b.sequence = FirmwareCatalogueSequence;
    b.slots.push_back({BUNDLE_SLOT,
                       BUNDLE_ENTRY,
                       {0x03, 0x01},
                       ImageBuilder()
                           .Header(0x0C20, 0x0235, 0x0140)
                           .Send(Packet(170, 0x51, 1))
                           .SendSlow(Packet(170, 0x51, 2))
                           .Final(Packet(170, 0x51, 3))
                           .End()
                           .Bytes(),
                       {}});
    return b;
}

std::string Digest(const RawBundle& raw) {
    const ByteString data = raw.Data();
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data.data(), data.size());
    return testsupport::Hex(digest, sizeof digest);
}

std::vector<nlohmann::json> JsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(nlohmann::json::parse(out.substr(start, end - start), nullptr, false));
    }
    EXPECT_EQ(start, out.size()) << "output ends inside a line: " << out;
    return lines;
}

std::string Words(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) {
        text += (text.empty() ? "" : " ") + a;
    }
    return text;
}

std::vector<std::string> EventNames(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> names;
    for (const nlohmann::json& e : events) {
        names.push_back(e.is_object() ? e.value("event", "?") : "not JSON");
    }
    return names;
}

// A bad bundle as the programs must refuse it.
struct Refusal {
    std::string what;
    ByteString bytes;
    int code;
    std::string reason;  // the refusal's name, as the end event gives it
    std::string message; // the line starts "FILE: " and then this
};

class BundlePrograms : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kestrel-bundle-programs-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        trusted_ = (dir_ / "maker.pub").string();
        std::ofstream(trusted_) << testsupport::PublicKeyText(
            testsupport::KeyOf(testsupport::TRUSTED_SEED));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& name, const ByteString& bytes) const {
        return testsupport::WriteBytes(dir_ / name, bytes);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    ToolRun Kestrel(std::vector<std::string> args) const {
        return testsupport::RunTool(KESTREL, args, dir_, std::chrono::seconds(30));
    }

    // kestrel --json --once on the simulated bench with a record file, on the bundle of
    // `path`: a refused bundle leaves the refusal's two events, its line, its code and no
    // record.
    void ExpectKestrelRefuses(const std::string& path, const Refusal& r,
                              std::vector<std::string> extra = {}) const {
        const std::string record = Path("record.jsonl");
        std::vector<std::string> args = {
            "--catalogue",    path,     "--trust", trusted_,   "--simulate",
            "--virtual-time", "--once", "--json",  "--record", record};
        args.insert(args.end(), extra.begin(), extra.end());
        const ToolRun run = Kestrel(args);
        EXPECT_EQ(run.status, r.code) << run.err;
        const std::string line = path + ": " + r.message;
        EXPECT_THAT(run.err, StartsWith("kestrel: " + line));
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        const std::vector<nlohmann::json> events = JsonLines(run.out);
        ASSERT_EQ(EventNames(events), (std::vector<std::string>{"note", "end"})) << run.out;
        EXPECT_EQ("kestrel: " + events[0]["text"].get<std::string>() + "\n", run.err);
        EXPECT_EQ(events[1]["code"], r.code);
        EXPECT_EQ(events[1]["reason"], r.reason);
        EXPECT_FALSE(fs::exists(record)) << "a record was opened";
    }

    fs::path dir_;
    std::string trusted_;
};

// The record the good bundle's update left, and what every program names the data set by.
TEST_F(BundlePrograms, AGoodBundleUpdatesASimulatedDeviceWithItsImage) {
    const RawBundle raw = GoodBundle();
    const std::string path = Write("good.kcat", raw.Signed(testsupport::TRUSTED_SEED));
    const std::string record = Path("record.jsonl");
    const ToolRun run = Kestrel({"--catalogue", path, "--trust", trusted_, "--simulate",
                                 "--virtual-time", "--once", "--json", "--record", record});
    ASSERT_EQ(run.status, 0) << run.err;
    // The bench's devices are the bundle's variants: its one device was updated, and no
    // record of another image reached it.
    EXPECT_THAT(run.err, HasSubstr("1 of 1 devices plugged in, 1 updated, 0 foreign records"));

    const nlohmann::json catalogue = {{"entries", 1},
                                      {"digest", Digest(raw)},
                                      {"source", path},
                                      {"sequence", raw.sequence},
                                      {"key_id", KeyIdOf(testsupport::TRUSTED_SEED)}};
    const std::vector<nlohmann::json> events = JsonLines(run.out);
    ASSERT_GE(events.size(), 3u) << run.out;
    EXPECT_EQ(events.front()["event"], "start");
    EXPECT_EQ(events.front()["catalogue"], catalogue);
    int images = 0;
    for (const nlohmann::json& e : events) {
        if (e["event"] == "image") {
            ++images;
            EXPECT_EQ(e["entry"], BUNDLE_ENTRY);
            EXPECT_EQ(e["entry_version"], "01.03");
            EXPECT_EQ(e["records"], 2);
        }
    }
    EXPECT_EQ(images, 1);
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const nlohmann::json written = nlohmann::json::parse(line);
    EXPECT_EQ(written["outcome"], "updated");
    EXPECT_EQ(written["entry"]["name"], BUNDLE_ENTRY);
    EXPECT_EQ(written["catalogue"], catalogue);

    const ToolRun version = Kestrel({"--version", "--catalogue", path, "--trust", trusted_});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_THAT(version.out,
                HasSubstr("catalogue: " + path + ", 1 entry, sequence " +
                          std::to_string(raw.sequence) + ", key " +
                          KeyIdOf(testsupport::TRUSTED_SEED) + ", digest " + Digest(raw) + "\n"));
    const ToolRun identify = Kestrel(
        {"--identify", "--catalogue", path, "--trust", trusted_, "--simulate", "--virtual-time"});
    EXPECT_EQ(identify.status, 0) << identify.err;
    EXPECT_THAT(identify.out, HasSubstr(std::string(" note would program ") + BUNDLE_ENTRY +
                                        " ver. 01.03: 2 records"));
    const ToolRun listing =
        Kestrel({"--list-firmware", "--catalogue", path, "--trust", trusted_, "--json"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    const nlohmann::json document = nlohmann::json::parse(listing.out);
    EXPECT_EQ(document["catalogue"], catalogue);
    ASSERT_EQ(document["entries"].size(), 1u);
    EXPECT_EQ(document["entries"][0]["slot"], BUNDLE_SLOT);
    EXPECT_EQ(document["entries"][0]["name"], BUNDLE_ENTRY);
}

// Every byte changed, every cut and three growths: refused by what the change broke.
TEST_F(BundlePrograms, EveryChangedCutOrGrownBundleIsRefused) {
    const ByteString good = testsupport::SmallBundle().Signed(testsupport::TRUSTED_SEED);
    const std::string path = Path("bad.kcat");
    const Refusal notBundle{"", {}, 40, "catalogue-unreadable", "is not a KESTREL firmware bundle"};
    const Refusal format{"", {}, 40, "catalogue-unreadable", "is a bundle of format version "};
    const Refusal keyId{"", {}, 41, "catalogue-untrusted", "is signed with key "};
    const Refusal altered{"",
                          {},
                          42,
                          "catalogue-altered",
                          "does not match its signature: the file is damaged or was altered"};
    const Refusal cut{"", {}, 42, "catalogue-altered", "is cut short: "};
    for (std::size_t at = 0; at < good.size(); ++at) {
        SCOPED_TRACE("byte " + std::to_string(at) + " changed");
        ByteString bytes = good;
        bytes[at] ^= static_cast<uint8_t>(at % 2 == 0 ? 0x01 : 0x80);
        Write("bad.kcat", bytes);
        ExpectKestrelRefuses(path, at < 8                ? notBundle
                                   : at < 10             ? format
                                   : at >= 24 && at < 32 ? keyId
                                                         : altered);
    }
    for (std::size_t size = 0; size < good.size(); ++size) {
        SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
        Write("bad.kcat", ByteString(good.begin(), good.begin() + static_cast<long>(size)));
        ExpectKestrelRefuses(path, size < 8 ? notBundle : size < 104 ? cut : altered);
    }
    const ByteString signature(good.end() - 64, good.end());
    for (const ByteString& tail : {ByteString{0x00}, ByteString(64, 0xFF), signature}) {
        SCOPED_TRACE("grown by " + std::to_string(tail.size()) + " bytes");
        ByteString grown = good;
        grown.insert(grown.end(), tail.begin(), tail.end());
        Write("bad.kcat", grown);
        ExpectKestrelRefuses(path, altered);
    }
}

// The other kinds of refusal, one row each, by kestrel; the older bundle loads with
// --allow-older and then updates the device from the bundle.
TEST_F(BundlePrograms, UntrustedMalformedOlderAndUnreadableAreRefused) {
    if (FirmwareCatalogueSequence == 0) {
        GTEST_SKIP() << "the compiled-in data set has sequence 0: no bundle can be older";
    }
    RawBundle outOfRange = testsupport::SmallBundle();
    outOfRange.slots[0].index = 21;
    RawBundle pastImage = testsupport::SmallBundle();
    pastImage.slots[0].image = ImageBuilder().Send(Packet(100)).End().Bytes();
    pastImage.slots[0].image.resize(60);
    RawBundle older = GoodBundle();
    older.sequence = FirmwareCatalogueSequence - 1;
    const std::string otherId = KeyIdOf(testsupport::OTHER_SEED);
    const Refusal rows[] = {
        {"signed with a key that is not trusted", GoodBundle().Signed(testsupport::OTHER_SEED), 41,
         "catalogue-untrusted", "is signed with key " + otherId + ", which is not a trusted key"},
        {"a slot number out of range", outOfRange.Signed(testsupport::TRUSTED_SEED), 43,
         "catalogue-malformed",
         "is malformed at byte 40: filled slot 1 of 1: slot number 21 is out of range 0 to 20"},
        {"a record running past its image", pastImage.Signed(testsupport::TRUSTED_SEED), 43,
         "catalogue-malformed",
         "is malformed at byte 71: slot 0: image offset 16: the record's payload of 100 bytes "
         "runs past the end of the image (42 bytes left)"},
        {"older than the compiled-in data set", older.Signed(testsupport::TRUSTED_SEED), 44,
         "catalogue-older",
         "holds data set sequence " + std::to_string(older.sequence) +
             ", older than the compiled-in data set's " +
             std::to_string(FirmwareCatalogueSequence) + " (--allow-older loads it anyway)"},
        {"a manifest given as a bundle", ByteString{'[', 's', 'l', 'o', 't', ' ', '0', ']', '\n'},
         40, "catalogue-unreadable", "is not a KESTREL firmware bundle"},
    };
    for (const Refusal& r : rows) {
        SCOPED_TRACE(r.what);
        ExpectKestrelRefuses(Write("bad.kcat", r.bytes), r);
    }
    SCOPED_TRACE("no such file, a folder");
    ExpectKestrelRefuses(
        Path("none.kcat"),
        {"", {}, 40, "catalogue-unreadable", "cannot be read: No such file or directory"});
    fs::create_directory(dir_ / "folder.kcat");
    ExpectKestrelRefuses(Path("folder.kcat"),
                         {"", {}, 40, "catalogue-unreadable", "cannot be read: it is a folder"});

    // A --trust file that is no key stops the program whatever the bundle.
    const std::string good = Write("good.kcat", GoodBundle().Signed(testsupport::TRUSTED_SEED));
    const ToolRun noKey = Kestrel({"--catalogue", good, "--trust", Path("none.pub"), "--simulate",
                                   "--virtual-time", "--once"});
    EXPECT_EQ(noKey.status, 45);
    EXPECT_EQ(noKey.err,
              "kestrel: " + Path("none.pub") + ": cannot be read: No such file or directory\n");
    EXPECT_EQ(noKey.out, "");

    SCOPED_TRACE("older, with --allow-older");
    const std::string olderPath = Write("older.kcat", older.Signed(testsupport::TRUSTED_SEED));
    const ToolRun allowed = Kestrel({"--catalogue", olderPath, "--trust", trusted_, "--allow-older",
                                     "--simulate", "--virtual-time", "--once", "--json"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    const std::vector<nlohmann::json> events = JsonLines(allowed.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["catalogue"]["sequence"], older.sequence);
    EXPECT_EQ(events.back()["reason"], "updated");
}

// A pseudo-terminal that stands for the adapter's port, watched for any open of it and any
// byte written to it.
class WatchedPort {
  public:
    WatchedPort() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        path_ = ptsname(master_);
        // Held open, so that the master reads the bytes a program would write; the watch
        // starts after this open.
        holder_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(watch_, path_.c_str(), IN_OPEN);
    }
    ~WatchedPort() {
        for (const int fd : {watch_, holder_, master_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    const std::string& Path() const { return path_; }
    bool Opened() const {
        alignas(inotify_event) char events[4096];
        return read(watch_, events, sizeof events) > 0;
    }
    std::size_t BytesWritten() const {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

  private:
    int master_ = -1;
    int holder_ = -1;
    int watch_ = -1;
    std::string path_;
};

// In every mode and command that takes --catalogue, an altered bundle ends the program
// before the port is so much as opened.
TEST_F(BundlePrograms, EveryModeRefusesBeforeThePortIsOpened) {
    ByteString bytes = GoodBundle().Signed(testsupport::TRUSTED_SEED);
    bytes[60] ^= 0x01;
    const std::string path = Write("altered.kcat", bytes);
    const std::string line =
        "kestrel: " + path + ": does not match its signature: the file is damaged or was altered\n";
    const std::vector<std::vector<std::string>> modes = {
        {"--once", "--timeout", "1"}, {"--identify", "--timeout", "1"}, {}, {"--continuous"}};
    for (const std::vector<std::string>& mode : modes) {
        WatchedPort port;
        std::vector<std::string> args = {"--catalogue", path,     "--trust",
                                         trusted_,      "--port", port.Path()};
        args.insert(args.end(), mode.begin(), mode.end());
        SCOPED_TRACE(Words(args));
        const ToolRun run = Kestrel(args);
        EXPECT_EQ(run.status, 42);
        EXPECT_EQ(run.err, line);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(port.Opened());
        EXPECT_EQ(port.BytesWritten(), 0u);
    }
    for (const char* command : {"--version", "--list-firmware"}) {
        SCOPED_TRACE(command);
        const ToolRun run = Kestrel({command, "--catalogue", path, "--trust", trusted_});
        EXPECT_EQ(run.status, 42);
        EXPECT_EQ(run.err, line);
        EXPECT_EQ(run.out, "");
    }
}

// A child process whose standard output is read line by line while it runs.
class Running {
  public:
    explicit Running(const std::vector<std::string>& argv) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            const int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 0);
            std::vector<char*> args;
            for (const std::string& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~Running() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // The next line, or false at the end or after timeoutMs.
    bool ReadLine(std::string* line, int timeoutMs) {
        for (;;) {
            if (const std::size_t nl = buffered_.find('\n'); nl != std::string::npos) {
                *line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return true;
            }
            pollfd pfd{out_, POLLIN, 0};
            char buf[4096];
            ssize_t n = 0;
            if (poll(&pfd, 1, timeoutMs) <= 0 || (n = read(out_, buf, sizeof buf)) <= 0) {
                return false;
            }
            buffered_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Stops it with SIGTERM; its exit status.
    int Stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffered_;
};

// kestrel-vdev plays the bundle's variants; kestrel, on the same bundle, updates its device
// through the pty in real time, and the device holds the bundle's image whole.
TEST_F(BundlePrograms, TheVirtualDevicePlaysTheBundlesVariants) {
    const std::string path = Write("good.kcat", GoodBundle().Signed(testsupport::TRUSTED_SEED));
    const std::string status = Path("status.txt");
    Running vdev({VDEV, "--catalogue", path, "--trust", trusted_, "--status", status});
    std::string pty;
    ASSERT_TRUE(vdev.ReadLine(&pty, 10'000)) << "kestrel-vdev printed no pty path";
    const ToolRun run = Kestrel(
        {"--catalogue", path, "--trust", trusted_, "--port", pty, "--once", "--timeout", "30"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(vdev.Stop(), 0);
    std::ifstream in(status);
    const std::string held(std::istreambuf_iterator<char>(in), {});
    EXPECT_THAT(held, HasSubstr("device 0 slot " + std::to_string(BUNDLE_SLOT) +
                                " complete yes updates 1 "));
    EXPECT_THAT(held, HasSubstr("foreign 0 codeS 319->320"));
}

// kestrel-vdev checks the bundle as the program does, before it opens a pty.
TEST_F(BundlePrograms, TheVirtualDeviceRefusesBadBundlesBeforeAPtyExists) {
    ByteString altered = GoodBundle().Signed(testsupport::TRUSTED_SEED);
    altered[70] ^= 0x04;
    RawBundle outOfRange = GoodBundle();
    outOfRange.slots[0].index = 21;
    RawBundle older = GoodBundle();
    older.sequence = FirmwareCatalogueSequence - 1;
    struct Row {
        std::string what;
        ByteString bytes;
        std::vector<std::string> extra;
        int code;
        std::string message; // after "kestrel-vdev: "
    };
    const std::string file = Path("bad.kcat") + ": ";
    std::vector<Row> rows = {
        {"altered", altered, {}, 42, file + "does not match its signature"},
        {"untrusted",
         GoodBundle().Signed(testsupport::OTHER_SEED),
         {},
         41,
         file + "is signed with key " + KeyIdOf(testsupport::OTHER_SEED)},
        {"malformed",
         outOfRange.Signed(testsupport::TRUSTED_SEED),
         {},
         43,
         file + "is malformed at byte 40: filled slot 1 of 1: slot number 21"},
        {"cut short",
         ByteString(altered.begin(), altered.begin() + 50),
         {},
         42,
         file + "is cut short: 50 bytes"},
        {"a --trust file that is no key",
         GoodBundle().Signed(testsupport::TRUSTED_SEED),
         {"--trust", Path("bad.kcat")},
         45,
         file + "is no KESTREL public key"},
    };
    if (FirmwareCatalogueSequence > 0) {
        rows.push_back({"older",
                        older.Signed(testsupport::TRUSTED_SEED),
                        {},
                        44,
                        file + "holds data set sequence " + std::to_string(older.sequence)});
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = Write("bad.kcat", r.bytes);
        std::vector<std::string> args = {"--catalogue", path,       "--trust",
                                         trusted_,      "--status", Path("status.txt")};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        const ToolRun run = testsupport::RunTool(VDEV, args, dir_, std::chrono::seconds(10));
        EXPECT_EQ(run.status, r.code) << run.err;
        EXPECT_THAT(run.err, StartsWith("kestrel-vdev: " + r.message));
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_EQ(run.out, "") << "a pty was opened";
        EXPECT_FALSE(fs::exists(Path("status.txt")));
    }
    // The older bundle is played with --allow-older.
    if (FirmwareCatalogueSequence > 0) {
        const std::string path = Write("older.kcat", older.Signed(testsupport::TRUSTED_SEED));
        Running vdev({VDEV, "--catalogue", path, "--trust", trusted_, "--allow-older"});
        std::string pty;
        EXPECT_TRUE(vdev.ReadLine(&pty, 10'000)) << "kestrel-vdev printed no pty path";
        EXPECT_EQ(vdev.Stop(), 0);
    }
}

} // namespace
