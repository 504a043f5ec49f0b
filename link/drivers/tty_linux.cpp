// The Linux adapter driver on the kernel's serial ttys (ftdi_sio for the FT232R): the port
// itself. It keeps the promises the link layer relies on: reads that never block, a
// receive-queue count, break control, and writes that return only once the adapter would
// have no more than its 256-byte buffer left to send; a write longer than that buffer
// returns once the line could have carried all of it, so that the echo deadline of every
// exchange is left for the path between the line and the program. Which tty to open, and the
// adapter's attribute files, come from the sysfs discovery (tty_sysfs_linux.cpp).
#include "link/drivers/tty_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "link/adapter.h"
#include "platform/clock.h"

namespace {

// Major numbers of Unix98 pseudo-terminal slaves: such a tty has no adapter behind it, so
// nothing holds received bytes back and there is no latency timer to set.
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;

// How long FT_Write waits, beyond the line time of its bytes, for the output queue to
// drain before it gives up with an error (a stuck or vanished adapter).
constexpr uint32_t WRITE_DRAIN_SLACK_MS = 2000;
constexpr uint32_t WRITE_POLL_MS = 1;

struct TtyPort {
    int fd;
    bool isPty;
    bool latencyMet;      // the latency step took effect (or needs none)
    uint32_t bitsPerChar; // start + data + parity + stop, for the write pacing
    uint32_t baud;        // the line rate, for the write pacing
    speed_t speed;        // the termios speed matching baud
    TtyPortInfo info;     // node, sysfs directory ("" for none) and USB identity
};

TtyPort port{-1, false, false, 10, 38400, B38400, {}};

char fixedPort[TTY_PATH_BYTES] = "";
bool fixedPortSeen = false; // the fixed port was there at some time in this run
TtyOpenStatus lastOpen{TTY_OPEN_OK, 0, "", false};

void StderrSink(const TtyNotice& notice) {
    std::fprintf(stderr, "%s: %s\n", notice.path, std::strerror(notice.error));
}
void (*noticeSink)(const TtyNotice&) = StderrSink;

bool noticeGiven[2] = {};

void GiveNotice(TtyNoticeKind kind, const char* path, int error) {
    if (noticeGiven[kind]) {
        return;
    }
    noticeGiven[kind] = true;
    noticeSink(TtyNotice{kind, path, error});
}

// Records what an open came to. A fixed port that was reached at all (opened, or refused
// for another reason than its absence) has been seen.
void NoteOpen(TtyOpenProblem problem, int error, const char* node) {
    lastOpen.problem = problem;
    lastOpen.error = error;
    TtyCopy(lastOpen.node, sizeof lastOpen.node, node);
    lastOpen.seenBefore = fixedPortSeen;
    if (fixedPort[0] != '\0' && problem != TTY_NO_SUCH_PORT) {
        fixedPortSeen = true;
    }
}

// Records why an open failed, and gives FT_OpenEx's status for it.
FT_STATUS OpenFailed(TtyOpenProblem problem, int error, const char* node) {
    NoteOpen(problem, error, node);
    return problem == TTY_NO_ADAPTER || problem == TTY_NO_SUCH_PORT ? FT_DEVICE_NOT_FOUND
                                                                    : FT_DEVICE_NOT_OPENED;
}

// The termios speed for a baud rate, or B0 when the tty layer has no such rate.
speed_t SpeedFor(uint32_t baud) {
    struct Rate {
        uint32_t baud;
        speed_t speed;
    };
    static const Rate RATES[] = {
        {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},   {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600}, {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const Rate& rate : RATES) {
        if (rate.baud == baud) {
            return rate.speed;
        }
    }
    return B0;
}

// The echo timing trace, for finding where an exchange's echo window goes: with
// KESTREL_TTY_TIMING=FILE in the environment, every write of more than the adapter's
// buffer appends one line to FILE once as many bytes have been read after it as it wrote
// (its echo, on a line that echoes). Times are microseconds from the write's start:
//   len       bytes written
//   line      line time of all of them: when the last echo byte is due at the earliest
//   queued    when write() had taken the last byte (the pty or kernel accepted them all)
//   ret       when the write returned to the exchange, whose 100 ms echo window starts then
//   absent    the last status query that still found fewer bytes than written
//   present   the first status query that found them all: the last byte arrived between
//   read      the read that took the last byte
//   margin    how much of the 100 ms window was left: 100000 - (read - ret)
//   gap       the longest time between two of the driver's calls after the write (a
//             1 ms poll sleep that overslept, or the program kept off the processor)
//   polls     status queries after the write
// Off unless asked for; it costs a clock reading per call when on.
struct EchoTrace {
    std::FILE* out = nullptr;
    bool active = false;
    uint32_t length = 0;
    uint32_t read = 0;
    uint32_t polls = 0;
    uint64_t startUs = 0;
    uint64_t lineUs = 0;
    uint64_t queuedUs = 0;
    uint64_t returnUs = 0;
    uint64_t absentUs = 0;
    uint64_t presentUs = 0;
    uint64_t lastCallUs = 0;
    uint64_t maxGapUs = 0;
};
EchoTrace echoTrace;
bool echoTraceChecked = false;

uint64_t MonotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

bool EchoTraceOn() {
    if (!echoTraceChecked) {
        echoTraceChecked = true;
        const char* path = std::getenv("KESTREL_TTY_TIMING");
        if (path != nullptr && path[0] != '\0') {
            echoTrace.out = std::fopen(path, "ae");
        }
    }
    return echoTrace.out != nullptr;
}

// Notes a driver call after a traced write: the longest gap between calls.
void EchoTraceCall(uint64_t now) {
    if (now - echoTrace.lastCallUs > echoTrace.maxGapUs) {
        echoTrace.maxGapUs = now - echoTrace.lastCallUs;
    }
    echoTrace.lastCallUs = now;
}

// Arms the trace for the write that started at echoTrace.startUs and returns now.
void EchoTraceStart(uint32_t length, uint64_t lineUs, uint64_t queuedUs) {
    const uint64_t now = MonotonicUs();
    echoTrace.active = true;
    echoTrace.length = length;
    echoTrace.read = 0;
    echoTrace.polls = 0;
    echoTrace.lineUs = lineUs;
    echoTrace.queuedUs = queuedUs;
    echoTrace.returnUs = now;
    echoTrace.absentUs = 0;
    echoTrace.presentUs = 0;
    echoTrace.lastCallUs = now;
    echoTrace.maxGapUs = 0;
}

void EchoTraceStatus(uint32_t rxQueued) {
    if (!echoTrace.active) {
        return;
    }
    const uint64_t now = MonotonicUs();
    EchoTraceCall(now);
    echoTrace.polls += 1;
    if (echoTrace.read + rxQueued < echoTrace.length) {
        echoTrace.absentUs = now;
    } else if (echoTrace.presentUs == 0) {
        echoTrace.presentUs = now;
    }
}

void EchoTraceRead(uint32_t count) {
    if (!echoTrace.active) {
        return;
    }
    const uint64_t now = MonotonicUs();
    EchoTraceCall(now);
    echoTrace.read += count;
    if (echoTrace.read < echoTrace.length) {
        return;
    }
    echoTrace.active = false;
    const EchoTrace& t = echoTrace;
    const auto at = [&](uint64_t us) {
        return us == 0 ? -1 : static_cast<long long>(us - t.startUs);
    };
    std::fprintf(t.out,
                 "len %u line %lld queued %lld ret %lld absent %lld present %lld read %lld "
                 "margin %lld gap %lld polls %u\n",
                 t.length, static_cast<long long>(t.lineUs), at(t.queuedUs), at(t.returnUs),
                 at(t.absentUs), at(t.presentUs), at(now),
                 100'000LL - static_cast<long long>(now - t.returnUs),
                 static_cast<long long>(t.maxGapUs), t.polls);
    std::fflush(t.out);
}

bool Valid(FT_HANDLE handle) {
    return handle == &port && port.fd >= 0;
}

// Changes the line settings with `change`, keeping raw mode. FT_OK or FT_IO_ERROR.
template <typename Change> FT_STATUS UpdateTermios(Change change) {
    termios tio{};
    if (tcgetattr(port.fd, &tio) != 0) {
        return FT_IO_ERROR;
    }
    change(&tio);
    return tcsetattr(port.fd, TCSANOW, &tio) == 0 ? FT_OK : FT_IO_ERROR;
}

// Gives the port up: exclusive mode off first, since the mode outlives this descriptor
// while another one (the virtual device's, say) keeps the tty open; the lock goes with the
// descriptor.
void ClosePort() {
    ioctl(port.fd, TIOCNXCL);
    close(port.fd);
    port.fd = -1;
}

FT_STATUS FT_API TtyClose(FT_HANDLE handle) {
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    ClosePort();
    return FT_OK;
}

FT_STATUS FT_API TtyCreateDeviceInfoList(uint32_t* deviceCount) {
    uint32_t count = 1;
    if (fixedPort[0] == '\0') {
        char name[TTY_NAME_BYTES];
        count = FindTtysByProduct(ADAPTER_DESCRIPTION, name, 1, sizeof name);
    }
    if (deviceCount != nullptr) {
        *deviceCount = count;
    }
    return FT_OK;
}

// Opens and sets up the tty at `node`: raw, 38400 8N1, no flow control, reads that never
// block. The port is taken for this program alone, as serial tools do: an advisory lock
// that every careful program asks for, and the tty's exclusive mode, which refuses other
// opens outright (except to root). Fills the port; returns FT_OK or the failure, whose
// cause TtyLastOpen() then tells.
FT_STATUS OpenNode(const char* node) {
    const int fd = open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            GiveNotice(TTY_NOTICE_PORT_PERMISSION, node, err);
            return OpenFailed(TTY_NO_PERMISSION, err, node);
        }
        if (err == EBUSY) {
            return OpenFailed(TTY_PORT_BUSY, err, node);
        }
        if (err == ENOENT || err == ENXIO || err == ENODEV) {
            return OpenFailed(TTY_NO_SUCH_PORT, err, node);
        }
        return OpenFailed(TTY_OPEN_FAILED, err, node);
    }
    struct stat st {};
    termios tio{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || tcgetattr(fd, &tio) != 0) {
        const int err = errno;
        close(fd);
        return OpenFailed(TTY_NOT_A_TERMINAL, err, node);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        return OpenFailed(err == EWOULDBLOCK ? TTY_PORT_BUSY : TTY_OPEN_FAILED, err, node);
    }
    ioctl(fd, TIOCEXCL); // best effort: the lock above is what the program relies on
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        ioctl(fd, TIOCNXCL);
        close(fd);
        return OpenFailed(TTY_OPEN_FAILED, err, node);
    }
    port = TtyPort{fd, false, false, 10, 38400, B38400, {}};
    TtyCopy(port.info.node, sizeof port.info.node, node);
    const unsigned maj = major(st.st_rdev);
    port.isPty = maj >= PTY_SLAVE_MAJOR_FIRST && maj <= PTY_SLAVE_MAJOR_LAST;
    char portDir[TTY_PATH_BYTES];
    FindPortOfDevice(maj, minor(st.st_rdev), portDir, sizeof portDir);
    DescribePort(portDir, &port.info);
    if (port.info.product[0] == '\0') {
        TtyCopy(port.info.product, sizeof port.info.product, node);
    }
    NoteOpen(TTY_OPEN_OK, 0, node);
    return FT_OK;
}

