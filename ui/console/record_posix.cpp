// The record file on POSIX systems: O_APPEND, one write per line, fsync; the host name
// and the UTC time.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ui/console/record.h"

RecordFile::~RecordFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool RecordFile::Open(const std::string& path, std::string* why) {
    // Appending only: every write lands at the end, whoever else appends to the file, and
    // nothing already in it is ever overwritten.
    fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *why = "cannot write the record file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "the record file " + path + " is not a regular file";
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool RecordFile::Append(const std::string& line) {
    if (fd_ < 0) {
        return false;
    }
    // One write for the whole line: appends of one write each never interleave.
    ssize_t n = -1;
    do {
        n = write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    const bool whole = n == static_cast<ssize_t>(line.size());
    return fsync(fd_) == 0 && whole;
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
