// The digest that names a data set: SHA-256 against the standard's own examples, fed whole
// and in pieces that cross the 64-byte blocks.
#include <gtest/gtest.h>

#include <string>

#include "tools/catalogue/sha256.h"

namespace {

std::string Digest(const std::string& text, std::size_t piece) {
    catalogue_compiler::Sha256 sha;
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
