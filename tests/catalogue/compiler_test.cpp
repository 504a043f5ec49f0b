// The catalogue compiler: a good data set compiles; every bad one is refused with a message
// naming the manifest's line and column, the slot and, for a data file, the byte offset,
// and leaves no output behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "catalogue/catalogue.h"
#include "tests/support/image_builder.h"
#include "tools/catalogue/compiler.h"

using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testsupport::ByteString;
using testsupport::ImageBuilder;
using testsupport::Packet;

namespace fs = std::filesystem;

namespace {

const char BASE_MANIFEST[] = "# test data set\n"
                             "[requests]\n"
                             "info = info.bin\n"
                             "bridge = req/bridge.bin\n"
                             "\n"
                             "[slot 0]\n"
                             "name = ALPHA_EN\n"
                             "version = 02 01\n"
                             "image = a.bin\n"
                             "\n"
                             "[slot 20]\n"
                             "name = BETA_CZ\n"
                             "version = 10 0A\n"
                             "image = b.bin\n";

// A data set as files: the manifest text and the other files by relative path.
struct DataSet {
    // Each test starts from this text and edits it through Replace, so a spoilt case differs from
    // the good set by its own edits only.
    std::string manifest = BASE_MANIFEST;
    // The two stored requests differ only in the byte StoredRequest is given. a.bin holds one
    // RT_SEND of a 170-byte packet and b.bin a final packet of 20 bytes, each closed by End.
    std::map<std::string, ByteString> files = {
        {"info.bin", testsupport::StoredRequest(0x49)},
        {"req/bridge.bin", testsupport::StoredRequest(0x42)},
        {"a.bin", ImageBuilder().Header(0x0B01, 0x0235, 0x013F).Send(Packet(170)).End().Bytes()},
        {"b.bin", ImageBuilder().Header(0x0B02, 0x0235, 0x013F).Final(Packet(20)).End().Bytes()},
    };
    // Only the first occurrence of `from` is replaced, so callers choose text whose first match is
    // the one meant. A miss fails the test, but ASSERT_NE in a void helper returns only from
    // Replace; the caller goes on with the manifest unchanged.
    void Replace(const std::string& from, const std::string& to) {
        const std::size_t at = manifest.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        manifest.replace(at, from.size(), to);
    }
};

class CatalogueCompiler : public testing::Test {
  protected:
    void SetUp() override {
        // The folder name joins the fixture's address and the test's name, giving each test its
        // own folder. remove_all clears whatever an earlier run of the same test left there.
        dir_ = fs::temp_directory_path() /
               ("kestrel-compiler-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Runs whether the test passed or failed, removing the data set and every output.
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the data set into a fresh folder and compiles it.
    bool Compile(const DataSet& set, catalogue_compiler::Messages* messages) {
        // The set folder is emptied on each call, so a file erased from the DataSet, as in the
        // "image file missing" case, cannot survive from an earlier Compile. The outputs lie
        // beside this folder, not in it, so they are kept.
        fs::remove_all(dir_ / "set");
        // "req" always exists: req/bridge.bin needs it, and the "image is a folder" case names it
        // as an image.
        fs::create_directories(dir_ / "set" / "req");
        // Binary mode writes the manifest's bytes as given, so a "\r\n" or a byte-order mark
        // reaches the compiler unchanged.
        std::ofstream(dir_ / "set" / "manifest.txt", std::ios::binary) << set.manifest;
        for (const auto& [name, bytes] : set.files) {
            std::ofstream out(dir_ / "set" / name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        // Returns the compiler's verdict; the errors and warnings it produced are left in
        // `messages`.
        return catalogue_compiler::CompileCatalogue(Manifest(), Output(), Depfile(), messages);
    }
    std::string Manifest() const { return (dir_ / "set" / "manifest.txt").string(); }
    std::string Output() const { return (dir_ / "catalogue.cpp").string(); }
    std::string Depfile() const { return (dir_ / "catalogue.cpp.d").string(); }
    std::string File(const std::string& name) const { return (dir_ / "set" / name).string(); }

    fs::path dir_;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "LINE:COLUMN" of the first `text` in `manifest` (a byte-order mark is no column). An '@'
// in `text` marks the place inside it; without one, the place is where `text` starts.
std::string PlaceOf(const std::string& manifest, std::string text) {
    // Example: "name =@" becomes "name =" with mark 6, so the place is the column just after the
    // '='. For slot 0's emptied name line that gives "7:7".
    std::size_t mark = text.find('@');
    if (mark == std::string::npos) {
        mark = 0;
    } else {
        text.erase(mark, 1);
    }
    const std::size_t bom = manifest.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    // The first match wins. Texts such as "[slot 0]\nname = X" or "req\n" are chosen to be long
    // enough to pass over earlier matches.
    std::size_t at = manifest.find(text, bom);
    if (at == std::string::npos) {
        // ADD_FAILURE records the miss without stopping the test; "?" then keeps the expected
        // message from matching as well.
        ADD_FAILURE() << "'" << text << "' is not in the manifest";
        return "?";
    }
    at += mark;
    std::size_t line = 1;
    std::size_t lineStart = bom;
    // Counts the newlines before the place. lineStart ends on the byte after the last of them, so
    // the column is 1-based. For example, "[slot 20]" in the base text has ten newlines before it
    // and gives "11:1".
    for (std::size_t i = bom; i < at; ++i) {
        if (manifest[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return std::to_string(line) + ":" + std::to_string(at - lineStart + 1);
}

// One refused data set: how to spoil the base set, and where the error must point and what it must
// say.
struct BadCase {
    const char* what;
    // Edits a fresh copy of the base DataSet in place.
    std::function<void(DataSet&)> spoil;
    std::string at;      // text in the spoilt manifest whose place the message names; empty:
                         // a message about the manifest as a whole
    std::string where;   // "slot N", "info request", ...
    std::string message; // a distinctive part of the text
};

} // namespace

TEST_F(CatalogueCompiler, GoodDataSetCompiles) {
    DataSet set;
    // The longest name allowed, and the longest stream: as many records as a walk visits,
    // then the end record.
    set.Replace("name = BETA_CZ", "name = " + std::string(MAX_NAME_CHARS - 3, 'N') + "_CZ");
    ImageBuilder long_stream;
    for (int i = 0; i < MAX_RECORDS; ++i) {
        long_stream.Filler(9, 0xFFF);
    }
    // b.bin gets exactly MAX_RECORDS fillers and then the end record; one more filler is the "4101
    // records" refusal.
    set.files["b.bin"] = long_stream.End().Bytes();
    catalogue_compiler::Messages messages;
    ASSERT_TRUE(Compile(set, &messages));
    EXPECT_THAT(messages.errors, IsEmpty());
    EXPECT_THAT(messages.warnings, IsEmpty());

    const std::string source = ReadText(Output());
    // Slot 0's entry points at arrays named after its number, VERSION_00 and IMAGE_00.
    EXPECT_THAT(source, HasSubstr("{\"ALPHA_EN\", VERSION_00, IMAGE_00}"));
    EXPECT_THAT(source, HasSubstr("VERSION_20[2] = {0x10, 0x0A}"));
    // Slots without a section, such as 1 to 19 here, come out as three null pointers.
    EXPECT_THAT(source, HasSubstr("{nullptr, nullptr, nullptr}"));
    // The request's first two bytes are its record header: the type byte and 0x28, a payload
    // length of 40.
    EXPECT_THAT(source, HasSubstr("infoRequest[STORED_REQUEST_BYTES] = {\n    0x01, 0x28,"));
    // A good run must leave no temporary file next to the output.
    EXPECT_FALSE(fs::exists(Output() + ".tmp"));
    // The build reruns when any input changes.
    const std::string deps = ReadText(Depfile());
    // Each input is expected under its absolute path, the bridge request in its subfolder
    // included.
    for (const char* input : {"manifest.txt", "info.bin", "req/bridge.bin", "a.bin", "b.bin"}) {
        EXPECT_THAT(deps, HasSubstr(fs::absolute(File(input)).string())) << input;
    }
}

TEST_F(CatalogueCompiler, WindowsLineEndingsAndBlanksAreAccepted) {
    DataSet set;
    std::string crlf;
    for (char c : set.manifest) {
        // Every newline becomes a blank, a tab, CR and newline, so every line, blank ones too,
        // ends in trailing whitespace and a Windows line ending.
        crlf += c == '\n' ? std::string(" \t\r\n") : std::string(1, c);
    }
    set.manifest = crlf;
    catalogue_compiler::Messages messages;
    EXPECT_TRUE(Compile(set, &messages));
    EXPECT_THAT(messages.errors, IsEmpty());
    // BETA_CZ's line now ends "BETA_CZ \t\r"; the name must come out without the blank, tab and
    // CR.
    EXPECT_THAT(ReadText(Output()), HasSubstr("{\"BETA_CZ\", VERSION_20, IMAGE_20}"));
}

// The build relies on the exit status; the maker reads the message on stderr, in the form
// an editor jumps from, and checks a data set without writing anything (--check).
TEST_F(CatalogueCompiler, CommandLine) {
    DataSet set;
    catalogue_compiler::Messages ignored;
    catalogue_compiler::Summary summary;
    ASSERT_TRUE(Compile(set, &ignored));
    // The digest is taken through the library, so the tool's --check line can be compared against
    // it.
    ASSERT_TRUE(catalogue_compiler::CheckCatalogue(Manifest(), &ignored, &summary));
    const std::string tool = KESTREL_CATALOGUE_TOOL;
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string log = (dir_ / "stderr.txt").string();
    auto run = [&](const std::string& args) {
        // The tool's stdout and stderr go to files in the test folder, so each run's output can be
        // read back.
        const int status = std::system((tool + " " + args + " >" + out + " 2>" + log).c_str());
        // A run that did not exit normally gives -1, which matches neither expected status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run(Manifest() + " " + Output()), 0);
    EXPECT_TRUE(fs::exists(Output()));
    // A good compile prints nothing on stdout.
    EXPECT_EQ(ReadText(out), "");

    fs::remove(Output());
    // --check takes only the manifest; since the output was removed above, its absence shows that
    // the check wrote none.
    EXPECT_EQ(run("--check " + Manifest()), 0);
    EXPECT_FALSE(fs::exists(Output()));
    // The line gives the manifest path, the count of filled slots, the digest CheckCatalogue
    // reported and a sequence number.
    EXPECT_EQ(ReadText(out),
              Manifest() + ": 2 slots filled, sha256 " + summary.digest + ", sequence 0\n");

    // Ten bytes are fewer than the 16-byte header, so slot 0 fails. Compile runs here only to
    // write the short a.bin into the set folder; its false result is not checked.
    set.files["a.bin"].resize(10);
    Compile(set, &ignored);
    // The compiling form and the checking form must both exit 1, leave no output and print the
    // same single error line.
    for (const std::string& args : {Manifest() + " " + Output(), "--check " + Manifest()}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args), 1);
        EXPECT_FALSE(fs::exists(Output()));
        // The place is where "a.bin" stands in the manifest, 9:9, the image value of slot 0.
        EXPECT_EQ(ReadText(log), Manifest() + ":" + PlaceOf(set.manifest, "a.bin") +
                                     ": error: slot 0: a.bin: offset 10: the image has 10 "
                                     "bytes, fewer than its 16-byte header\n");
    }
}

// The data set's digest covers every byte the program is given, and nothing else.
TEST_F(CatalogueCompiler, DigestNamesTheDataSet) {
    // Compiles a set and returns the digest from CheckCatalogue. It also checks that the compiled
    // source embeds that digest and the count of 2 filled slots.
    auto digest = [&](const DataSet& set) {
        catalogue_compiler::Messages messages;
        catalogue_compiler::Summary summary;
        Compile(set, &messages);
        EXPECT_TRUE(catalogue_compiler::CheckCatalogue(Manifest(), &messages, &summary));
        EXPECT_EQ(summary.entries, 2);
        EXPECT_THAT(ReadText(Output()),
                    AllOf(HasSubstr("FirmwareCatalogueEntries = 2;"),
                          HasSubstr("FirmwareCatalogueDigest[] = \"" + summary.digest + "\"")));
        return summary.digest;
    };
    const DataSet base;
    const std::string first = digest(base);
    // 64 lowercase hex digits: the 32 bytes of a SHA-256 written out.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);

    DataSet commented = base; // comments, blanks and file names are not data
    commented.Replace("name = ALPHA_EN", "name =   ALPHA_EN   # the English one");
    // This hits the first "a.bin", slot 0's image line. The old a.bin stays in the folder
    // unreferenced, and it must not change the digest either.
    commented.Replace("a.bin", "renamed.bin");
    commented.files["renamed.bin"] = commented.files["a.bin"];
    EXPECT_EQ(digest(commented), first);

    // Each change alters one kind of data: a name, a version byte, a slot number, an image byte,
    // the last of info.bin's 42 bytes, and the first payload byte of the bridge request.
    const std::function<void(DataSet&)> changes[] = {
        [](DataSet& s) { s.Replace("ALPHA_EN", "ALPHA_FR"); },
        [](DataSet& s) { s.Replace("02 01", "02 02"); },
        [](DataSet& s) { s.Replace("[slot 20]", "[slot 19]"); },
        [](DataSet& s) { s.files["b.bin"].back() = 0x10; }, // another end byte
        [](DataSet& s) { s.files["info.bin"][41] ^= 1; },
        [](DataSet& s) { s.files["req/bridge.bin"][2] ^= 1; },
    };
    // Each change starts from the base set, so a differing digest comes from that change alone.
    for (const auto& change : changes) {
        DataSet changed = base;
        change(changed);
        EXPECT_NE(digest(changed), first);
    }
}

// What a maker writes by hand: comments after values, a byte-order mark from an editor,
// numbers with leading zeros.
TEST_F(CatalogueCompiler, HandWrittenManifestsAreRead) {
    DataSet set;
    // The mark goes before "# test data set"; PlaceOf skips it, so lines and columns read as they
    // would without it.
    set.manifest = "\xEF\xBB\xBF" + set.manifest;
    // A leading zero is allowed: "00" is slot 0, and a comment may follow a section header.
    set.Replace("[slot 0]", "[slot 00]   # first");
    set.Replace("name = ALPHA_EN", "name = ALPHA_EN\t# English, not part of the name");
    // "002" is read as the byte 0x02, as the source check below shows, and the comment is dropped.
    set.Replace("version = 02 01", "version = 002 01 # shown as 01.02");
    // A '#' with nothing after it is an empty comment, leaving "b.bin" as the value.
    set.Replace("image = b.bin", "image = b.bin #");
    set.Replace("name = BETA_CZ", "name = BETA#CZ"); // no blank before it: not a comment
    catalogue_compiler::Messages messages;
    ASSERT_TRUE(Compile(set, &messages)) << testing::PrintToString(messages.errors);
    EXPECT_THAT(messages.warnings, IsEmpty());
    const std::string source = ReadText(Output());
    EXPECT_THAT(source, HasSubstr("{\"ALPHA_EN\", VERSION_00, IMAGE_00}"));
    EXPECT_THAT(source, HasSubstr("VERSION_00[2] = {0x02, 0x01}"));
    EXPECT_THAT(source, HasSubstr("{\"BETA#CZ\", VERSION_20, IMAGE_20}"));
}

// The example of docs/catalogue.md, as it stands there, compiles: the doc cannot rot.
TEST_F(CatalogueCompiler, DocumentedExampleCompiles) {
    // The macro and the literal join into one path at compile time.
    const std::string doc = ReadText(KESTREL_SOURCE_DIR "/docs/catalogue.md");
    const std::size_t section = doc.find("## Preparing a maker's data set");
    ASSERT_NE(section, std::string::npos);
    // The block runs from the first "```\n" after the heading to the next one. An opening fence
    // with text after the backticks does not match "```\n", so the search would land on a later
    // fence.
    const std::size_t begin = doc.find("```\n", section);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = doc.find("```\n", begin + 4);
    ASSERT_NE(end, std::string::npos);
    DataSet set;
    // begin + 4 skips the opening fence and its newline; the closing fence is left out.
    set.manifest = doc.substr(begin + 4, end - begin - 4);
    // The files it names, with contents of the right shape.
    set.files = {
        {"info.bin", testsupport::StoredRequest(0x49)},
        {"bridge.bin", testsupport::StoredRequest(0x42)},
        {"model_en.bin",
         ImageBuilder().Header(0x0B01, 0x0235, 0x013F).Send(Packet(9)).End().Bytes()},
    };
    catalogue_compiler::Messages messages;
    ASSERT_TRUE(Compile(set, &messages)) << testing::PrintToString(messages.errors);
    EXPECT_THAT(messages.warnings, IsEmpty());
    const std::string source = ReadText(Output());
    EXPECT_THAT(source, HasSubstr("{\"MODEL_EN\", VERSION_00, IMAGE_00}"));
    EXPECT_THAT(source, HasSubstr("VERSION_00[2] = {0x02, 0x01}"));
}

// Two slots of one name compile, with a warning at the second.
TEST_F(CatalogueCompiler, WarnsAboutTwoSlotsOfOneName) {
    DataSet set;
    set.Replace("name = BETA_CZ", "name = ALPHA_EN");
    catalogue_compiler::Messages messages;
    EXPECT_TRUE(Compile(set, &messages));
    EXPECT_THAT(messages.warnings,
                testing::ElementsAre(Manifest() + ":12:8: warning: slot 20: the name 'ALPHA_EN' "
                                                  "is also the name of slot 0 (line 7); the lists "
                                                  "that show names cannot tell them apart"));
}

TEST_F(CatalogueCompiler, RefusesBadDataSets) {
    // Returns a spoiler that puts the given bytes into a.bin, the image of slot 0.
    auto image = [](const ByteString& bytes) {
        return [bytes](DataSet& set) { set.files["a.bin"] = bytes; };
    };
    // One filler more than MAX_RECORDS. The fillers take 2 bytes each, so the expected offset 8216
    // = 16 + 4100 × 2 is the start of the 4101st record.
    ImageBuilder tooManyRecords;
    for (int i = 0; i < MAX_RECORDS + 1; ++i) {
        tooManyRecords.Filler();
    }
    tooManyRecords.End();
    // 18446744073709551616 is one past the largest 64-bit unsigned value, so it must be reported,
    // not wrapped. The long name has MAX_NAME_CHARS + 1 characters; the message gives 166 and the
    // limit 165.
    const BadCase cases[] = {
        {"slot number out of range", [](DataSet& s) { s.Replace("[slot 20]", "[slot 21]"); },
         "[slot 21]", "slot 21", "slot number 21 is out of range 0 to 20"},
        {"negative slot number", [](DataSet& s) { s.Replace("[slot 20]", "[slot -1]"); },
         "[slot -1]", "slot -1", "slot number -1 is out of range 0 to 20"},
        {"slot number of 20 digits",
         [](DataSet& s) { s.Replace("[slot 20]", "[slot 18446744073709551616]"); }, "[slot 1844",
         "slot 18446744073709551616", "slot number 18446744073709551616 is out of range 0 to 20"},
        {"slot given twice",
         [](DataSet& s) {
             s.manifest += "\n[slot 0]\nname = X_EN\nversion = 1 2\nimage = b.bin\n";
         },
         "[slot 0]\nname = X", "slot 0", "slot 0 is given twice (first on line 6)"},
        {"slot number not a number", [](DataSet& s) { s.Replace("[slot 20]", "[slot x]"); },
         "[slot x]", "slot x", "slot number 'x' is not a number"},
        {"slot without an image", [](DataSet& s) { s.Replace("image = b.bin\n", ""); }, "[slot 20]",
         "slot 20", "lacks image"},
        {"slot with a name only",
         [](DataSet& s) { s.Replace("version = 02 01\nimage = a.bin\n", ""); }, "[slot 0]",
         "slot 0", "lacks version, image"},
        {"empty name", [](DataSet& s) { s.Replace("name = ALPHA_EN", "name ="); }, "name =@",
         "slot 0", "the name is empty"},
        {"name that is only a comment",
         [](DataSet& s) { s.Replace("name = ALPHA_EN", "name = # ALPHA_EN"); }, "name =@", "slot 0",
         "the name is empty"},
        {"name not printable", [](DataSet& s) { s.Replace("ALPHA_EN", "ALP\x01HA_EN"); }, "\x01",
         "slot 0", "byte 0x01, which is not printable ASCII"},
        {"name with a byte above ASCII", [](DataSet& s) { s.Replace("ALPHA_EN", "ALPH\xC3\xA9"); },
         "\xC3", "slot 0", "byte 0xC3, which is not printable ASCII"},
        {"byte-order mark inside a name",
         [](DataSet& s) {
             // The literal is split so the hex escape ends at 0xBF; joined, the 'A' of "ALPHA_EN"
             // would be read as another hex digit of the escape.
             s.Replace("ALPHA_EN", "\xEF\xBB\xBF"
                                   "ALPHA_EN");
         },
         "\xEF", "slot 0", "byte 0xEF, which is not printable ASCII"},
        {"name too long",
         [](DataSet& s) { s.Replace("ALPHA_EN", std::string(MAX_NAME_CHARS - 2, 'A') + "_EN"); },
         "AAAA", "slot 0", "the name has 166 characters; at most 165"},
        {"version not two bytes", [](DataSet& s) { s.Replace("02 01", "02 01 03"); }, "02 01 03",
         "slot 0", "is not two hexadecimal bytes"},
        {"version not hexadecimal", [](DataSet& s) { s.Replace("10 0A", "1G 0A"); }, "1G 0A",
         "slot 20", "'1G' is not hexadecimal"},
        {"version with a comment glued on", [](DataSet& s) { s.Replace("10 0A", "10 0A#x"); },
         "0A#x", "slot 20", "'0A#x' is not hexadecimal"},
        {"version byte above FF", [](DataSet& s) { s.Replace("10 0A", "10 1FF"); }, "1FF",
         "slot 20", "version byte '1FF' is out of range 00 to FF"},
        {"negative version byte", [](DataSet& s) { s.Replace("10 0A", "-1 0A"); }, "-1 0A",
         "slot 20", "version byte '-1' is out of range 00 to FF"},
        {"unknown key", [](DataSet& s) { s.Replace("image = b.bin", "picture = b.bin"); },
         "picture", "slot 20", "unknown key 'picture'"},
        {"key given twice",
         [](DataSet& s) { s.Replace("image = b.bin", "name = B\nimage = b.bin"); }, "name = B\n",
         "slot 20", "'name' is given twice (first on line 12)"},
        {"key before any section", [](DataSet& s) { s.manifest = "name = X\n" + s.manifest; },
         "name = X", "manifest", "'name' stands before any section"},
        {"line without '='", [](DataSet& s) { s.Replace("image = b.bin", "image b.bin"); },
         "image b.bin", "slot 20", "line 'image b.bin' is not 'key = value'"},
        {"unknown section", [](DataSet& s) { s.Replace("[slot 20]", "[slat 20]"); }, "[slat 20]",
         "manifest", "unknown section '[slat 20]'"},
        {"image file missing", [](DataSet& s) { s.files.erase("a.bin"); }, "a.bin", "slot 0",
         "file 'a.bin' is missing or not a regular file"},
        {"image is a folder", [](DataSet& s) { s.Replace("image = a.bin", "image = req"); },
         "req\n", "slot 0", "file 'req' is missing or not a regular file"},
        {"image shorter than its header", image(ByteString(10, 0x01)), "a.bin", "slot 0",
         "a.bin: offset 10: the image has 10 bytes, fewer than its 16-byte header"},
        {"header only", image(ImageBuilder().Bytes()), "a.bin", "slot 0",
         "a.bin: offset 16: the record stream has no end record within the file"},
        {"payload runs past the end", image([] {
             // Send(4) starts at 16, and its 6 bytes end at 22. Send(100) claims 102 bytes there
             // and End adds 1, so the file has 125 bytes. Cutting 50 leaves 75, so only 51 of the
             // 100 payload bytes remain after the record at 22.
             ByteString b = ImageBuilder().Send(Packet(4)).Send(Packet(100)).End().Bytes();
             b.resize(b.size() - 50);
             return b;
         }()),
         "a.bin", "slot 0", "a.bin: offset 22: the record's payload of 100 bytes runs past"},
        {"record header cut off", image(ImageBuilder().Send(Packet(3)).Raw({0x01}).Bytes()),
         "a.bin", "slot 0", "a.bin: offset 21: the record header runs past the end"},
        {"no end record within the file", image(ImageBuilder().Send(Packet(3)).Filler().Bytes()),
         "a.bin", "slot 0", "a.bin: offset 23: the record stream has no end record within"},
        {"4101 records before the end record", image(tooManyRecords.Bytes()), "a.bin", "slot 0",
         "a.bin: offset 8216: the record stream has more than 4100 records before its end "
         "record"},
        {"stored request of another type",
         [](DataSet& s) { s.files["info.bin"][0] = RT_SEND_SLOW; }, "info.bin", "info request",
         "info.bin: offset 0: a stored request must be an RT_SEND record of 40 payload bytes"},
        {"stored request of another length", [](DataSet& s) { s.files["req/bridge.bin"][1] = 39; },
         "req/bridge.bin", "bridge request",
         "req/bridge.bin: offset 0: a stored request must be an RT_SEND record"},
        {"stored request too long", [](DataSet& s) { s.files["info.bin"].push_back(0); },
         "info.bin", "info request",
         "offset 42: a stored request must be 42 bytes long, this "
         "file has 43"},
        {"stored request too short", [](DataSet& s) { s.files["info.bin"].resize(30); }, "info.bin",
         "info request",
         "offset 30: a stored request must be 42 bytes long, this "
         "file has 30"},
        {"stored request missing", [](DataSet& s) { s.Replace("info = info.bin\n", ""); },
         "[requests]", "info request", "needs 'info' and 'bridge'"},
        {"no requests at all",
         [](DataSet& s) {
             // With the whole section gone, the error has no place in the text, so `at` is empty
             // and the message names only the manifest.
             s.Replace("[requests]\ninfo = info.bin\nbridge = req/bridge.bin\n", "");
         },
         "", "requests", "no [requests] section"},
    };
    // Each case starts from a fresh base set.
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        DataSet set;
        c.spoil(set);
        // An output of an earlier, good run must not survive a refused one either.
        std::ofstream(Output()) << "// stale";
        std::ofstream(Depfile()) << "stale:";
        catalogue_compiler::Messages messages;
        EXPECT_FALSE(Compile(set, &messages));
        EXPECT_FALSE(fs::exists(Output()));
        EXPECT_FALSE(fs::exists(Output() + ".tmp"));
        EXPECT_FALSE(fs::exists(Depfile()));

        // An empty `at` expects the path alone; otherwise the path and LINE:COLUMN.
        const std::string place =
            c.at.empty() ? Manifest() : Manifest() + ":" + PlaceOf(set.manifest, c.at);
        // Other errors may come too; one of them must carry the place, the section and the
        // distinctive text.
        EXPECT_THAT(messages.errors,
                    Contains(AllOf(testing::StartsWith(place + ": error: " + c.where + ": "),
                                   HasSubstr(c.message))));
    }
}

TEST_F(CatalogueCompiler, WarnsButCompiles) {
    // One case: b.bin's bytes for slot 20, and the start of the warning expected, if any.
    struct WarnCase {
        const char* what;
        ByteString b;
        std::string message; // empty: no warning
    };
    // Header takes codeH, codeB, a third field and, where given, a status byte; a.bin of slot 0
    // has codeH 0x0B01 and codeB 0x0235. The offsets show status at 0 and codeH at 6. The one-byte
    // end record sits at 16, so bytes behind it start at 17.
    const WarnCase cases[] = {
        {"status reported at run time",
         ImageBuilder().Header(0x0B02, 0x0235, 1, 0x07).End().Bytes(),
         "slot 20: b.bin: offset 0: status 0x07 is neither 0x01 nor 0xFE"},
        {"same codeH and codeB as a valid slot before it",
         ImageBuilder().Header(0x0B01, 0x0235, 0x0200).End().Bytes(),
         "slot 20: b.bin: offset 6: codeH 0x0B01 and codeB 0x0235 are those of slot 0"},
        {"bytes behind the end record",
         ImageBuilder().Header(0x0B02, 0x0235, 1).End().Raw({1, 2}).Bytes(),
         "slot 20: b.bin: offset 17: 2 bytes behind the end record are never read"},
        {"same codes, but skipped", ImageBuilder().Header(0x0B01, 0x0235, 1, 0xFE).End().Bytes(),
         ""},
        {"same codeH, other codeB", ImageBuilder().Header(0x0B01, 0x0236, 1).End().Bytes(), ""},
    };
    // Each case replaces only b.bin; slot 0 stays as in the base set.
    for (const WarnCase& c : cases) {
        SCOPED_TRACE(c.what);
        DataSet set;
        set.files["b.bin"] = c.b;
        catalogue_compiler::Messages messages;
        EXPECT_TRUE(Compile(set, &messages));
        EXPECT_THAT(messages.errors, IsEmpty());
        if (c.message.empty()) {
            EXPECT_THAT(messages.warnings, IsEmpty());
        } else {
            // 14:9 is "b.bin" in "image = b.bin", the place every image warning names. ElementsAre
            // demands exactly one warning.
            EXPECT_THAT(messages.warnings, testing::ElementsAre(testing::StartsWith(
                                               Manifest() + ":14:9: warning: " + c.message)));
        }
    }
}
