// The firmware bundle (.kcat): one file holding a whole firmware data set, signed by its
// maker, so that a new data set can be loaded at run time instead of rebuilt into the
// program. docs/catalogue.md describes it byte by byte. In short (integers little-endian):
//
//   header, 40 bytes:
//     0  8  magic "KCAT" 0x0D 0x0A 0x1A 0x0A
//     8  2  format version (1)
//    10  2  reserved, zero
//    12  4  sequence: the data set's number, chosen by its maker; higher is newer
//    16  8  creation time, seconds since 1970-01-01 UTC
//    24  8  key id of the signing key (bundle/keys.h)
//    32  4  data length L: bytes of the data section
//    36  1  entries: filled slots, 1 to 21
//    37  3  reserved, zero
//   data section, L bytes: for each filled slot in increasing index order the index
//     (1 byte), the name's length (1), the name, the two version bytes, the image's length
//     (4) and the image; then the 42-byte info request and the 42-byte bridge request.
//     These are exactly the bytes whose SHA-256 names a data set (its digest).
//   signature, 64 bytes: Ed25519 over every byte before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bundle/keys.h"
#include "catalogue/catalogue.h"
#include "catalogue/checks.h"

namespace bundle {

constexpr std::array<uint8_t, 8> BUNDLE_MAGIC = {'K', 'C', 'A', 'T', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint16_t BUNDLE_FORMAT = 1;

constexpr std::size_t FORMAT_OFFSET = 8;
constexpr std::size_t RESERVED_OFFSET = 10;
constexpr std::size_t SEQUENCE_OFFSET = 12;
constexpr std::size_t CREATED_OFFSET = 16;
constexpr std::size_t KEY_ID_OFFSET = 24;
constexpr std::size_t DATA_BYTES_OFFSET = 32;
constexpr std::size_t ENTRIES_OFFSET = 36;
constexpr std::size_t RESERVED_TAIL_OFFSET = 37;
constexpr std::size_t HEADER_BYTES = 40;

// The fields of a slot in the data section before its name, and between name and image.
constexpr std::size_t ENTRY_HEAD_BYTES = 2;   // index, name length
constexpr std::size_t ENTRY_MIDDLE_BYTES = 6; // version, image length

// The smallest file that can hold a header and a signature, and the largest bundle that
// the format allows: every slot filled with the longest name and the largest image.
constexpr std::size_t MIN_BUNDLE_BYTES = HEADER_BYTES + SIGNATURE_BYTES;
constexpr std::size_t MAX_DATA_BYTES =
    SLOT_COUNT * (ENTRY_HEAD_BYTES + MAX_NAME_CHARS + ENTRY_MIDDLE_BYTES + MAX_IMAGE_BYTES) +
    2 * STORED_REQUEST_BYTES;
constexpr std::size_t MAX_BUNDLE_BYTES = HEADER_BYTES + MAX_DATA_BYTES + SIGNATURE_BYTES;
static_assert(MAX_DATA_BYTES <= 0xFFFFFFFFu, "the data length must fit its 4 bytes");

// A data set as the catalogue compiler has checked it: the filled slots in increasing
// index order, and the two stored requests.
struct BundleEntry {
    int index = 0;
    std::string name;
    std::array<uint8_t, 2> version{};
    std::vector<uint8_t> image;
};
struct BundleContent {
    std::vector<BundleEntry> entries;
    std::vector<uint8_t> infoRequest;
    std::vector<uint8_t> bridgeRequest;
    uint32_t sequence = 0;
};

// The data section of `content`: the bytes its digest covers.
std::vector<uint8_t> DataSection(const BundleContent& content);

// The signed bundle of `content`, made at `createdSeconds` (seconds since 1970 UTC) and
// signed with `key`. Refuses (returns false with the reader's reason in `error`) content
// that a reader would refuse: the writer never makes a bundle that cannot be loaded.
bool WriteBundle(const BundleContent& content, uint64_t createdSeconds, const SecretKey& key,
                 std::vector<uint8_t>* bundle, std::string* error);

// Little-endian integers of the header and the data section.
uint64_t ReadLittleEndian(const uint8_t* bytes, std::size_t size);
void AppendLittleEndian(std::vector<uint8_t>* out, uint64_t value, std::size_t size);

} // namespace bundle
