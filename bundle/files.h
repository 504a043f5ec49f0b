// Files that the data-set tools and the bundle loader read and write, handled so that no
// path can hurt: a reader never blocks on a FIFO or a device, never follows a folder and
// never reads more than it can use; a writer never replaces anything but a regular file,
// never one of the run's own inputs, and replaces through a new file renamed into place,
// so that a reader never sees half of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bundle {

// Which file a path names (its device and inode), to tell when two paths name one file.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId& other) const = default;
};

struct FileRead {
    bool ok = false;
    bool tooLarge = false; // the file holds more than the reader's limit (then nothing is read)
    bool absent = false;   // no regular file stands there: missing, a folder, a FIFO, a device
    uint64_t size = 0;     // the file's size as found
    std::string reason;    // why not ok: "it is a folder", "it is not a regular file",
                           // the system's text ("No such file or directory"), ...
    FileId id;
    unsigned mode = 0; // permission bits of the file
};

// Reads the whole of the regular file `path` into `bytes`, provided it holds at most
// `maxBytes` (a larger one is not read: `tooLarge`). Opens without waiting, so a FIFO or a
// device node is refused at once.
FileRead ReadRegularFile(const std::string& path, std::size_t maxBytes,
                         std::vector<uint8_t>* bytes);

// Reads the first `count` bytes of the regular file `path` (fewer if it is shorter), with
// the same care: to tell what kind of file it is before reading it whole.
FileRead ReadFileHead(const std::string& path, std::size_t count, std::vector<uint8_t>* bytes);

// Whether `path` may be written as an output of a run that read `inputs`: it does not
// exist yet (its folder does), or it is a regular file that is none of them. Returns an
// empty text when it may, else the reason as a whole phrase ("the output would replace an
// input of the data set", "the output cannot be written: it is a folder", ...).
std::string OutputRefusal(const std::string& path, const std::vector<FileId>& inputs);

// Writes `bytes` to `path` through a new temporary file in the same folder, renamed into
// place, after OutputRefusal allows it; the new file's mode is 0666 less the umask.
// Returns an empty text, or the reason as OutputRefusal gives it.
std::string ReplaceFile(const std::string& path, const std::string& bytes,
                        const std::vector<FileId>& inputs);

// Removes the output of an earlier run, if `path` names a regular file that is none of
// `inputs`; anything else is left as it is.
void RemoveOldOutput(const std::string& path, const std::vector<FileId>& inputs);

// Creates the file `path`, which must not exist yet (nothing is ever overwritten), with
// `mode`, and writes `bytes` into it. Returns an empty text, or the reason.
std::string CreateNewFile(const std::string& path, const std::string& bytes, unsigned mode);

} // namespace bundle
