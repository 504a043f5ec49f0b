// A signer of firmware bundles for tests, written byte by byte as docs/catalogue.md lays a
// bundle out, with libsodium directly, so that it can write what the writer under test
// never would: any field set to anything, validly signed by a key made from a fixed seed.
#pragma once

#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/image_builder.h"

namespace testsupport {

using Seed = std::array<uint8_t, 32>;

inline Seed SeedOf(uint8_t fill) {
    Seed s{};
    s.fill(fill);
    return s;
}

// The maker's key that a test trusts, and one it does not.
inline const Seed TRUSTED_SEED = SeedOf(0x11);
inline const Seed OTHER_SEED = SeedOf(0x22);

struct RawKey {
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};
    std::array<uint8_t, 8> id{};
};

// The key pair of a seed and its id (the first 8 bytes of the public key's SHA-256), as
// the documentation defines them.
inline RawKey KeyOf(const Seed& seed) {
    if (sodium_init() < 0) {
        ADD_FAILURE() << "sodium_init";
    }
    RawKey key;
    crypto_sign_seed_keypair(key.publicKey.data(), key.secretKey.data(), seed.data());
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, key.publicKey.data(), key.publicKey.size());
    std::copy(digest, digest + 8, key.id.begin());
    return key;
}

inline std::string Hex(const uint8_t* bytes, std::size_t size) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// A key's id as programs print it: 16 hexadecimal digits.
inline std::string KeyIdOf(const Seed& seed) {
    const RawKey key = KeyOf(seed);
    return Hex(key.id.data(), key.id.size());
}

// The public key file as the documentation gives its form.
inline std::string PublicKeyText(const RawKey& key) {
    return "# a comment line\nkestrel-ed25519-public " +
           Hex(key.publicKey.data(), key.publicKey.size()) + "\n";
}

inline void PutLittleEndian(ByteString* out, uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

struct RawSlot {
    uint8_t index = 0;
    std::string name;
    std::array<uint8_t, 2> version{0x02, 0x01};
    ByteString image;
    std::optional<uint32_t> imageLength; // as written; default: the image's size
};

// A bundle as the test writes it: every field may be set to anything.
struct RawBundle {
    uint16_t format = 1;
    uint16_t reserved = 0;
    uint32_t sequence = 7;
    uint64_t created = 1767225600;               // 2026-01-01 00:00:00 UTC
    std::optional<std::array<uint8_t, 8>> keyId; // default: the signing key's
    std::optional<uint32_t> dataBytes;           // default: the data section's size
    std::optional<uint8_t> entries;              // default: the slots'
    uint32_t reservedTail = 0;                   // 3 bytes
    std::vector<RawSlot> slots;
    ByteString info = StoredRequest(0x49);
    ByteString bridge = StoredRequest(0x42);
    ByteString behind; // after the bridge request, inside the data section

    ByteString Data() const {
        ByteString data;
        for (const RawSlot& slot : slots) {
            data.push_back(slot.index);
            data.push_back(static_cast<uint8_t>(slot.name.size()));
            data.insert(data.end(), slot.name.begin(), slot.name.end());
            data.insert(data.end(), slot.version.begin(), slot.version.end());
            PutLittleEndian(&data,
                            slot.imageLength.value_or(static_cast<uint32_t>(slot.image.size())), 4);
            data.insert(data.end(), slot.image.begin(), slot.image.end());
        }
        data.insert(data.end(), info.begin(), info.end());
        data.insert(data.end(), bridge.begin(), bridge.end());
        data.insert(data.end(), behind.begin(), behind.end());
        return data;
    }

    ByteString Signed(const Seed& seed) const {
        const RawKey key = KeyOf(seed);
        const ByteString data = Data();
        ByteString out = {'K', 'C', 'A', 'T', 0x0D, 0x0A, 0x1A, 0x0A};
        PutLittleEndian(&out, format, 2);
        PutLittleEndian(&out, reserved, 2);
        PutLittleEndian(&out, sequence, 4);
        PutLittleEndian(&out, created, 8);
        const auto id = keyId.value_or(key.id);
        out.insert(out.end(), id.begin(), id.end());
        PutLittleEndian(&out, dataBytes.value_or(static_cast<uint32_t>(data.size())), 4);
        out.push_back(entries.value_or(static_cast<uint8_t>(slots.size())));
        PutLittleEndian(&out, reservedTail, 3);
        out.insert(out.end(), data.begin(), data.end());
        uint8_t signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, out.data(), out.size(), key.secretKey.data());
        out.insert(out.end(), signature, signature + sizeof signature);
        return out;
    }
};

// An image of one record and a final packet for the variant codeH, at level 0x013F.
inline ByteString SmallImage(uint16_t codeH) {
    return ImageBuilder()
        .Header(codeH, 0x0235, 0x013F)
        .Send(Packet(6))
        .Final(Packet(4))
        .End()
        .Bytes();
}

// One slot, small enough to change every byte of.
inline RawBundle SmallBundle() {
    RawBundle b;
    b.slots.push_back({0, "TINY_EN", {0x02, 0x01}, SmallImage(0x0C01), {}});
    return b;
}

// Writes bytes to a file, replacing it; returns the path.
inline std::string WriteBytes(const std::filesystem::path& path, const ByteString& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

} // namespace testsupport
