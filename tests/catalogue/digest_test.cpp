// The digest that names a data set: SHA-256 against the standard's own examples, fed whole
// and in pieces that cross the 64-byte blocks; and the digest of the development data set,
// pinned, so that the digests programs and tools print stay what they have always been.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "bundle/digest.h"
#include "tools/catalogue/compiler.h"
#include "tools/devdata/devdata.h"

namespace {

std::string Digest(const std::string& text, std::size_t piece) {
    bundle::Sha256 sha;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::string part = text.substr(at, piece);
        sha.Add(reinterpret_cast<const uint8_t*>(part.data()), part.size());
    }
    return sha.HexDigest();
}

} // namespace

TEST(Sha256, StandardExamples) {
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first block's padding.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{1000000}}) {
            EXPECT_EQ(Digest(c.text, piece), c.digest) << c.text.size() << " bytes by " << piece;
        }
    }
}

// The development data set of the default seed, as kestrel-catalogue --check and every
// program built from it name it. The value was printed by the compiler's first, hand-written
// SHA-256 and agrees with Python's hashlib over the same bytes.
TEST(Sha256, DevelopmentDataSetKeepsItsDigest) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("kestrel-digest-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    std::string error;
    ASSERT_TRUE(devdata::WriteDataSet(devdata::MakeDevelopmentDataSet(devdata::DEFAULT_SEED),
                                      dir.string(), devdata::DEFAULT_SEED, &error))
        << error;
    catalogue_compiler::Messages messages;
    catalogue_compiler::Summary summary;
    EXPECT_TRUE(
        catalogue_compiler::CheckCatalogue((dir / "manifest.txt").string(), &messages, &summary));
    EXPECT_EQ(summary.entries, 20);
    EXPECT_EQ(summary.digest, "0308578a1081144e72424e6e7bee89e083c12d43d46c05af23b389e6a37c1a9c");
    fs::remove_all(dir);
}
