// Ed25519 key pairs through libsodium, and their text files.
#include "bundle/keys.h"

#include <sodium.h>

#include <vector>

#include "bundle/digest.h"
#include "catalogue/checks.h"

namespace bundle {

namespace {

// These tags open the key line of a public and of a secret key file. A secret key file offered
// where a public one is expected is refused at the tag, and the other way round.
constexpr char PUBLIC_TAG[] = "kestrel-ed25519-public";
constexpr char SECRET_TAG[] = "kestrel-ed25519-secret";

// The one key line of a key file: "TAG HEX". Returns false with a phrase in `error`.
bool KeyLine(std::string_view text, const char* tag, std::string* hex, std::string* error) {
    // Each line loses a trailing carriage return and any spaces and tabs at both ends. Blank lines
    // and lines starting with '#' are dropped, so only candidate key lines are kept.
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a newline runs to the end of the text, and the loop stops once 'at'
        // passes the size. Empty text gives no lines.
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (!line.empty() && line.front() != '#') {
            lines.push_back(line);
        }
        at = end + 1;
    }
    if (lines.size() != 1) {
        *error = lines.empty() ? "it holds no " + std::string(tag) + " line"
                               : "it holds " + std::to_string(lines.size()) +
                                     " lines besides comments, not one " + tag + " line";
        return false;
    }
    const std::string_view line = lines.front();
    const std::size_t tagSize = std::char_traits<char>::length(tag);
    // The size test comes before the index, so line[tagSize] is read only when a character follows
    // the tag. A bare tag, or a tag run straight into the digits, is refused.
    if (line.substr(0, tagSize) != tag || line.size() <= tagSize ||
        (line[tagSize] != ' ' && line[tagSize] != '\t')) {
        *error = "its key line does not start with '" + std::string(tag) + "' but with '" +
                 PrintableText(line.substr(0, tagSize + 2), 40) + "'";
        return false;
    }
    // For example, 'kestrel-ed25519-public   ab01...' yields 'ab01...'. The digits are not checked
    // here; the callers pass them to ParseHex.
    std::string_view rest = line.substr(tagSize);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
        rest.remove_prefix(1);
    }
    *hex = std::string(rest);
    return true;
}

// This builds the '#' line written above the key line. KeyLine passes over it when reading, so the
// name and id in it are never read back.
std::string Comment(std::string_view name, const char* part, const KeyId& id) {
    return "# KESTREL catalogue signing key '" + PrintableText(name, 60) + "', " + part +
           " part; key id " + KeyIdText(id) + "\n";
}

} // namespace

// Each copy of a SecretKey wipes its own seed when it is destroyed.
SecretKey::~SecretKey() {
    sodium_memzero(seed.data(), seed.size());
}

// With KEY_ID_BYTES at 8, the id is the first 8 of the digest's 32 bytes, which KeyIdText shows as
// 16 hexadecimal digits.
KeyId KeyIdOf(const std::array<uint8_t, PUBLIC_KEY_BYTES>& publicKey) {
    const Sha256Digest digest = Sha256Of(publicKey.data(), publicKey.size());
    KeyId id{};
    std::copy(digest.begin(), digest.begin() + KEY_ID_BYTES, id.begin());
    return id;
}

std::string KeyIdText(const KeyId& id) {
    return HexText(id.data(), id.size());
}

SecretKey GenerateKey() {
    EnsureSodium();
    std::array<uint8_t, SEED_BYTES> seed{};
    randombytes_buf(seed.data(), seed.size());
    SecretKey key = KeyFromSeed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

SecretKey KeyFromSeed(const std::array<uint8_t, SEED_BYTES>& seed) {
    EnsureSodium();
    // These asserts tie the header's sizes to libsodium's, so the arrays can be handed to
    // libsodium directly.
    static_assert(crypto_sign_SEEDBYTES == SEED_BYTES);
    static_assert(crypto_sign_PUBLICKEYBYTES == PUBLIC_KEY_BYTES);
    SecretKey key;
    key.seed = seed;
    // Only the seed is kept. libsodium's full secret key is needed here only to get the public
    // key, and it is wiped right after.
    unsigned char full[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(key.publicKey.bytes.data(), full, seed.data());
    sodium_memzero(full, sizeof full);
    key.publicKey.id = KeyIdOf(key.publicKey.bytes);
    return key;
}

std::string PublicKeyFileText(const PublicKey& key, std::string_view name) {
    return Comment(name, "public", key.id) + PUBLIC_TAG + " " +
           HexText(key.bytes.data(), key.bytes.size()) + "\n";
}

std::string SecretKeyFileText(const SecretKey& key, std::string_view name) {
    return Comment(name, "secret", key.publicKey.id) +
           "# Whoever holds this file can sign firmware that kestrel installs: keep it off\n"
           "# the bench PCs and out of every package.\n" +
           SECRET_TAG + " " + HexText(key.seed.data(), key.seed.size()) + "\n";
}

bool ParsePublicKeyFile(std::string_view text, PublicKey* key, std::string* error) {
    std::string hex;
    if (!KeyLine(text, PUBLIC_TAG, &hex, error)) {
        return false;
    }
    // The key is filled in a local and copied to *key only on success, so a failed parse leaves
    // *key unchanged. The id is computed from the bytes, not taken from the comment line.
    PublicKey read;
    if (!ParseHex(hex, read.bytes.data(), read.bytes.size())) {
        *error = "its key is not 64 hexadecimal digits";
        return false;
    }
    read.id = KeyIdOf(read.bytes);
    *key = read;
    return true;
}

bool ParseSecretKeyFile(std::string_view text, SecretKey* key, std::string* error) {
    std::string hex;
    if (!KeyLine(text, SECRET_TAG, &hex, error)) {
        return false;
    }
    std::array<uint8_t, SEED_BYTES> seed{};
    const bool ok = ParseHex(hex, seed.data(), seed.size());
    // The hex copy of the seed is wiped before the result is checked, so it is wiped on both
    // paths.
    sodium_memzero(hex.data(), hex.size());
    if (!ok) {
        *error = "its key is not 64 hexadecimal digits";
        return false;
    }
    *key = KeyFromSeed(seed);
    sodium_memzero(seed.data(), seed.size());
    return true;
}

Signature Sign(const SecretKey& key, const uint8_t* bytes, std::size_t size) {
    EnsureSodium();
    static_assert(crypto_sign_BYTES == SIGNATURE_BYTES);
    unsigned char full[crypto_sign_SECRETKEYBYTES];
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // SecretKey holds only the seed, so each call derives the full secret key anew and wipes it
    // after signing.
    crypto_sign_seed_keypair(publicKey, full, key.seed.data());
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, bytes, size, full);
    sodium_memzero(full, sizeof full);
    return signature;
}

bool SignatureHolds(const PublicKey& key, const uint8_t* bytes, std::size_t size,
                    const uint8_t* signature) {
    EnsureSodium();
    // libsodium returns 0 only when the SIGNATURE_BYTES bytes at 'signature' verify over the
    // 'size' bytes with this public key.
    return crypto_sign_verify_detached(signature, bytes, size, key.bytes.data()) == 0;
}

} // namespace bundle
