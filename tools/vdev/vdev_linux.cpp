// kestrel-vdev: plays the simulated devices of a scenario on a pseudo-terminal in real time,
// so the real program can update them through its tty driver. The same bench, wire and
// device model as the in-process simulator run on the real clock: bytes the program writes
// go onto the wire the moment they arrive, and the bytes the wire delivers (the echo, the
// device's replies) go back at their times, paced at 38400 baud by the wire itself.
//
// A station rehearsal runs one of these per slot and updates device after device on it:
// the bench serves as many devices as --devices asks, a device leaves when the program's
// unplug wait is heard (or, with --swap-on-close, when a one-device run closes the pty),
// and an operator's swap comes from SIGUSR1/SIGUSR2 or a line in the control file.
//
// With --catalogue the devices are of the variants of a signed bundle's data set, which is
// checked first, as the program checks it: a refused bundle ends the tool before a pty
// exists.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "bundle/load.h"
#include "sim/scenario.h"
#include "sim/wire.h"
#include "tools/common/bench_tool.h"

namespace {

// A pty carries no break. The program pulses one right after every open of the adapter, so
// an open of the tty stands for it: the device hears a break of this length then.
constexpr uint64_t OPEN_BREAK_US = 20'000;
// Longest sleep while nothing is due, so the bench's own schedule keeps moving.
constexpr uint64_t IDLE_TICK_US = 5'000;
// How often the status file is rewritten.
constexpr uint64_t STATUS_EVERY_US = 500'000;
// How often the control file is looked at for new lines.
constexpr uint64_t CONTROL_LOOK_EVERY_US = 50'000;
// Most devices --devices may ask for.
constexpr uint64_t MAX_DEVICES = 1'000'000;

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t unplugRequested = 0;
volatile sig_atomic_t nextRequested = 0;
void OnSignal(int sig) {
    if (sig == SIGUSR1) {
        unplugRequested = 1;
    } else if (sig == SIGUSR2) {
        nextRequested = 1;
    } else {
        stopRequested = 1;
    }
}

enum VdevOption {
    DEVICES = FIRST_TOOL_OPTION,
    SWAP_ON_CLOSE,
    CONTROL,
    SETTINGS_BREAK,
    CATALOGUE,
    TRUST,
    ALLOW_OLDER
};

const cli::Option OWN_OPTIONS[] = {
    {DEVICES, "--devices", cli::Value::Required, "N",
     "serve N devices: the scenario's own, then the same again as\n"
     "new devices (default: the scenario's own, once)"},
    {SWAP_ON_CLOSE, "--swap-on-close", cli::Value::None, nullptr,
     "when the program closes the pty after the device has answered\n"
     "it (a --once run has ended), take the device out; the next one\n"
     "goes in after the program's next open"},
    {CONTROL, "--control", cli::Value::Required, "FILE",
     "take commands from lines appended to FILE: unplug, next"},
    {SETTINGS_BREAK, "--settings-break", cli::Value::None, nullptr,
     "a change of the line settings on the pty stands for the break\n"
     "(for QEMU's usb-serial, which passes the guest's settings on to\n"
     "its character device but not the break)"},
    {CATALOGUE, "--catalogue", cli::Value::Required, "FILE.kcat",
     "play devices of the variants of this signed catalogue bundle\n"
     "instead of the compiled-in catalogue's (checked as kestrel\n"
     "checks it)"},
    {TRUST, "--trust", cli::Value::Required, "KEY.pub",
     "with --catalogue: trust this public key too (repeatable)"},
    {ALLOW_OLDER, "--allow-older", cli::Value::None, nullptr,
     "with --catalogue: take a bundle older than the compiled-in\n"
     "catalogue"},
};

const char ABOUT[] =
    "Usage: kestrel-vdev [--scenario NAME] [--seed N] [--status FILE] [--devices N]\n"
    "                    [--swap-on-close] [--control FILE] [--settings-break]\n"
    "                    [--catalogue FILE.kcat [--trust KEY.pub]... [--allow-older]]\n"
    "       kestrel-vdev --list\n"
    "\n"
    "Opens a pseudo-terminal, prints its path and plays the scenario's devices on it in\n"
    "real time until SIGINT or SIGTERM; then prints what each device holds. Point the\n"
    "program at it: kestrel --port PATH. A device leaves once the program's wait for its\n"
    "unplugging is heard, and the next one comes after the program's next open. By hand,\n"
    "SIGUSR1 (or the command unplug) takes the device out and leaves the socket empty;\n"
    "SIGUSR2 (or next) puts the next device in, taking out the one there first.\n";

const char EXIT_STATUS[] =
    "\n"
    "Exit status: 0 after a stop signal, 1 no pseudo-terminal, 2 wrong command line,\n"
    "40 to 45 the --catalogue bundle refused (the codes of kestrel --help).\n";

std::string CheckOwnOption(const cli::Given& given) {
    uint64_t devices = 0;
    switch (given.option->id) {
    case DEVICES:
        return cli::WholeNumber(given, 1, MAX_DEVICES, &devices);
    case CONTROL:
        return StatusPathProblem("--control", given.value);
    default:
        return "";
    }
}

// The control file: commands appended as lines, read from where the tool last stopped (or
// from the start of a file that was replaced or cut short).
class ControlFile {
  public:
    explicit ControlFile(std::string path) : path_(std::move(path)) {}

