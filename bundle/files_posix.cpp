// Reading and writing the data-set tools' files with POSIX calls: open without waiting and
// look at what was opened before reading it; write through mkstemp and rename.
#include "bundle/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bundle {

namespace {

FileId IdOf(const struct stat& st) {
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string SystemText(int error) {
    return std::strerror(error);
}

// "dir/out.kcat" gives "dir", "out.kcat" gives ".", and "/out.kcat" gives "/".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes all of `bytes` to `fd`. Returns 0 or the error number.
int WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop carries on from `done`; an
        // interrupted call is tried again.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace

namespace {

// Reads a regular file whole (`head` false: a file above `maxBytes` is refused unread) or
// only its first `maxBytes` bytes (`head` true).
FileRead ReadFile(const std::string& path, std::size_t maxBytes, bool head,
                  std::vector<uint8_t>* bytes) {
    FileRead result;
    bytes->clear();
    // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing path, a non-folder part of the path, or a folder counts as absent; other
        // errors such as a denied permission leave `absent` false.
        result.absent = errno == ENOENT || errno == ENOTDIR || errno == EISDIR;
        result.reason = errno == EISDIR ? "it is a folder" : SystemText(errno);
        return result;
    }
    struct stat st {};
    // The checks below look at what was actually opened, through the descriptor, not at the path
    // again.
    if (fstat(fd, &st) != 0) {
        result.reason = SystemText(errno);
        close(fd);
        return result;
    }
    result.id = IdOf(st);
    // Keeps the permission bits together with the setuid, setgid and sticky bits.
    result.mode = static_cast<unsigned>(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
        result.absent = true;
        result.reason = "it is a folder";
    } else if (!S_ISREG(st.st_mode)) {
        result.absent = true;
        result.reason = "it is not a regular file";
    } else if (!head && static_cast<uint64_t>(st.st_size) > maxBytes) {
        result.tooLarge = true;
        result.size = static_cast<uint64_t>(st.st_size);
        result.reason = "it has " + std::to_string(result.size) + " bytes, more than " +
                        std::to_string(maxBytes);
    }
    if (!result.reason.empty()) {
        close(fd);
        return result;
    }
    // The reservation is bounded by `maxBytes`, so a large size reported by fstat never reserves
    // more than the reader can use.
    bytes->reserve(std::min(static_cast<std::size_t>(st.st_size), maxBytes));
    uint8_t buffer[65536];
    for (;;) {
        const std::size_t want =
            head ? std::min(sizeof buffer, maxBytes - bytes->size()) : sizeof buffer;
        if (want == 0) {
            result.ok = true;
            break;
        }
        const ssize_t n = read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.reason = SystemText(errno);
            break;
        }
        if (n == 0) {
            result.ok = true;
            break;
        }
        // A file that grows while it is read is held to the same limit.
        if (bytes->size() + static_cast<std::size_t>(n) > maxBytes) {
            result.tooLarge = true;
            result.reason = "it has more than " + std::to_string(maxBytes) + " bytes";
            break;
        }
        bytes->insert(bytes->end(), buffer, buffer + n);
    }
    close(fd);
    // `size` is what was read before any failure; the bytes themselves are dropped below unless
    // the read succeeded.
    result.size = bytes->size();
    if (!result.ok) {
        bytes->clear();
    }
    return result;
}

} // namespace

FileRead ReadRegularFile(const std::string& path, std::size_t maxBytes,
                         std::vector<uint8_t>* bytes) {
    return ReadFile(path, maxBytes, false, bytes);
}

FileRead ReadFileHead(const std::string& path, std::size_t count, std::vector<uint8_t>* bytes) {
    return ReadFile(path, count, true, bytes);
}

std::string OutputRefusal(const std::string& path, const std::vector<FileId>& inputs) {
    const std::string cannot = "the output cannot be written: ";
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the path is refused rather than written
    // through.
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return cannot + "it is a symbolic link";
        }
        if (S_ISDIR(st.st_mode)) {
            return cannot + "it is a folder";
        }
        if (!S_ISREG(st.st_mode)) {
            return cannot + "it is not a regular file";
        }
        // Inputs are compared by device and inode, so a second name for an input, such as a hard
        // link, is caught too.
        for (const FileId& input : inputs) {
            if (input == IdOf(st)) {
                return "the output would replace one of the files it is made from";
            }
        }
        return "";
    }
    if (errno != ENOENT) {
        return cannot + SystemText(errno);
    }
    struct stat folder {};
    // A missing output is allowed only when its folder exists; stat here does follow links.
    if (stat(FolderOf(path).c_str(), &folder) != 0) {
        return cannot + SystemText(errno);
    }
    if (!S_ISDIR(folder.st_mode)) {
        return cannot + SystemText(ENOTDIR);
    }
    return "";
}

std::string ReplaceFile(const std::string& path, const std::string& bytes,
                        const std::vector<FileId>& inputs) {
    std::string refusal = OutputRefusal(path, inputs);
    if (!refusal.empty()) {
        return refusal;
    }
    const std::string cannot = "the output cannot be written: ";
    // The temporary file sits in the output's folder, so the rename stays on one file system. For
    // "dir/out.kcat" it is named like "dir/.out.kcat.XXXXXX", with mkstemp filling in the six X's.
    std::string temp = FolderOf(path) + "/." + NameOf(path) + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        return cannot + SystemText(errno);
    }
    // The mode an ordinary new file gets; mkstemp makes it private.
    const mode_t mask = umask(0);
    umask(mask);
    int error = fchmod(fd, 0666 & ~mask) != 0 ? errno : 0;
    if (error == 0) {
        error = WriteAll(fd, bytes);
    }
    // A failure at close counts like a failed write.
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    // Looked at again just before the rename: what stood there may have changed meanwhile.
    if (error == 0) {
        refusal = OutputRefusal(path, inputs);
    }
    if (error == 0 && refusal.empty() && rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    // The temporary file is removed on any failure, so none is left behind in the folder.
    if (error != 0 || !refusal.empty()) {
        unlink(temp.c_str());
        // A refusal is returned as OutputRefusal words it; a system error gets the "cannot be
        // written" prefix.
        return refusal.empty() ? cannot + SystemText(error) : refusal;
    }
    return "";
}

void RemoveOldOutput(const std::string& path, const std::vector<FileId>& inputs) {
    struct stat st {};
    // Links, folders and anything else that is not a regular file are left alone, as is a missing
    // path.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    for (const FileId& input : inputs) {
        if (input == IdOf(st)) {
            return;
        }
    }
    unlink(path.c_str());
}

std::string CreateNewFile(const std::string& path, const std::string& bytes, unsigned mode) {
    // O_EXCL with O_CREAT fails if anything at all stands at the path, a symbolic link included.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
    if (fd < 0) {
        return errno == EEXIST ? "it exists already, and nothing is overwritten"
                               : SystemText(errno);
    }
    // The mode given to open is reduced by the umask; fchmod sets exactly `mode`.
    int error = fchmod(fd, static_cast<mode_t>(mode)) != 0 ? errno : 0;
    if (error == 0) {
        error = WriteAll(fd, bytes);
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        // This call created the file with O_EXCL, so removing it removes only the partial write.
        unlink(path.c_str());
        return SystemText(error);
    }
    return "";
}

} // namespace bundle
