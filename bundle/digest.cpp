// SHA-256 through libsodium, and hexadecimal text.
#include "bundle/digest.h"

#include <cstdio>
#include <cstdlib>

namespace bundle {

void EnsureSodium() {
    // sodium_init() may be called any number of times and from several threads; it
    // returns 1 when it had already run.
    static const bool ready = sodium_init() >= 0;
    // The flag is a function-local static, so sodium_init runs once and every later call sees its
    // result; a failure therefore aborts on each call, not only the first.
    if (!ready) {
        std::fputs("libsodium cannot be initialised\n", stderr);
        std::abort();
    }
}

Sha256::Sha256() {
    EnsureSodium();
    // EnsureSodium comes first, so libsodium is ready before any hashing state is set up.
    crypto_hash_sha256_init(&state_);
}

void Sha256::Add(const uint8_t* bytes, std::size_t size) {
    crypto_hash_sha256_update(&state_, bytes, size);
}

Sha256Digest Sha256::Finish() {
    Sha256Digest digest{};
    crypto_hash_sha256_final(&state_, digest.data());
    return digest;
}

std::string Sha256::HexDigest() {
    const Sha256Digest digest = Finish();
    return HexText(digest.data(), digest.size());
}

Sha256Digest Sha256Of(const uint8_t* bytes, std::size_t size) {
    Sha256 sha;
    sha.Add(bytes, size);
    return sha.Finish();
}

std::string HexText(const uint8_t* bytes, std::size_t size) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high nibble comes first: the byte 0xA7 gives "a7".
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

bool ParseHex(const std::string& text, uint8_t* bytes, std::size_t size) {
    // For size 32 the text must be exactly 64 digits; 63 or 65 are refused before any byte is
    // written.
    if (text.size() != size * 2) {
        return false;
    }
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (std::size_t i = 0; i < size; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        // On a bad pair, the bytes before it have already been written.
        if (high < 0 || low < 0) {
            return false;
        }
        // The pair "Af" gives 0xAF.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

} // namespace bundle
