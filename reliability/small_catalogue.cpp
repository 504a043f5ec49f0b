// The small catalogue of the reliability runs, built from a seed.
#include "reliability/small_catalogue.h"

#include "sim/seeded_random.h"

namespace reliability {
namespace {

// Indexed by slot from 0 to SMALL_SLOTS inclusive, so SMALL_SLOTS must stay below SLOT_COUNT.
const char* const NAMES[SLOT_COUNT] = {"RELA_EN", "RELA_CZ", "RELB_EN", "RELC_FR", "RELD_EN"};

// The header is always written; payload bytes follow only for types 1 to 5, so a record of any
// other type declares a length but carries no bytes.
void AppendRecord(std::vector<uint8_t>* image, uint8_t type, std::size_t length,
                  sim::SeededRandom* random) {
    const auto header = RecordHeader(type, static_cast<uint16_t>(length));
    image->insert(image->end(), header.begin(), header.end());
    if (type >= 1 && type <= 5) {
        for (std::size_t i = 0; i < length; ++i) {
            image->push_back(random->Byte());
        }
    }
}

std::vector<uint8_t> Header(uint8_t status, uint16_t codeH) {
    const auto header = ImageHeader(status, codeH, SMALL_CODE_B, SMALL_CODE_S);
    return {header.begin(), header.end()};
}

std::vector<uint8_t> Request(sim::SeededRandom* random) {
    const auto header = RecordHeader(RT_SEND, STORED_REQUEST_BYTES - RECORD_HEADER_BYTES);
    std::vector<uint8_t> r(header.begin(), header.end());
    for (int i = 0; i < 40; ++i) {
        r.push_back(random->Byte());
    }
    return r;
}

} // namespace

std::unique_ptr<SmallCatalogue> BuildSmallCatalogue(uint64_t seed, int recordsPerImage,
                                                    int maxPayload) {
    auto c = std::make_unique<SmallCatalogue>();
    sim::SeededRandom random(seed);
    // The five fixed records below need at least 5; with recordsPerImage 8 there are 3 plain
    // sends, 8 records in all.
    const int total = recordsPerImage < 5 ? 5 : recordsPerImage;
    const auto length = [&] {
        // Lengths lie from 8 to maxPayload: with maxPayload 64, 8 + r % 57 gives 8 to 64.
        // maxPayload must be above 7 for the modulus to be positive.
        return static_cast<std::size_t>(8 + random.Next() % static_cast<uint64_t>(maxPayload - 7));
    };
    c->images.reserve(SMALL_SLOTS + 1);
    // One slot past SMALL_SLOTS is built too, with status 0x00 instead of IMAGE_VALID.
    for (int slot = 0; slot <= SMALL_SLOTS; ++slot) {
        const bool badStatus = slot == SMALL_SLOTS;
        std::vector<uint8_t> image =
            Header(badStatus ? 0x00 : IMAGE_VALID, static_cast<uint16_t>(SMALL_CODE_H0 + slot));
        // One record of each kind the pass treats differently, then plain sends.
        AppendRecord(&image, RT_SEND, length(), &random);
        AppendRecord(&image, RT_FILLER + 3, 0xFFF, &random);
        AppendRecord(&image, RT_SEND_ALT, length(), &random);
        for (int i = 0; i < total - 5; ++i) {
            AppendRecord(&image, RT_SEND, length(), &random);
        }
        AppendRecord(&image, RT_SEND_SLOW, length(), &random);
        AppendRecord(&image, RT_FINAL, length(), &random);
        image.push_back(0x00);
        c->images.push_back(std::move(image));
    }
    for (int slot = 0; slot <= SMALL_SLOTS; ++slot) {
        // The slots point into the image buffers, so they are set only after every image has been
        // pushed and the list has stopped growing.
        c->slots[slot] = CatalogueSlot{NAMES[slot], c->version, c->images[slot].data()};
        c->records[slot] = total;
    }
    // Drawn from the same generator after the images, so they too depend only on the seed, the
    // record count and the maximum payload.
    c->info = Request(&random);
    c->bridge = Request(&random);
    c->catalogue = Catalogue{c->slots, c->info.data(), c->bridge.data()};
    return c;
}

} // namespace reliability