FT_STATUS FT_API TtyOpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *handle = nullptr;
    if (flags != FT_OPEN_BY_DESCRIPTION || arg == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    if (port.fd >= 0) {
        return FT_DEVICE_NOT_OPENED;
    }
    char node[TTY_PATH_BYTES];
    if (fixedPort[0] != '\0') {
        TtyCopy(node, sizeof node, fixedPort);
    } else {
        char name[TTY_NAME_BYTES];
        if (FindTtysByProduct(static_cast<const char*>(arg), name, 1, sizeof name) == 0 ||
            !TtyFormat(node, sizeof node, "%s/%s", TtyDevRoot(), name)) {
            return OpenFailed(TTY_NO_ADAPTER, 0, "");
        }
    }
    const FT_STATUS status = OpenNode(node);
    if (status == FT_OK) {
        *handle = &port;
    }
    return status;
}

FT_STATUS FT_API TtySetFlowControl(FT_HANDLE handle, uint16_t flowControl, uint8_t, uint8_t) {
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    if (flowControl != FT_FLOW_NONE) {
        return FT_INVALID_PARAMETER;
    }
    return UpdateTermios([](termios* tio) {
        tio->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        tio->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    });
}

FT_STATUS FT_API TtySetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits,
                                           uint8_t parity) {
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    // D2XX values: 7 or 8 data bits; stop bits 0 (one) or 2 (two); parity 0 none, 1 odd,
    // 2 even.
    if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 2) {
        return FT_INVALID_PARAMETER;
    }
    const FT_STATUS status = UpdateTermios([&](termios* tio) {
        tio->c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
        tio->c_cflag |= wordLength == 8 ? CS8 : CS7;
        tio->c_cflag |= stopBits == 2 ? CSTOPB : 0;
        tio->c_cflag |= parity != 0 ? PARENB : 0;
        tio->c_cflag |= parity == 1 ? PARODD : 0;
    });
    if (status == FT_OK) {
        port.bitsPerChar = 1u + wordLength + (parity != 0 ? 1u : 0u) + (stopBits == 2 ? 2u : 1u);
    }
    return status;
}

