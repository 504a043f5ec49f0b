// The catalogue compiler against what a command line can hand it besides a good data set:
// a FIFO, a folder, a huge or padded image, a garbage manifest, and outputs that name an
// input, a device node, a folder or a place that does not exist. Each is refused with a
// reason on one printable line, in bounded time and memory, and nothing but a regular
// output file is ever created, replaced or deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/run_tool_posix.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::ByteString;
using testsupport::ImageBuilder;
using testsupport::Packet;
using testsupport::ToolRun;

namespace {

// Runs the catalogue compiler on inputs and outputs that are not a good data set, and checks that
// each run exits 1 with its reason on one printable line, writes nothing to standard output, stays
// under a peak memory bound and leaves the folder as the case expects. For each case the test loop
// rebuilds a fresh temporary folder through TearDown and SetUp, holding a good manifest, two
// stored requests and one image. The case's prepare then bends that folder, the compiler runs
// inside it, and the case's after checks the result. InputsUnchanged and OnlyFiles compare the
// folder against exactly what SetUp wrote, so the manifest text and the image bytes here must stay
// in step with them.
ToolRun RunCompiler(const std::vector<std::string>& args, const fs::path& dir) {
    return testsupport::RunTool(KESTREL_CATALOGUE_TOOL, args, dir);
}

std::string ReadAll(const fs::path& path) {
    // Reads the file as raw bytes so that comparisons are byte for byte, with no newline
    // translation.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const ByteString& bytes) {
    // trunc replaces earlier content whole, so a shorter rewrite leaves no old tail behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Names both request files and fills only slot 0 with a.bin; SetUp writes all three, so each case
// breaks exactly one thing.
const char GOOD_MANIFEST[] = "[requests]\n"
                             "info = info.bin\n"
                             "bridge = bridge.bin\n"
                             "[slot 0]\n"
                             "name = ALPHA_EN\n"
                             "version = 02 01\n"
                             "image = a.bin\n";

class CompilerInputsAndOutputs : public testing::Test {
  protected:
    void SetUp() override {
        // The random suffix keeps concurrent runs out of each other's folder; remove_all clears
        // anything left under the same name, which matters because the test loop calls SetUp again
        // for every case.
        dir_ = fs::temp_directory_path() /
               ("kestrel-compiler-io-" + std::to_string(std::random_device{}()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "manifest.txt", std::ios::binary) << GOOD_MANIFEST;
        WriteBytes(dir_ / "info.bin", testsupport::StoredRequest(0x49));
        WriteBytes(dir_ / "bridge.bin", testsupport::StoredRequest(0x42));
        WriteBytes(dir_ / "a.bin", Image());
    }
    void TearDown() override { fs::remove_all(dir_); }

    static ByteString Image() {
        // The padding case expects its appended bytes to start at offset 189, the end of this
        // image's end record, so changing the header or packet changes that message.
        return ImageBuilder().Header(0x0B01, 0x0235, 0x013F).Send(Packet(170)).End().Bytes();
    }

    fs::path dir_;
};

struct IoCase {
    // Label passed to SCOPED_TRACE so a failure names its case.
    const char* what;
    // May be empty; the loop calls it only when set, after the folder has been rebuilt.
    std::function<void(const fs::path& dir)> prepare;
    // Arguments to the compiler, which runs with the case folder as its working directory, so
    // relative names resolve inside it.
    std::vector<std::string> args;
    std::string message; // a part of the one error line
    // What must hold of the folder afterwards (the inputs untouched, no file left over).
    std::function<void(const fs::path& dir)> after;
};

// The data set's files as they were written by SetUp: unchanged after a refused run.
void InputsUnchanged(const fs::path& dir) {
    EXPECT_EQ(ReadAll(dir / "manifest.txt"), GOOD_MANIFEST);
    // Built again here because Image() is a protected member of the fixture; it must match that
    // builder exactly.
    const ByteString image =
        ImageBuilder().Header(0x0B01, 0x0235, 0x013F).Send(Packet(170)).End().Bytes();
    EXPECT_EQ(ReadAll(dir / "a.bin"), std::string(image.begin(), image.end()));
}

// No temporary or partial output left in the folder: only the names given.
void OnlyFiles(const fs::path& dir, std::vector<std::string> names) {
    std::vector<std::string> found;
    // Lists every entry, including FIFOs, links and folders, by name only.
    for (const auto& entry : fs::directory_iterator(dir)) {
        found.push_back(entry.path().filename().string());
    }
    // The four SetUp files are always expected, so any extra name, such as a temporary or partial
    // output, fails the unordered match.
    names.insert(names.end(), {"manifest.txt", "info.bin", "bridge.bin", "a.bin"});
    EXPECT_THAT(found, testing::UnorderedElementsAreArray(names));
}

} // namespace

TEST_F(CompilerInputsAndOutputs, RefusedWithAReasonAndNothingHarmed) {
    // Builds a prepare step that appends the given number of 0x5A bytes after the image's end
    // record.
    const auto appendToImage = [](std::size_t bytes) {
        return [bytes](const fs::path& dir) {
            std::ofstream out(dir / "a.bin", std::ios::binary | std::ios::app);
            out << std::string(bytes, '\x5A');
        };
    };
    std::vector<IoCase> cases = {
        {"--check of a FIFO answers instead of waiting for a writer",
         [](const fs::path& dir) { ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0); },
         {"--check", "pipe"},
         "pipe: error: the manifest cannot be read: it is not a regular file",
         [](const fs::path& dir) { OnlyFiles(dir, {"pipe"}); }},
        {"an image that is a FIFO",
         [](const fs::path& dir) {
             // mkfifo fails when the name already exists, so the regular image is removed first.
             fs::remove(dir / "a.bin");
             ASSERT_EQ(mkfifo((dir / "a.bin").c_str(), 0600), 0);
         },
         {"--check", "manifest.txt"},
         "error: slot 0: file 'a.bin' is missing or not a regular file",
         {}},
        {"MANIFEST a folder",
         [](const fs::path& dir) { fs::create_directory(dir / "set"); },
         {"set", "out.cpp"},
         "set: error: the manifest cannot be read: it is a folder",
         [](const fs::path& dir) { OnlyFiles(dir, {"set"}); }},
        {"OUTPUT is the manifest",
         {},
         {"manifest.txt", "manifest.txt"},
         "manifest.txt: error: the output would replace one of the files it is made from",
         [](const fs::path& dir) {
             InputsUnchanged(dir);
             OnlyFiles(dir, {});
         }},
        {"OUTPUT is an image of the data set",
         {},
         {"manifest.txt", "a.bin"},
         "a.bin: error: the output would replace one of the files it is made from",
         [](const fs::path& dir) {
             InputsUnchanged(dir);
             OnlyFiles(dir, {});
         }},
        {"OUTPUT is an image, named by another path",
         {},
         {"manifest.txt", "././a.bin"},
         "error: the output would replace one of the files it is made from",
         [](const fs::path& dir) { InputsUnchanged(dir); }},
        {"OUTPUT is a hard link to the manifest",
         [](const fs::path& dir) { fs::create_hard_link(dir / "manifest.txt", dir / "alias"); },
         {"manifest.txt", "alias"},
         "alias: error: the output would replace one of the files",
         [](const fs::path& dir) {
             InputsUnchanged(dir);
             OnlyFiles(dir, {"alias"});
         }},
        {"--depfile is the manifest",
         {},
         {"--depfile", "manifest.txt", "manifest.txt", "out.cpp"},
         "manifest.txt: error: the output would replace one of the files it is made from",
         [](const fs::path& dir) {
             InputsUnchanged(dir);
             OnlyFiles(dir, {});
         }},
        {"OUTPUT is a FIFO",
         [](const fs::path& dir) { ASSERT_EQ(mkfifo((dir / "out.cpp").c_str(), 0600), 0); },
         {"manifest.txt", "out.cpp"},
         "out.cpp: error: the output cannot be written: it is not a regular file",
         [](const fs::path& dir) {
             // lstat examines the node itself, so a FIFO that was replaced by a regular file is
             // caught.
             struct stat st {};
             ASSERT_EQ(lstat((dir / "out.cpp").c_str(), &st), 0);
             EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
             OnlyFiles(dir, {"out.cpp"});
         }},
        {"OUTPUT is a symbolic link",
         [](const fs::path& dir) { fs::create_symlink("elsewhere.cpp", dir / "out.cpp"); },
         {"manifest.txt", "out.cpp"},
         "out.cpp: error: the output cannot be written: it is a symbolic link",
         [](const fs::path& dir) {
             // The target elsewhere.cpp is never created; is_symlink tests the link itself, and
             // OnlyFiles confirms that no target appeared.
             EXPECT_TRUE(fs::is_symlink(dir / "out.cpp"));
             OnlyFiles(dir, {"out.cpp"});
         }},
        {"OUTPUT is a folder",
         [](const fs::path& dir) { fs::create_directory(dir / "out"); },
         {"manifest.txt", "out"},
         "out: error: the output cannot be written: it is a folder",
         [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_directory(dir / "out"));
             OnlyFiles(dir, {"out"});
         }},
        {"OUTPUT in a missing folder",
         {},
         {"manifest.txt", "nowhere/out.cpp"},
         "nowhere/out.cpp: error: the output cannot be written: No such file or directory",
         [](const fs::path& dir) { OnlyFiles(dir, {}); }},
        {"MANIFEST in a missing folder",
         {},
         {"--check", "nowhere/manifest.txt"},
         "nowhere/manifest.txt: error: the manifest cannot be read: No such file or directory",
         {}},
        {"a garbage manifest is not echoed raw",
         [](const fs::path& dir) {
             // Escape sequences plus 300 filler bytes; the expected message shows them escaped as
             // text, and the printable-byte check in the loop catches any raw byte that gets
             // through.
             std::ofstream(dir / "junk.txt", std::ios::binary)
                 << "\x1b]2;owned\x07\x1b[2J" << std::string(300, 'x') << "\n[\x1b[31m]\n";
         },
         {"--check", "junk.txt"},
         "junk.txt:1:1: error: manifest: line '\\x1b]2;owned\\x07",
         [](const fs::path& dir) { OnlyFiles(dir, {"junk.txt"}); }},
        {"a manifest that fills no slot",
         [](const fs::path& dir) {
             std::ofstream(dir / "empty.txt") << "[requests]\ninfo = info.bin\n"
                                                 "bridge = bridge.bin\n";
         },
         {"--check", "empty.txt"},
         "empty.txt: error: manifest: the data set fills no slot",
         {}},
        {"an image larger than any stream (sparse, 256 MB)",
         [](const fs::path& dir) { ASSERT_EQ(truncate((dir / "a.bin").c_str(), 256 << 20), 0); },
         {"--check", "manifest.txt"},
         "slot 0: a.bin: offset 0: the file has 268435456 bytes; an image holds at most "
         "16863253",
         {}},
        {"1 MB of junk behind the end record",
         appendToImage(1 << 20),
         {"--check", "manifest.txt"},
         "slot 0: a.bin: offset 189: 1048576 bytes behind the end record; more than 65536 is "
         "not padding",
         {}},
    };
    // The device-node case needs root, and the unreadable-manifest case cannot fail under root, so
    // exactly one of the two is added.
    if (geteuid() == 0) {
        // Only root can make a device node; as root, no mode bit keeps a file unread.
        cases.push_back({"OUTPUT is a character device",
                         [](const fs::path& dir) {
                             ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)),
                                       0);
                         },
                         {"manifest.txt", "null"},
                         "null: error: the output cannot be written: it is not a regular file",
                         [](const fs::path& dir) {
                             struct stat st {};
                             ASSERT_EQ(lstat((dir / "null").c_str(), &st), 0);
                             EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
                             OnlyFiles(dir, {"null"});
                         }});
    } else {
        cases.push_back(
            {"an unreadable manifest",
             [](const fs::path& dir) { fs::permissions(dir / "manifest.txt", fs::perms::none); },
             {"--check", "manifest.txt"},
             "manifest.txt: error: the manifest cannot be read: Permission denied",
             [](const fs::path& dir) {
                 // Gives the owner back read and write access once the case is checked.
                 fs::permissions(dir / "manifest.txt", fs::perms::owner_all);
             }});
    }
    for (const IoCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases leave FIFOs, links, folders and changed permissions behind, so each case
        // starts from a folder rebuilt from scratch.
        TearDown();
        SetUp();
        if (c.prepare) {
            c.prepare(dir_);
        }
        const ToolRun run = RunCompiler(c.args, dir_);
        // Every refusal in this table uses exit status 1, whatever the reason.
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message));
        // Every byte a terminal is shown is printable or a line end.
        const auto shown = std::find_if(run.err.begin(), run.err.end(), [](char ch) {
            const auto b = static_cast<unsigned char>(ch);
            return b != '\n' && (b < 0x20 || b >= 0x7F);
        });
        // The streamed message is evaluated only when the expectation fails, so *shown is
        // dereferenced only when it points at a real byte.
        EXPECT_EQ(shown, run.err.end())
            << "byte " << int(static_cast<unsigned char>(*shown)) << " reaches the terminal";
        EXPECT_EQ(run.out, "");
        // A refused image is never read whole: the 256 MB one stays far below its size.
        EXPECT_LT(run.maxRssKb, 96 * 1024) << "peak memory";
        if (c.after) {
            // Runs after the compiler has exited, so it sees the final state of the folder.
            c.after(dir_);
        }
    }
}
