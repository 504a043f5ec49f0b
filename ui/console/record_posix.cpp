// The record file on POSIX systems: a regular file opened for appending, each line written
// whole or not at all under an exclusive lock, then flushed to the disk; the host name and
// the UTC time.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "ui/console/record.h"

namespace {

// File systems whose files stand for the kernel's state, not stored data: a write there is
// refused, or taken and never kept (procfs, sysfs, debugfs, tracefs).
constexpr long PSEUDO_FILE_SYSTEMS[] = {0x9fa0, 0x62656572, 0x64626720, 0x74726163};

std::string KindOf(mode_t mode) {
    const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                       : S_ISDIR(mode)  ? "a folder"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "something else";
    return std::string(kind) + ", not a regular file";
}

// Why a file that is there cannot hold records, to follow "is" ("" when it can).
std::string Unfit(const struct stat& st, int fd) {
    if (!S_ISREG(st.st_mode)) {
        return KindOf(st.st_mode);
    }
    struct statfs fs {};
    if (fd >= 0 && fstatfs(fd, &fs) == 0) {
        for (const long magic : PSEUDO_FILE_SYSTEMS) {
            if (static_cast<long>(fs.f_type) == magic) {
                return "a file of the kernel's, which keeps no records";
            }
        }
    }
    return "";
}

ssize_t WriteSome(int fd, const char* p, std::size_t n) {
    ssize_t w = -1;
    do {
        w = write(fd, p, n);
    } while (w < 0 && errno == EINTR);
    return w;
}

// Writes all of it; false with errno set when the file took less, *done telling how much.
bool WriteAll(int fd, const std::string& text, std::size_t* done) {
    *done = 0;
    while (*done < text.size()) {
        const ssize_t w = WriteSome(fd, text.data() + *done, text.size() - *done);
        if (w <= 0) {
            if (w == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        *done += static_cast<std::size_t>(w);
    }
    return true;
}

// Whether the file's last byte ends a line (an empty file does, and so does one that may not
// be read).
bool EndsWithLineBreak(int fd, off_t size) {
    char last = '\n';
    return size == 0 || pread(fd, &last, 1, size - 1) != 1 || last == '\n';
}

class Locked {
  public:
    explicit Locked(int fd) : fd_(fd) {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~Locked() { flock(fd_, LOCK_UN); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    int fd_;
};

} // namespace

RecordFile::~RecordFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool RecordFile::Open(const std::string& path, std::string* why) {
    path_ = path;
    // A FIFO, a device or a folder never holds records, and opening a FIFO for writing
    // would wait for a reader for ever: what is there is looked at before it is opened, and
    // the open itself never waits.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (const std::string unfit = Unfit(st, -1); !unfit.empty()) {
            *why = "the record file " + path + " is " + unfit;
            return false;
        }
    }
    // Appending only: every write lands at the end, whoever else appends to the file, and
    // nothing already in it is ever overwritten.
    // Read too, to see whether the last line was ended; a file that may only be written is
    // appended to all the same.
    constexpr int FLAGS = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    fd_ = open(path.c_str(), O_RDWR | FLAGS, 0644);
    if (fd_ < 0 && errno == EACCES) {
        fd_ = open(path.c_str(), O_WRONLY | FLAGS, 0644);
    }
    if (fd_ < 0) {
        *why = "cannot write the record file " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string unfit = fstat(fd_, &st) != 0 ? KindOf(0) : Unfit(st, fd_);
    if (!unfit.empty()) {
        *why = "the record file " + path + " is " + unfit;
        close(fd_);
        fd_ = -1;
        return false;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return true;
}

bool RecordFile::Append(const std::string& line, std::string* why) {
    const auto fail = [this, why](const char* what, int error) {
        if (why != nullptr) {
            *why = std::string(what) + " " + path_ + ": " + std::strerror(error);
        }
        return false;
    };
    if (fd_ < 0) {
        return fail("could not write the record to", EBADF);
    }
    // One writer at a time among the programs that share the file, so that the size seen
    // here is where this line begins, and a line that could not be written whole can be
    // taken back without touching another's.
    const std::lock_guard<std::mutex> threads(mutex_);
    const Locked lock(fd_);
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        return fail("could not write the record to", errno);
    }
    // A line cut short by a writer that died mid-way must not swallow this one.
    const std::string text = EndsWithLineBreak(fd_, st.st_size) ? line : "\n" + line;
    std::size_t written = 0;
    if (!WriteAll(fd_, text, &written)) {
        const int error = errno;
        // Whole or not at all: what went out of this line is taken back.
        if (written > 0 && ftruncate(fd_, st.st_size) != 0) {
            return fail("could not write the record whole, and a part of it stays in", error);
        }
        return fail("could not write the record to", error);
    }
    if (fsync(fd_) != 0) {
        return fail("could not flush the record to the disk in", errno);
    }
    return true;
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}
