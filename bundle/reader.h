// Reading a firmware bundle from its bytes, in the order that keeps a tampered or damaged
// file harmless: the framing, then the signature against the trusted keys, then the
// structure with the catalogue compiler's own checks, then the sequence. Nothing of the
// data set is used before the signature holds, and what is handed back points into the
// checked bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/format.h"
#include "bundle/keys.h"

namespace bundle {

// Why a bundle is refused; each has an exit code of its own (bundle/load.h).
enum class BundleRefusal {
    None,
    Unreadable,    // cannot be read, is no bundle, or of a format this program cannot read
    Untrusted,     // unsigned, or signed with a key that is not trusted
    Altered,       // the signature does not match: damaged (cut short, grown) or altered
    Malformed,     // validly signed, but the data set breaks the compiler's checks
    Older,         // older than the compiled-in data set, and --allow-older not given
    KeyUnreadable, // a key file named to be trusted cannot be read or is no public key
};

struct BundleHeader {
    uint16_t format = 0;
    uint32_t sequence = 0;
    uint64_t created = 0; // seconds since 1970-01-01 UTC
    KeyId keyId{};
    uint32_t dataBytes = 0;
    uint8_t entries = 0;
};

// One filled slot, pointing into the bundle's bytes.
struct BundleSlot {
    int index = 0;
    std::string_view name;
    const uint8_t* version = nullptr; // 2 bytes
    const uint8_t* image = nullptr;
    std::size_t imageBytes = 0;
};

struct BundleView {
    BundleHeader header;
    std::vector<BundleSlot> slots; // in increasing index order
    const uint8_t* infoRequest = nullptr;
    const uint8_t* bridgeRequest = nullptr;
    std::string digest;            // SHA-256 of the data section, 64 hexadecimal digits
    bool signatureChecked = false; // false: only the structure was checked (InspectBundle)
};

struct BundleVerdict {
    BundleRefusal refusal = BundleRefusal::None;
    std::string reason; // one phrase, to follow the file's name: "its signature does not ..."
    BundleView view;    // filled as far as the reading got; whole when accepted
    bool Accepted() const { return refusal == BundleRefusal::None; }
};

struct OpenOptions {
    std::vector<PublicKey> trusted;
    uint32_t compiledSequence = 0; // a lower sequence is older than the compiled-in data set
    bool allowOlder = false;
};

// Reads `size` bytes as a bundle and checks all of it. The view points into `bytes`.
BundleVerdict OpenBundle(const uint8_t* bytes, std::size_t size, const OpenOptions& options);

// The same without the signature or the sequence: what a bundle holds and whether its
// structure is sound, for a maker who has no public key at hand. Nothing it returns may
// reach a device.
BundleVerdict InspectBundle(const uint8_t* bytes, std::size_t size);

// Whether `bytes` begin as a bundle does (the magic), to tell one from a manifest.
bool LooksLikeBundle(const uint8_t* bytes, std::size_t size);

} // namespace bundle