FT_STATUS FT_API TtySetBaudRate(FT_HANDLE handle, uint32_t baudRate) {
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    const speed_t speed = SpeedFor(baudRate);
    if (speed == B0) {
        return FT_INVALID_PARAMETER;
    }
    const FT_STATUS status = UpdateTermios([&](termios* tio) {
        cfsetispeed(tio, speed);
        cfsetospeed(tio, speed);
    });
    if (status == FT_OK) {
        port.baud = baudRate;
        port.speed = speed;
    }
    return status;
}

// The latency step. ftdi_sio offers the timer as the sysfs attribute latency_timer: a
// value already no longer than asked for is kept (the udev rule sets 1 ms), a longer one
// is written. Otherwise the low-latency flag of the serial driver asks for the shortest
// timer. A pty delivers every byte the moment it is written and has no timer at all, so
// the step is met there as it stands.
FT_STATUS FT_API TtySetLatencyTimer(FT_HANDLE handle, uint8_t latencyMs) {
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    port.latencyMet = false;
    int refused = 0;
    const char* sysPort = port.info.sysPort;
    unsigned current = 0;
    if (sysPort[0] != '\0' && ReadLatencyTimer(sysPort, &current)) {
        if (current <= latencyMs) {
            port.latencyMet = true;
            return FT_OK;
        }
        const int err = WriteLatencyTimer(sysPort, latencyMs);
        if (err == 0) {
            port.latencyMet = true;
            return FT_OK;
        }
        refused = err == EACCES || err == EPERM ? err : 0;
    }
    serial_struct info{};
    if (ioctl(port.fd, TIOCGSERIAL, &info) == 0) {
        info.flags |= ASYNC_LOW_LATENCY;
        if (ioctl(port.fd, TIOCSSERIAL, &info) == 0 && ioctl(port.fd, TIOCGSERIAL, &info) == 0 &&
            (info.flags & ASYNC_LOW_LATENCY) != 0) {
            port.latencyMet = true;
            return FT_OK;
        }
    }
    if (port.isPty && sysPort[0] == '\0') {
        port.latencyMet = true;
        return FT_OK;
    }
    if (refused != 0) {
        char attr[TTY_PATH_BYTES + 32];
        PortAttributePath(sysPort, "latency_timer", attr, sizeof attr);
        GiveNotice(TTY_NOTICE_SYSFS_PERMISSION, attr, refused);
    }
    return FT_OTHER_ERROR;
}

