// A maker's side of bundles, through kestrel-catalogue as a maker runs it: a key made once
// and never overwritten, a data set signed into a bundle that the loader accepts with the
// public key alone, and --check telling what a bundle holds and whose signature it bears.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bundle/load.h"
#include "tests/support/image_builder.h"
#include "tests/support/run_tool_posix.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::ByteString;
using testsupport::ImageBuilder;
using testsupport::Packet;
using testsupport::ToolRun;

namespace {

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const ByteString& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The key id a .pub file's key has: the first 8 bytes of its SHA-256, in hexadecimal.
std::string KeyIdOfPubFile(const fs::path& path) {
    const std::string text = ReadAll(path);
    const std::string tag = "kestrel-ed25519-public ";
    const std::size_t at = text.find(tag);
    if (at == std::string::npos || text.size() < at + tag.size() + 64) {
        ADD_FAILURE() << "no key line in " << text;
        return "";
    }
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        key[i] =
            static_cast<uint8_t>(std::stoi(text.substr(at + tag.size() + 2 * i, 2), nullptr, 16));
    }
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, key, sizeof key);
    std::string id;
    char two[3];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        id += two;
    }
    return id;
}

class CatalogueTool : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        dir_ = fs::temp_directory_path() /
               ("kestrel-catalogue-tool-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "manifest.txt") << "sequence = 12   # the release of June\n"
                                                "[requests]\ninfo = info.bin\nbridge = bridge.bin\n"
                                                "[slot 2]\nname = MAKER_EN\nversion = 02 01\n"
                                                "image = a.bin\n";
        WriteBytes(dir_ / "info.bin", testsupport::StoredRequest(0x49));
        WriteBytes(dir_ / "bridge.bin", testsupport::StoredRequest(0x42));
        WriteBytes(dir_ / "a.bin",
                   ImageBuilder().Header(0x0B01, 0x0235, 0x013F).Send(Packet(170)).End().Bytes());
    }
    void TearDown() override {
        unsetenv("SOURCE_DATE_EPOCH");
        fs::remove_all(dir_);
    }
    ToolRun Run(const std::vector<std::string>& args) {
        return testsupport::RunTool(KESTREL_CATALOGUE_TOOL, args, dir_);
    }
    fs::path dir_;
};

} // namespace

