// kestrel-ft232r: a virtual FT232R on the kernel's USB/IP host controller (vhci-hcd), with
// the simulated device of a scenario behind it. The tool makes an AF_UNIX stream socket
// pair, hands one end to vhci_hcd.0's `attach` file as a full-speed device, and serves the
// kernel's USB/IP commands on the other: ftdi_sio binds to it as to a real adapter, and
// the program under test finds it by its product string "FT232R USB UART". Nothing leaves
// the machine. Needs root and the vhci-hcd module (docs/linux.md).
//
// SIGUSR1 unplugs it (the detach file), SIGUSR2 plugs it back in as a new USB device;
// SIGINT or SIGTERM unplug it and end the tool, which then prints what each device holds.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "sim/scenario.h"
#include "sim/wire.h"
#include "tools/common/bench_tool.h"
#include "tools/ft232r/ft232r_chip.h"
#include "tools/ft232r/usb_device.h"
#include "tools/ft232r/usbip.h"

namespace {

// Longest sleep while nothing is due, so the bench's own schedule keeps moving.
constexpr uint64_t IDLE_TICK_US = 20'000;
constexpr uint64_t STATUS_EVERY_US = 500'000;
constexpr uint64_t TTY_LOOK_EVERY_US = 50'000;
constexpr uint32_t FIRST_DEVID = 0x00020001; // bus 2, device 1: any value the tool owns
constexpr int CHIP_SCHED_PRIORITY = 20;

// The chip's clock: the monotonic clock less the time this process was held up. The chip
// and the device are hardware that never falls behind; when the process standing for them
// wakes far later than it asked (the machine, or a virtual machine, stalled), the world it
// models waits for it instead of losing bytes that the hardware would have handed over.
// The program under test still sees the stall as lost time, as it would on real hardware.
constexpr uint64_t STALL_US = 10'000;
const auto epoch = std::chrono::steady_clock::now();
uint64_t heldUpUs = 0;
uint64_t stalls = 0;

uint64_t RawUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - epoch)
                                     .count());
}
uint64_t ChipNowUs() {
    return RawUs() - heldUpUs;
}
void ChipWaitUntilUs(uint64_t us) {
    while (ChipNowUs() < us) {
        const uint64_t left = us - ChipNowUs();
        timespec t{static_cast<time_t>(left / 1'000'000u),
                   static_cast<long>(left % 1'000'000u) * 1000L};
        nanosleep(&t, nullptr);
    }
}
const sim::TimeSource chipTime{ChipNowUs, ChipWaitUntilUs};

// Called right after a wait that was to end at chip time dueUs, before anything reads the
// clock: a wake much later than asked is counted as a stall and taken off the chip's time.
void AccountWake(uint64_t dueUs) {
    const uint64_t now = ChipNowUs();
    if (dueUs != sim::NEVER_US && now > dueUs + STALL_US) {
        heldUpUs += now - dueUs - STALL_US / 10;
        ++stalls;
    }
}

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t unplugRequested = 0;
volatile sig_atomic_t plugRequested = 0;

void OnSignal(int sig) {
    if (sig == SIGUSR1) {
        unplugRequested = 1;
    } else if (sig == SIGUSR2) {
        plugRequested = 1;
    } else {
        stopRequested = 1;
    }
}

enum Ft232rOption { SERIAL = FIRST_TOOL_OPTION, VHCI };

// The longest USB serial number the tool offers (the real chip's EEPROM holds more).
constexpr std::size_t MAX_SERIAL_CHARS = 32;

const cli::Option OWN_OPTIONS[] = {
    {SERIAL, "--serial", cli::Value::Required, "TEXT",
     "USB serial number, 1 to 32 characters (default KESTREL1)"},
    {VHCI, "--vhci", cli::Value::Required, "DIR",
     "the host controller (default /sys/devices/platform/vhci_hcd.0)"},
};