    // Makes the file when it is missing; lines already in it are not commands. False when
    // it cannot be made.
    bool Open() {
        if (path_.empty()) {
            return true;
        }
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            return false;
        }
        close(fd);
        struct stat st {};
        if (stat(path_.c_str(), &st) == 0) {
            inode_ = st.st_ino;
            offset_ = st.st_size;
        }
        return true;
    }

    // The commands appended since the last look, blanks around them taken off.
    std::vector<std::string> NewCommands() {
        std::vector<std::string> commands;
        struct stat st {};
        if (path_.empty() || stat(path_.c_str(), &st) != 0) {
            return commands;
        }
        if (st.st_ino != inode_ || st.st_size < offset_) {
            inode_ = st.st_ino;
            offset_ = 0;
        }
        if (st.st_size == offset_) {
            return commands;
        }
        std::ifstream in(path_);
        in.seekg(offset_);
        std::string line;
        while (std::getline(in, line) && !in.eof()) { // a line without its end is read later
            offset_ += static_cast<off_t>(line.size() + 1);
            const std::size_t first = line.find_first_not_of(" \t\r");
            if (first != std::string::npos) {
                commands.push_back(line.substr(first, line.find_last_not_of(" \t\r") + 1 - first));
            }
        }
        return commands;
    }

  private:
    std::string path_;
    ino_t inode_ = 0;
    off_t offset_ = 0;
};

// What an operator does at the socket, by signal or control line, said on standard output.
void Unplug(sim::Bench& bench, uint64_t nowUs) {
    const int out = bench.Unplug(nowUs);
    if (out >= 0) {
        std::printf("unplugged device %d\n", out);
    } else {
        std::printf("unplugged: no device was plugged in\n");
    }
    std::fflush(stdout);
}

void PlugNext(sim::Bench& bench, uint64_t nowUs) {
    const int in = bench.PlugNext(nowUs);
    if (in >= 0) {
        std::printf("plugged device %d\n", in);
    } else {
        std::printf("plugged: no device left to put in (--devices serves more)\n");
    }
    std::fflush(stdout);
}

// The data set of --catalogue, loaded and checked as kestrel loads it, before the bench is
// built or the pty opened. Returns -1 to go on (with the bundle's catalogue in *options
// and the bundle kept in *loaded), or the exit status of a refusal, told on stderr.
int LoadCatalogue(const BenchToolOptions& parsed, sim::BenchOptions* options,
                  std::unique_ptr<const bundle::LoadedBundle>* loaded) {
    if (parsed.values.count(CATALOGUE) == 0) {
        return -1;
    }
    bundle::BundleLoadRequest request;
    request.path = parsed.values.at(CATALOGUE);
    if (parsed.every.count(TRUST) > 0) {
        request.trustFiles = parsed.every.at(TRUST);
    }
    request.allowOlder = parsed.flags.count(ALLOW_OLDER) > 0;
    bundle::BundleLoad load = bundle::LoadBundle(request);
    for (const std::string& warning : load.warnings) {
        std::fprintf(stderr, "kestrel-vdev: warning: %s\n", warning.c_str());
    }
    if (!load.Loaded()) {
        std::fprintf(stderr, "kestrel-vdev: %s\n", load.message.c_str());
        return load.exitCode;
    }
    *loaded = std::move(load.bundle);
    options->catalogue = &(*loaded)->GetCatalogue();
    return -1;
}

