// The keys that sign firmware bundles: Ed25519 key pairs (libsodium), their key ids and
// the two small text files a maker keeps them in. The secret key file holds the 32-byte
// seed from which libsodium derives the pair; the public key file holds the public key.
//
//   NAME.pub:  # KESTREL catalogue signing key 'NAME', public part; key id 0123456789abcdef
//              kestrel-ed25519-public <64 hexadecimal digits>
//   NAME.key:  # ... secret part ...
//              kestrel-ed25519-secret <64 hexadecimal digits>
//
// Lines starting with '#' and blank lines are passed over; exactly one key line is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bundle {

constexpr std::size_t PUBLIC_KEY_BYTES = 32;
constexpr std::size_t SEED_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;
constexpr std::size_t KEY_ID_BYTES = 8;
// A key file is a line or two of text; anything longer is not one.
constexpr std::size_t MAX_KEY_FILE_BYTES = 4096;

using KeyId = std::array<uint8_t, KEY_ID_BYTES>;
using Signature = std::array<uint8_t, SIGNATURE_BYTES>;

// A key's id: the first 8 bytes of the SHA-256 of its public key, so that anyone holding
// the .pub can compute it. A bundle names the key that signed it by this id.
struct PublicKey {
    std::array<uint8_t, PUBLIC_KEY_BYTES> bytes{};
    KeyId id{};
};

// The seed is wiped when the key goes out of scope.
struct SecretKey {
    SecretKey() = default;
    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other) = default;
    ~SecretKey();
    std::array<uint8_t, SEED_BYTES> seed{};
    PublicKey publicKey;
};

KeyId KeyIdOf(const std::array<uint8_t, PUBLIC_KEY_BYTES>& publicKey);
// 16 lower-case hexadecimal digits.
std::string KeyIdText(const KeyId& id);

// A new key pair from the system's random source.
SecretKey GenerateKey();
// The key pair of a given seed (the same seed gives the same pair).
SecretKey KeyFromSeed(const std::array<uint8_t, SEED_BYTES>& seed);

// The contents of NAME.pub and NAME.key. `name` is shown in the comment line.
std::string PublicKeyFileText(const PublicKey& key, std::string_view name);
std::string SecretKeyFileText(const SecretKey& key, std::string_view name);

// Reads a key file's text. Returns false with a phrase in `error` ("it holds no
// kestrel-ed25519-public line", ...) when the text is not one.
bool ParsePublicKeyFile(std::string_view text, PublicKey* key, std::string* error);
bool ParseSecretKeyFile(std::string_view text, SecretKey* key, std::string* error);

// The Ed25519 signature of `size` bytes, and its check.
Signature Sign(const SecretKey& key, const uint8_t* bytes, std::size_t size);
bool SignatureHolds(const PublicKey& key, const uint8_t* bytes, std::size_t size,
                    const uint8_t* signature);

} // namespace bundle