const char ABOUT[] =
    "Usage: kestrel-ft232r [--scenario NAME] [--seed N] [--serial TEXT] [--status FILE]\n"
    "                      [--vhci DIR]\n"
    "       kestrel-ft232r --list\n"
    "\n"
    "Attaches a virtual FT232R USB UART to the kernel through USB/IP (vhci-hcd; as\n"
    "root, after modprobe vhci-hcd) with the scenario's simulated device behind it,\n"
    "prints the tty the kernel gives it (/dev/ttyUSBn) and serves it until SIGINT or\n"
    "SIGTERM, then prints what each device holds. SIGUSR1 unplugs the adapter,\n"
    "SIGUSR2 plugs it in again (as a new USB device, so a new ttyUSB may come).\n";

const char EXIT_STATUS[] =
    "\n"
    "Exit status: 0 after a stop signal, 1 no attachment, 2 wrong command line.\n";

std::string CheckOwnOption(const cli::Given& given) {
    if (given.option->id == SERIAL && given.value.size() > MAX_SERIAL_CHARS) {
        return "--serial takes 1 to 32 characters";
    }
    return "";
}

bool ReadText(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::getline(in, *text);
    return true;
}

int WriteText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const ssize_t n = write(fd, text.data(), text.size());
    const int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

// The virtual adapter on the vhci host controller: attach, detach, and the tty it gets.
class Attachment {
  public:
    Attachment(std::string vhci, std::string serial)
        : vhci_(std::move(vhci)), serial_(std::move(serial)) {}

    int Fd() const { return fd_; }
    int Port() const { return port_; }
    bool Attached() const { return fd_ >= 0; }
    const std::string& Tty() const { return tty_; }

    // Plugs the adapter in: a fresh socket pair, a free high-speed-hub port, a new
    // device id. Returns false with the reason on stderr.
    bool Attach() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            std::perror("kestrel-ft232r: socketpair");
            return false;
        }
        int lastErr = 0;
        for (int port : FreePorts()) {
            const std::string line = std::to_string(port) + " " + std::to_string(pair[1]) + " " +
                                     std::to_string(devid_) + " " +
                                     std::to_string(usbip::SPEED_FULL);
            lastErr = WriteText(vhci_ + "/attach", line);
            if (lastErr == 0) {
                close(pair[1]); // the kernel holds its own reference now
                fd_ = pair[0];
                fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
                port_ = port;
                ++devid_;
                tty_.clear();
                return true;
            }
        }
        close(pair[0]);
        close(pair[1]);
        std::fprintf(stderr, "kestrel-ft232r: cannot attach to %s/attach: %s\n", vhci_.c_str(),
                     lastErr != 0 ? std::strerror(lastErr) : "no free port");
        return false;
    }

    // Unplugs it: the detach file, which also shuts the kernel's end of the socket.
    void Detach() {
        if (fd_ < 0) {
            return;
        }
        WriteText(vhci_ + "/detach", std::to_string(port_));
        Closed();
    }

    // The kernel let go of the socket (detached from elsewhere, or an error).
    void Closed() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
        tty_.clear();
    }

    // Looks for the tty that ftdi_sio made for this adapter: a ttyUSB whose USB device
    // carries this serial number. True once found.
    bool FindTty() {
        DIR* dir = opendir("/sys/class/tty");
        if (dir == nullptr) {
            return false;
        }
        std::string found;
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind("ttyUSB", 0) != 0) {
                continue;
            }
            // ttyUSBn/device is the usb-serial port; its parent the interface, then the
            // USB device with the strings.
            const std::string usb = "/sys/class/tty/" + name + "/device/../..";
            std::string serial;
            std::string product;
            if (ReadText(usb + "/serial", &serial) && serial == serial_ &&
                ReadText(usb + "/product", &product) && product == ft232r::PRODUCT) {
                found = name;
            }
        }
        closedir(dir);
        if (found.empty()) {
            return false;
        }
        tty_ = "/dev/" + found;
        return true;
    }

  private:
    // Free ports of the high-speed hub (a full-speed device goes there), from the
    // controller's status file: "hs  0000 004 ..." with status 4 (VDEV_ST_NULL) is free.
    std::vector<int> FreePorts() const {
        std::vector<int> ports;
        std::ifstream in(vhci_ + "/status");
        std::string hub;
        std::string line;
        std::getline(in, line); // heading
        while (std::getline(in, line)) {
            char kind[8] = "";
            int port = -1;
            int status = -1;
            if (std::sscanf(line.c_str(), "%7s %d %d", kind, &port, &status) == 3 &&
                std::strcmp(kind, "hs") == 0 && status == 4) {
                ports.push_back(port);
            }
        }
        return ports;
    }

    std::string vhci_;
    std::string serial_;
    int fd_ = -1;
    int port_ = -1;
    uint32_t devid_ = FIRST_DEVID;
    std::string tty_;
};

