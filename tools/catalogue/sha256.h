// SHA-256 (FIPS 180-4), for the digest that names a firmware data set. Small and
// self-contained: the tools need no library for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace catalogue_compiler {

class Sha256 {
  public:
    Sha256();
    void Add(const uint8_t* bytes, std::size_t size);
    void AddByte(uint8_t byte) { Add(&byte, 1); }
    // The digest as 64 lower-case hexadecimal digits. Ends the computation.
    std::string HexDigest();

  private:
    void Block(const uint8_t* block);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    uint64_t totalBytes_ = 0;
};

} // namespace catalogue_compiler
