// SHA-256, for the digest that names a firmware data set, and the hexadecimal form in
// which every digest and key id is shown. The hashing is libsodium's.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bundle {

constexpr std::size_t SHA256_BYTES = 32;
using Sha256Digest = std::array<uint8_t, SHA256_BYTES>;

// Makes libsodium ready for use (once per process; safe from any thread). Aborts the
// program if it cannot be: no cryptography is done without it.
void EnsureSodium();

class Sha256 {
  public:
    Sha256();
    void Add(const uint8_t* bytes, std::size_t size);
    void AddByte(uint8_t byte) { Add(&byte, 1); }
    // The digest. Ends the computation.
    Sha256Digest Finish();
    // The digest as 64 lower-case hexadecimal digits. Ends the computation.
    std::string HexDigest();

  private:
    crypto_hash_sha256_state state_;
};

Sha256Digest Sha256Of(const uint8_t* bytes, std::size_t size);

// `size` bytes as lower-case hexadecimal digits, two per byte.
std::string HexText(const uint8_t* bytes, std::size_t size);

// Reads exactly `size` bytes from 2 * size hexadecimal digits (either case). Returns false
// for any other text.
bool ParseHex(const std::string& text, uint8_t* bytes, std::size_t size);

} // namespace bundle