// The event-character step. ftdi_sio offers it as the write-only sysfs attribute
// event_char (the character, with bit 8 to enable it). The character only makes the
// adapter hand over a packet ending in it before the latency timer runs out, so where the
// attribute is missing or may not be written, the step counts as met once the latency
// step took effect.
FT_STATUS FT_API TtySetChars(FT_HANDLE handle, uint8_t eventChar, uint8_t eventCharEnabled, uint8_t,
                             uint8_t) {
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    int refused = 0;
    const char* sysPort = port.info.sysPort;
    if (sysPort[0] != '\0' && HasEventChar(sysPort)) {
        const int err = WriteEventChar(sysPort, eventChar | (eventCharEnabled != 0 ? 0x100u : 0u));
        if (err == 0) {
            return FT_OK;
        }
        refused = err == EACCES || err == EPERM ? err : 0;
    }
    if (port.latencyMet) {
        return FT_OK;
    }
    if (refused != 0) {
        char attr[TTY_PATH_BYTES + 32];
        PortAttributePath(sysPort, "event_char", attr, sizeof attr);
        GiveNotice(TTY_NOTICE_SYSFS_PERMISSION, attr, refused);
    }
    return FT_OTHER_ERROR;
}

FT_STATUS FT_API TtySetBreakOn(FT_HANDLE handle) {
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    return ioctl(port.fd, TIOCSBRK) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_API TtySetBreakOff(FT_HANDLE handle) {
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    return ioctl(port.fd, TIOCCBRK) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_API TtyGetStatus(FT_HANDLE handle, uint32_t* rxQueued, uint32_t* txQueued,
                              uint32_t* events) {
    int rx = 0;
    int tx = 0;
    FT_STATUS status = FT_INVALID_HANDLE;
    if (Valid(handle)) {
        status = ioctl(port.fd, FIONREAD, &rx) == 0 && ioctl(port.fd, TIOCOUTQ, &tx) == 0
                     ? FT_OK
                     : FT_IO_ERROR;
    }
    if (status != FT_OK) {
        rx = 0;
        tx = 0;
    }
    EchoTraceStatus(static_cast<uint32_t>(std::max(rx, 0)));
    if (rxQueued != nullptr) {
        *rxQueued = static_cast<uint32_t>(std::max(rx, 0));
    }
    if (txQueued != nullptr) {
        *txQueued = static_cast<uint32_t>(std::max(tx, 0));
    }
    if (events != nullptr) {
        *events = 0;
    }
    return status;
}

FT_STATUS FT_API TtyRead(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    if (count == 0) {
        return FT_OK;
    }
    if (buffer == nullptr || bytesRead == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    const ssize_t n = read(port.fd, buffer, count);
    if (n > 0) {
        *bytesRead = static_cast<uint32_t>(n);
        EchoTraceRead(static_cast<uint32_t>(n));
        return FT_OK;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return FT_OK;
    }
    // A raw tty without minimum or timer reads 0 bytes when nothing is queued; so does a
    // hung-up one, whose adapter is gone and whose every other call then fails.
    termios tio{};
    return n == 0 && tcgetattr(port.fd, &tio) == 0 ? FT_OK : FT_IO_ERROR;
}

// Writes all bytes, then waits: until no more than the FT232R's buffer's worth is still
// queued for output, and, for more bytes than that buffer holds, until the line could have
// carried all of them at the line rate. A pty reports an empty output queue at once, so
// there the line time alone keeps the pace. The pace is real time whatever clock the
// program runs on, so it is kept on the platform's real clock.
//
// The exchange gives the echo 100 ms from the write's return. Returning with the buffer's
// last 256 bytes (66.7 ms) still to go, as the adapter's own driver does, left a third of
// that for everything between the line and the program: a Linux path (the kernel's USB
// and tty layers, a device emulator on a pty) kept off a busy processor for more than that
// cost a whole attempt. Returning once the line is through gives the whole window to
// them. The bytes and their pace on the line are the same; only the program waits longer
// here and correspondingly less for the echo. Short writes, which the adapter takes into
// its buffer whole, still return at once.
FT_STATUS FT_API TtyWrite(FT_HANDLE handle, const void* buffer, uint32_t length,
                          uint32_t* bytesWritten) {
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    if (buffer == nullptr && length > 0) {
        return FT_INVALID_PARAMETER;
    }
    const ClockBackend* clock = PlatformClock();
    const uint32_t startMs = clock->tickCount();
    const bool traced = length > TTY_TX_BUFFER_BYTES && EchoTraceOn();
    if (traced) {
        echoTrace.active = false;
        echoTrace.startUs = MonotonicUs();
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = write(port.fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{port.fd, POLLOUT, 0};
            if (poll(&pfd, 1, 1000) < 0 && errno != EINTR) {
                break;
            }
            if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                break;
            }
            continue;
        }
        break;
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = done;
    }
    if (done < length) {
        return FT_IO_ERROR;
    }
    const uint64_t queuedUs = traced ? MonotonicUs() : 0;
    // The tick counts whole milliseconds and the start reading may be up to one short, so
    // a line time is rounded up and one tick added: the write never returns before the
    // line could have carried its bytes.
    const uint64_t bitUs = 1'000'000ull * port.bitsPerChar;
    const uint64_t paced = length > TTY_TX_BUFFER_BYTES ? length : 0;
    const uint64_t lineUs = (paced * bitUs + port.baud - 1) / port.baud;
    const uint32_t lineMs = paced == 0 ? 0 : static_cast<uint32_t>((lineUs + 999) / 1000 + 1);
    const uint32_t giveUpMs =
        static_cast<uint32_t>((uint64_t{length} * bitUs) / port.baud / 1000) + WRITE_DRAIN_SLACK_MS;
    for (;;) {
        int queued = 0;
        if (ioctl(port.fd, TIOCOUTQ, &queued) != 0) {
            return FT_IO_ERROR;
        }
        const uint32_t elapsed = clock->tickCount() - startMs;
        if (queued <= static_cast<int>(TTY_TX_BUFFER_BYTES)) {
            if (elapsed >= lineMs) {
                if (traced) {
                    EchoTraceStart(length, (uint64_t{length} * bitUs) / port.baud, queuedUs);
                }
                return FT_OK;
            }
            clock->sleepMs(lineMs - elapsed);
            continue;
        }
        if (elapsed >= giveUpMs) {
            return FT_IO_ERROR;
        }
        clock->sleepMs(WRITE_POLL_MS);
    }
}

// The presence probe: the tty must still answer, and for an adapter its sysfs directory
// must still be there. An unplugged adapter's tty is hung up, so its calls fail with EIO.
FT_STATUS FT_API TtyGetDeviceInfo(FT_HANDLE handle, uint32_t* deviceType, uint32_t* deviceId,
                                  char* serialNumber, char* description, void*) {
    if (!Valid(handle)) {
        return FT_INVALID_HANDLE;
    }
    termios tio{};
    if (tcgetattr(port.fd, &tio) != 0) {
        return FT_IO_ERROR;
    }
    struct stat st {};
    if (port.info.sysPort[0] != '\0' && stat(port.info.sysPort, &st) != 0) {
        return FT_DEVICE_NOT_FOUND;
    }
    if (deviceType != nullptr) {
        *deviceType = TTY_DEVICE_TYPE_232R;
    }
    if (deviceId != nullptr) {
        *deviceId = port.info.usbId;
    }
    if (serialNumber != nullptr) {
        TtyCopy(serialNumber, FT_INFO_TEXT_BYTES, port.info.serial);
    }
    if (description != nullptr) {
        TtyCopy(description, FT_INFO_TEXT_BYTES, port.info.product);
    }
    return FT_OK;
}

const AdapterDriver ttyDriver{
    .Close = TtyClose,
    .CreateDeviceInfoList = TtyCreateDeviceInfoList,
    .OpenEx = TtyOpenEx,
    .SetFlowControl = TtySetFlowControl,
    .SetDataCharacteristics = TtySetDataCharacteristics,
    .SetBaudRate = TtySetBaudRate,
    .SetLatencyTimer = TtySetLatencyTimer,
    .SetChars = TtySetChars,
    .SetBreakOn = TtySetBreakOn,
    .SetBreakOff = TtySetBreakOff,
    .GetStatus = TtyGetStatus,
    .Read = TtyRead,
    .Write = TtyWrite,
    .GetDeviceInfo = TtyGetDeviceInfo,
};

} // namespace

const AdapterDriver* TtyAdapterDriver() {
    return &ttyDriver;
}

void SetTtyPort(const char* path) {
    TtyCopy(fixedPort, sizeof fixedPort, path ? path : "");
    fixedPortSeen = false;
    lastOpen = TtyOpenStatus{TTY_OPEN_OK, 0, "", false};
}

TtyOpenStatus TtyLastOpen() {
    return lastOpen;
}

const char* TtyPortPath() {
    return lastOpen.node[0] != '\0' ? lastOpen.node : fixedPort;
}

void SetTtyNoticeSink(void (*sink)(const TtyNotice& notice)) {
    noticeSink = sink != nullptr ? sink : StderrSink;
}

void ResetTtyNotices() {
    for (bool& given : noticeGiven) {
        given = false;
    }
}

TtyPortCheck CheckTtyPort(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        return TTY_PORT_MISSING;
    }
    if (!S_ISCHR(st.st_mode)) {
        return TTY_PORT_NOT_CHAR;
    }
    // A device that opens but is no terminal (/dev/null) can never be the line. One that
    // cannot be opened now (busy, no rights) is told about when the program tries.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const bool notTty = fd >= 0 && isatty(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return notTty ? TTY_PORT_NOT_A_TTY : TTY_PORT_USABLE;
}

TtyPortCheck InstallTtyDriver(const char* portOrNull) {
    const bool named = portOrNull != nullptr && portOrNull[0] != '\0';
    const TtyPortCheck check = named ? CheckTtyPort(portOrNull) : TTY_PORT_USABLE;
    if (check == TTY_PORT_USABLE || check == TTY_PORT_MISSING) {
        SetTtyPort(portOrNull);
        fixedPortSeen = named && check == TTY_PORT_USABLE;
        InstallAdapterDriver(&ttyDriver);
    }
    return check;
}