std::string ChipStatus(const ft232r::Chip& chip, const Attachment& a, const ft232r::UsbDevice& d) {
    const ft232r::ChipSettings& s = chip.Settings();
    const ft232r::ChipCounters& c = chip.Counters();
    char line[640];
    std::snprintf(
        line, sizeof line,
        "adapter serial %s attached %s port %d tty %s\n"
        "chip baud %u bits %u parity %u stop %u latency %u event 0x%02X %s "
        "flow %u dtr %u rts %u\n"
        "counters control %llu stalled %llu vendor-stalled %llu breaks %llu out %llu "
        "in %llu packets %llu overruns %llu lost %llu unlinks %llu in-gap-ms %llu "
        "stalls %llu held-up-ms %llu\n",
        chip.Serial().c_str(), a.Attached() ? "yes" : "no", a.Port(),
        a.Tty().empty() ? "-" : a.Tty().c_str(), s.baud, s.dataBits, s.parity, s.stopBits,
        s.latencyMs, s.eventChar, s.eventCharOn ? "on" : "off", s.flow, s.dtr ? 1u : 0u,
        s.rts ? 1u : 0u, static_cast<unsigned long long>(c.controlRequests),
        static_cast<unsigned long long>(c.stalledRequests),
        static_cast<unsigned long long>(c.stalledVendorRequests),
        static_cast<unsigned long long>(c.breaks), static_cast<unsigned long long>(c.bytesOut),
        static_cast<unsigned long long>(c.bytesIn), static_cast<unsigned long long>(c.inPackets),
        static_cast<unsigned long long>(c.overruns), static_cast<unsigned long long>(c.lostBytes),
        static_cast<unsigned long long>(d.Unlinks()),
        static_cast<unsigned long long>(d.LongestInGapUs() / 1000u),
        static_cast<unsigned long long>(stalls), static_cast<unsigned long long>(heldUpUs / 1000u));
    return line;
}