void WriteAll(int fd, const uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t k = write(fd, bytes, n);
        if (k > 0) {
            bytes += k;
            n -= static_cast<std::size_t>(k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else {
            return; // the program's input queue is full: the bytes are lost, as on a line
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    BenchToolOptions parsed;
    const BenchToolSyntax syntax{"kestrel-vdev", ABOUT, EXIT_STATUS, OWN_OPTIONS, CheckOwnOption};
    if (const int status = ParseBenchToolOptions(argc, argv, syntax, &parsed); status >= 0) {
        return status;
    }
    const std::string& scenario = parsed.scenario;
    const std::string& statusPath = parsed.statusPath;
    const bool settingsBreak = parsed.flags.count(SETTINGS_BREAK) > 0;
    const bool swapOnClose = parsed.flags.count(SWAP_ON_CLOSE) > 0;
    if (swapOnClose && settingsBreak) {
        // Behind QEMU the program's opens and closes are the guest's, never seen here.
        return cli::UsageError(syntax.program, "--swap-on-close sees the program's closes of "
                                               "the pty, which --settings-break hides: give "
                                               "one of them");
    }
    if (parsed.values.count(CATALOGUE) == 0 &&
        (parsed.values.count(TRUST) > 0 || parsed.flags.count(ALLOW_OLDER) > 0)) {
        return cli::UsageError(
            syntax.program,
            std::string(parsed.values.count(TRUST) > 0 ? "--trust" : "--allow-older") +
                " is about a --catalogue bundle: add --catalogue");
    }
    sim::BenchOptions options;
    std::unique_ptr<const bundle::LoadedBundle> loaded;
    if (const int refused = LoadCatalogue(parsed, &options, &loaded); refused >= 0) {
        return refused;
    }
    options.trigger = sim::UnplugTrigger::DeviceSide;
    options.seed = parsed.seed;
    options.hostBreaksUnseen = !settingsBreak;
    options.swapOnClose = swapOnClose;
    if (parsed.values.count(DEVICES) > 0) {
        options.devices = static_cast<uint32_t>(std::stoul(parsed.values[DEVICES]));
    }
    ControlFile control(parsed.values.count(CONTROL) > 0 ? parsed.values[CONTROL] : "");
    if (!control.Open()) {
        std::fprintf(stderr, "kestrel-vdev: --control: %s\n", std::strerror(errno));
        return 2;
    }

    const sim::TimeSource* time = sim::RealTime();
    std::unique_ptr<sim::Bench> bench = sim::Bench::Create(scenario, time, options);
    sim::Wire& wire = bench->GetWire();

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("kestrel-vdev: pseudo-terminal");
        return 1;
    }
    const std::string slave = ptsname(master);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Holding the slave open keeps the pty alive while the program closes and reopens it
    // between devices; raw mode keeps the line discipline from touching the bytes before the
    // program sets its own.
    const int holder = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (holder < 0 || tcgetattr(holder, &tio) != 0) {
        std::perror("kestrel-vdev: slave");
        return 1;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    if (settingsBreak) {
        // QEMU sets the pty up itself and turns output processing on: with no output flag
        // left that changes a byte, none is changed. EXTPROC with packet mode on the master
        // reports every change of the settings (TIOCPKT_IOCTL), which QEMU makes each time
        // the guest's ftdi_sio sends SET_DATA: at every open and for the break's start and
        // end. Each such report stands for the break.
        tio.c_oflag = 0;
        tio.c_lflag |= EXTPROC;
    }
    tcsetattr(holder, TCSANOW, &tio);
    const int packetMode = 1;
    if (settingsBreak && ioctl(master, TIOCPKT, &packetMode) != 0) {
        std::perror("kestrel-vdev: packet mode");
        return 1;
    }
    // The program's opens stand for its break; its closes, with --swap-on-close, for the
    // end of a one-device run. The tool's own hold on the slave came before the watch.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 ||
        inotify_add_watch(watch, slave.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        std::perror("kestrel-vdev: inotify");
        return 1;
    }

    const int handled[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2};
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : handled) {
        sigaddset(&blocked, sig);
    }
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    for (int sig : handled) {
        sigaction(sig, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "kestrel-vdev: scenario %s on %s\n", scenario.c_str(), slave.c_str());

    uint64_t breakOffUs = sim::NEVER_US;
    uint64_t nextStatusUs = 0;
    uint64_t nextControlUs = 0;
    bool statusFailed = false;
    uint8_t buf[4096];
    while (stopRequested == 0) {
        uint64_t now = time->nowUs();
        if (unplugRequested != 0) {
            unplugRequested = 0;
            Unplug(*bench, now);
        }
        if (nextRequested != 0) {
            nextRequested = 0;
            PlugNext(*bench, now);
        }
        if (now >= nextControlUs) {
            for (const std::string& command : control.NewCommands()) {
                if (command == "unplug") {
                    Unplug(*bench, now);
                } else if (command == "next") {
                    PlugNext(*bench, now);
                } else {
                    std::fprintf(stderr,
                                 "kestrel-vdev: control: unknown command '%s' (unplug, next)\n",
                                 command.c_str());
                }
            }
            nextControlUs = now + CONTROL_LOOK_EVERY_US;
        }
        if (breakOffUs != sim::NEVER_US && now >= breakOffUs) {
            wire.HostBreak(false);
            breakOffUs = sim::NEVER_US;
        }
        wire.AdvanceTo(now);
        while (std::size_t queued = wire.HostQueued()) {
            const std::size_t n = wire.HostRead(buf, std::min(queued, sizeof buf));
            if (n == 0) {
                break;
            }
            WriteAll(master, buf, n);
        }
        if (now >= nextStatusUs) {
            const bool written = WriteStatus(statusPath, Holdings(*bench));
            if (!written && !statusFailed) {
                std::fprintf(stderr, "kestrel-vdev: cannot write the status file %s\n",
                             statusPath.c_str());
            }
            statusFailed = !written;
            nextStatusUs = now + STATUS_EVERY_US;
        }

        const uint64_t due =
            std::min({wire.NextHostArrivalUs(), now + IDLE_TICK_US, breakOffUs, nextControlUs});
        const uint64_t waitUs = due > now ? due - now : 0;
        timespec timeout{static_cast<time_t>(waitUs / 1'000'000u),
                         static_cast<long>(waitUs % 1'000'000u) * 1000L};
        pollfd fds[2] = {{master, POLLIN, 0}, {watch, POLLIN, 0}};
        if (ppoll(fds, 2, &timeout, &waitMask) < 0) {
            continue; // a signal, or EINTR
        }
        if ((fds[1].revents & POLLIN) != 0) {
            alignas(inotify_event) char events[4096];
            ssize_t n = 0;
            while ((n = read(watch, events, sizeof events)) > 0) {
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) {
                        bench->HostClosed(time->nowUs());
                    }
                    if ((event->mask & IN_OPEN) == 0) {
                        continue;
                    }
                    // A freshly opened adapter has an empty receive queue (with QEMU in
                    // front, QEMU is the reader and ftdi_sio empties its buffer at every open).
                    if (!settingsBreak) {
                        tcflush(holder, TCIFLUSH);
                    }
                    if (breakOffUs == sim::NEVER_US) {
                        wire.HostBreak(true);
                        breakOffUs = time->nowUs() + OPEN_BREAK_US;
                    }
                }
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0 && !settingsBreak) {
                wire.HostWrite(buf, static_cast<std::size_t>(n));
            } else if (n > 1 && buf[0] == TIOCPKT_DATA) {
                wire.HostWrite(buf + 1, static_cast<std::size_t>(n - 1));
            } else if (n == 1 && (buf[0] & TIOCPKT_IOCTL) != 0 && breakOffUs == sim::NEVER_US) {
                wire.HostBreak(true);
                breakOffUs = time->nowUs() + OPEN_BREAK_US;
            }
        }
    }

    const std::string held = Holdings(*bench);
    WriteStatus(statusPath, held);
    std::fputs(held.c_str(), stdout);
    std::fflush(stdout);
    close(watch);
    close(holder);
    close(master);
    return 0;
}