TEST_F(CatalogueTool, KeygenMakesAKeyOnceAndNeverOverwrites) {
    ToolRun run = Run({"--keygen", "acme"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ModeOf(dir_ / "acme.key"), 0600u);
    EXPECT_EQ(ModeOf(dir_ / "acme.pub"), 0644u);
    const std::string id = KeyIdOfPubFile(dir_ / "acme.pub");
    EXPECT_THAT(run.out, HasSubstr("acme.pub: the public key, key id " + id));
    EXPECT_THAT(ReadAll(dir_ / "acme.key"), HasSubstr("kestrel-ed25519-secret "));

    const std::string secret = ReadAll(dir_ / "acme.key");
    const std::string pub = ReadAll(dir_ / "acme.pub");
    run = Run({"--keygen", "acme"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "acme.key: error: it exists already, and a key is never overwritten\n");
    // Only the public half left: still nothing is made or replaced.
    fs::remove(dir_ / "acme.key");
    run = Run({"--keygen", "acme"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "acme.pub: error: it exists already, and a key is never overwritten\n");
    EXPECT_FALSE(fs::exists(dir_ / "acme.key"));
    EXPECT_EQ(ReadAll(dir_ / "acme.pub"), pub);
    EXPECT_NE(secret, "");
}

TEST_F(CatalogueTool, SignMakesABundleTheLoaderTakesWithThePublicKey) {
    ASSERT_EQ(Run({"--keygen", "acme"}).status, 0);
    ASSERT_EQ(Run({"--keygen", "other"}).status, 0);
    const std::string id = KeyIdOfPubFile(dir_ / "acme.pub");
    const ToolRun manifest = Run({"--check", "manifest.txt"});
    ASSERT_EQ(manifest.status, 0) << manifest.err;
    const std::size_t at = manifest.out.find("sha256 ");
    ASSERT_NE(at, std::string::npos);
    const std::string digest = manifest.out.substr(at + 7, 64);

    setenv("SOURCE_DATE_EPOCH", "1767225600", 1);
    ToolRun run = Run({"--sign", "acme.key", "manifest.txt", "out.kcat"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "out.kcat: 1 slots filled, sha256 " + digest + ", sequence 12, key " + id + "\n");
    EXPECT_EQ(run.err, "");
    // The same data set, key and time make the same bytes.
    const std::string first = ReadAll(dir_ / "out.kcat");
    ASSERT_EQ(Run({"--sign", "acme.key", "manifest.txt", "again.kcat"}).status, 0);
    EXPECT_EQ(ReadAll(dir_ / "again.kcat"), first);

    bundle::BundleLoadRequest request;
    request.path = (dir_ / "out.kcat").string();
    request.keysDir = (dir_ / "no-keys.d").string();
    request.trustFiles = {(dir_ / "acme.pub").string()};
    request.compiledSequence = 12;
    const bundle::BundleLoad load = bundle::LoadBundle(request);
    ASSERT_TRUE(load.Loaded()) << load.message;
    EXPECT_EQ(load.bundle->Info().digest, digest);
    EXPECT_EQ(load.bundle->Info().keyId, id);
    EXPECT_EQ(load.bundle->Info().sequence, 12u);
    EXPECT_EQ(load.bundle->Info().created, 1767225600u);
    EXPECT_STREQ(load.bundle->GetCatalogue().slots[2].name, "MAKER_EN");

    // --check tells what it holds, and whose signature holds, without the secret key.
    const std::string told = "out.kcat: firmware bundle, format 1\n"
                             "  key id     " +
                             id +
                             "\n"
                             "  sequence   12\n"
                             "  created    2026-01-01 00:00:00 UTC\n"
                             "  slots      1 filled\n"
                             "    2  MAKER_EN ver. 01.02, 189 bytes\n"
                             "  sha256     " +
                             digest + "\n";
    run = Run({"--check", "out.kcat"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, told + "  signature  not checked: name the maker's public key with "
                              "--trust KEY.pub\n");
    run = Run({"--check", "out.kcat", "--trust", "other.pub", "--trust", "acme.pub"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, told + "  signature  holds for key " + id + "\n");
    run = Run({"--check", "out.kcat", "--trust=other.pub"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, testing::StartsWith("out.kcat: error: is signed with key " + id +
                                             ", which is not a trusted key (trusted: "));

    // A changed byte is told by --check --trust, as by the loader.
    std::string altered = first;
    altered[200] ^= 1;
    std::ofstream(dir_ / "altered.kcat", std::ios::binary) << altered;
    run = Run({"--check", "altered.kcat", "--trust", "acme.pub"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "altered.kcat: error: does not match its signature: the file is damaged "
                       "or was altered\n");
}

// What --sign refuses, leaving its inputs and any non-regular output as they were.
TEST_F(CatalogueTool, SignRefusesWithAReason) {
    ASSERT_EQ(Run({"--keygen", "acme"}).status, 0);
    fs::create_directory(dir_ / "folder");
    std::ofstream(dir_ / "bad.txt") << "[requests]\ninfo = info.bin\nbridge = bridge.bin\n";
    const std::string manifest = ReadAll(dir_ / "manifest.txt");
    const std::string key = ReadAll(dir_ / "acme.key");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--sign", "acme.key", "manifest.txt", "manifest.txt"},
         1,
         "manifest.txt: error: the output would replace one of the files it is made from"},
        {{"--sign", "acme.key", "manifest.txt", "acme.key"},
         1,
         "acme.key: error: the output would replace one of the files it is made from"},
        {{"--sign", "acme.key", "manifest.txt", "folder"},
         1,
         "folder: error: the output cannot be written: it is a folder"},
        {{"--sign", "acme.pub", "manifest.txt", "out.kcat"},
         1,
         "acme.pub: error: is no KESTREL secret key: its key line does not start with "
         "'kestrel-ed25519-secret'"},
        {{"--sign", "none.key", "manifest.txt", "out.kcat"},
         1,
         "none.key: error: the secret key cannot be read: No such file or directory"},
        {{"--sign", "acme.key", "bad.txt", "out.kcat"},
         1,
         "bad.txt: error: manifest: the data set fills no slot"},
        {{"--sign", "acme.key", "manifest.txt"}, 2, "a MANIFEST and an OUTPUT are needed"},
        {{"--trust", "acme.pub", "manifest.txt", "out.cpp"},
         2,
         "--trust goes with --check FILE.kcat"},
        {{"--check", "manifest.txt", "--trust", "acme.pub"},
         2,
         "--trust checks a bundle's signature; manifest.txt is no bundle"},
        {{"--keygen", "x", "--sign", "acme.key", "manifest.txt", "out.kcat"}, 2, "give one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::ofstream(dir_ / "out.kcat") << "an earlier bundle";
        const ToolRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_EQ(ReadAll(dir_ / "manifest.txt"), manifest);
        EXPECT_EQ(ReadAll(dir_ / "acme.key"), key);
        EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
        if (c.status == 1 && c.args.back() == "out.kcat" && c.args[2] == "bad.txt") {
            EXPECT_FALSE(fs::exists(dir_ / "out.kcat")) << "an earlier bundle outlived a refusal";
        }
    }
    // A secret key that others may read still signs, with a warning.
    fs::permissions(dir_ / "acme.key", fs::perms::others_read, fs::perm_options::add);
    const ToolRun run = Run({"--sign", "acme.key", "manifest.txt", "out.kcat"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "acme.key: warning: other users may read this secret key (chmod 600 it)\n");
}