// Writes all of `bytes` to the socket, waiting for room; false if the kernel let go.
bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    BenchToolOptions parsed;
    const BenchToolSyntax syntax{"kestrel-ft232r", ABOUT, EXIT_STATUS, OWN_OPTIONS, CheckOwnOption};
    if (const int status = ParseBenchToolOptions(argc, argv, syntax, &parsed); status >= 0) {
        return status;
    }
    const std::string& scenario = parsed.scenario;
    const std::string& statusPath = parsed.statusPath;
    const std::string serial = parsed.values.count(SERIAL) > 0 ? parsed.values[SERIAL] : "KESTREL1";
    const std::string vhci =
        parsed.values.count(VHCI) > 0 ? parsed.values[VHCI] : "/sys/devices/platform/vhci_hcd.0";
    sim::BenchOptions options;
    options.trigger = sim::UnplugTrigger::DeviceSide;
    options.seed = parsed.seed;

    const sim::TimeSource* time = &chipTime;
    std::unique_ptr<sim::Bench> bench = sim::Bench::Create(scenario, time, options);
    if (!bench) {
        std::fprintf(stderr, "kestrel-ft232r: unknown scenario '%s' (--list shows them)\n",
                     scenario.c_str());
        return 2;
    }
    ft232r::Chip chip(&bench->GetWire(), time, serial);
    ft232r::UsbDevice device(&chip, time);
    Attachment attachment(vhci, serial);

    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaddset(&handled, sig);
    }
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &handled, &waitMask);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaction(sig, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);

    // The chip is hardware: it hands the line's bytes over on time whatever the host's
    // programs do. In the process that stands for it that takes the real-time class (it
    // mostly sleeps); without the privilege it runs as it is.
    const sched_param realtime{CHIP_SCHED_PRIORITY};
    const bool isRealtime = sched_setscheduler(0, SCHED_FIFO, &realtime) == 0;

    if (!attachment.Attach()) {
        return 1;
    }
    std::fprintf(stderr, "kestrel-ft232r: scenario %s, serial %s, vhci port %d%s\n",
                 scenario.c_str(), serial.c_str(), attachment.Port(),
                 isRealtime ? "" : " (not in the real-time class: bytes may be lost under load)");

    usbip::Reader reader;
    std::vector<uint8_t> replies;
    uint64_t nextStatusUs = 0;
    uint64_t nextTtyLookUs = 0;
    bool ttyAnnounced = false;
    uint8_t buf[65536];
    int exitCode = 0;
    while (stopRequested == 0) {
        if (unplugRequested != 0) {
            unplugRequested = 0;
            attachment.Detach();
            device.Drop();
            std::printf("unplugged\n");
            std::fflush(stdout);
        }
        if (plugRequested != 0) {
            plugRequested = 0;
            if (!attachment.Attached()) {
                reader = usbip::Reader{};
                chip.PowerUp();
                if (!attachment.Attach()) {
                    exitCode = 1;
                    break;
                }
                ttyAnnounced = false;
                nextTtyLookUs = 0;
            }
        }
        uint64_t now = time->nowUs();
        if (attachment.Attached()) {
            replies.clear();
            device.Service(&replies);
            if (!replies.empty() && !SendAll(attachment.Fd(), replies)) {
                attachment.Closed();
                device.Drop();
            }
            if (!ttyAnnounced && now >= nextTtyLookUs) {
                nextTtyLookUs = now + TTY_LOOK_EVERY_US;
                if (attachment.FindTty()) {
                    ttyAnnounced = true;
                    std::printf("%s\n", attachment.Tty().c_str());
                    std::fflush(stdout);
                }
            }
        }
        if (now >= nextStatusUs) {
            WriteStatus(statusPath, ChipStatus(chip, attachment, device) + Holdings(*bench));
            nextStatusUs = now + STATUS_EVERY_US;
        }

        uint64_t due = std::min(device.NextServiceUs(), now + IDLE_TICK_US);
        if (attachment.Attached() && !ttyAnnounced) {
            due = std::min(due, nextTtyLookUs);
        }
        now = time->nowUs();
        const uint64_t waitUs = due > now ? due - now : 0;
        timespec timeout{static_cast<time_t>(waitUs / 1'000'000u),
                         static_cast<long>(waitUs % 1'000'000u) * 1000L};
        pollfd pfd{attachment.Fd(), POLLIN, 0};
        const int ready = ppoll(&pfd, attachment.Attached() ? 1 : 0, &timeout, &waitMask);
        AccountWake(std::max(due, now)); // never back behind what the model has seen
        if (ready <= 0 || !attachment.Attached() || (pfd.revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        const ssize_t n = recv(attachment.Fd(), buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            // The kernel shut its end: detached from outside, or it gave up on the device.
            attachment.Closed();
            device.Drop();
            std::printf("unplugged\n");
            std::fflush(stdout);
            continue;
        }
        if (n < 0) {
            continue;
        }
        reader.Feed(buf, static_cast<std::size_t>(n));
        replies.clear();
        usbip::Command command;
        while (reader.Next(&command)) {
            device.Handle(command, &replies);
        }
        if (reader.Broken()) {
            std::fprintf(stderr, "kestrel-ft232r: the kernel sent a message the tool cannot "
                                 "read; unplugging\n");
            attachment.Detach();
            device.Drop();
            continue;
        }
        if (!replies.empty() && !SendAll(attachment.Fd(), replies)) {
            attachment.Closed();
            device.Drop();
        }
    }

    attachment.Detach();
    const std::string held = ChipStatus(chip, attachment, device) + Holdings(*bench);
    WriteStatus(statusPath, held);
    std::fputs(held.c_str(), stdout);
    std::fflush(stdout);
    return exitCode;
}
