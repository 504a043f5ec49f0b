// Synthetic images in the production shape, any size.
#include "bench/synthetic.h"

#include <cstdio>

#include "sim/seeded_random.h"

namespace bench {

namespace {

// The payload length of a full send record. The loops below count 2 more bytes for each record's
// header.
constexpr uint32_t FULL_RECORD_BYTES = 2078;
constexpr uint32_t SHORT_RECORD_BYTES = 170;
constexpr uint16_t SYNTHETIC_CODE_B = 0x0235;
constexpr uint16_t SYNTHETIC_CODE_S = 0x013F;

void AddRecord(std::vector<uint8_t>* out, uint8_t type, uint32_t length,
               sim::SeededRandom* random) {
    // The length is cast to 16 bits. The lengths this file passes are at most FULL_RECORD_BYTES.
    const auto header = RecordHeader(type, static_cast<uint16_t>(length));
    out->insert(out->end(), header.begin(), header.end());
    for (uint32_t i = 0; i < length; ++i) {
        out->push_back(random->Byte());
    }
}

} // namespace

// Builds the image header, then one short send record, as many full send records as fit, and one
// shorter send record for any remainder. It then adds a short slow record, a short final record
// and the end byte. If 5000 bytes are left after the fixed part, two full records use 4160 and an
// 838-byte record takes the other 840. A remainder of 1 or 2 bytes is dropped, and a size below
// the fixed part gives only the fixed part.
std::vector<uint8_t> MakeSyntheticImage(std::size_t bytes, uint16_t codeH, uint64_t seed) {
    const auto header = ImageHeader(IMAGE_VALID, codeH, SYNTHETIC_CODE_B, SYNTHETIC_CODE_S);
    std::vector<uint8_t> image(header.begin(), header.end());
    sim::SeededRandom random(seed);
    // Header, end byte and the three short records are fixed; full records fill the rest,
    // with one shorter record for the remainder.
    const std::size_t fixed =
        IMAGE_HEADER_BYTES + 1 + 3 * (RECORD_HEADER_BYTES + SHORT_RECORD_BYTES);
    std::size_t rest = bytes > fixed ? bytes - fixed : 0;
    AddRecord(&image, RT_SEND, SHORT_RECORD_BYTES, &random);
    while (rest >= 2 + FULL_RECORD_BYTES) {
        AddRecord(&image, RT_SEND, FULL_RECORD_BYTES, &random);
        rest -= 2 + FULL_RECORD_BYTES;
    }
    if (rest > 2) {
        AddRecord(&image, RT_SEND, static_cast<uint32_t>(rest - 2), &random);
    }
    AddRecord(&image, RT_SEND_SLOW, SHORT_RECORD_BYTES, &random);
    AddRecord(&image, RT_FINAL, SHORT_RECORD_BYTES, &random);
    image.push_back(RT_END);
    return image;
}

// Builds at most SLOT_COUNT images; any further sizes are ignored. Image i gets code 0x0C01+i,
// seed 0x5CA1E0+i and the name SYNi_EN.
SyntheticCatalogue::SyntheticCatalogue(const std::vector<std::size_t>& sizes) {
    const Catalogue& compiled = CurrentCatalogue();
    images_.reserve(sizes.size());
    names_.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size() && i < static_cast<std::size_t>(SLOT_COUNT); ++i) {
        images_.push_back(
            MakeSyntheticImage(sizes[i], static_cast<uint16_t>(0x0C01 + i), 0x5CA1E0 + i));
        char name[16];
        std::snprintf(name, sizeof name, "SYN%zu_EN", i);
        names_.emplace_back(name);
    }
    // slots_ keeps raw pointers into names_ and images_, so those vectors must not change after
    // this loop.
    for (std::size_t i = 0; i < images_.size(); ++i) {
        slots_[i] = {names_[i].c_str(), version_, images_[i].data()};
    }
    // Only the images differ from the compiled catalogue; the identity and bridge requests are
    // taken from it as they are.
    catalogue_ = {slots_, compiled.infoRequest, compiled.bridgeRequest};
}

} // namespace bench
