// The catalogue as the terminal program lists, names and watches it.
#include "ui/console/catalogue_info.h"

#include <cstdio>
#include <string>

namespace {

constexpr double LINE_BITS_PER_BYTE = 10.0;
constexpr double LINE_BAUD = 38400.0;

// The About list shows every named slot.
bool Listed(const CatalogueSlot& slot) {
    return slot.name != nullptr;
}

} // namespace

double ImageStats::LineSeconds() const {
    return static_cast<double>(bytes) * LINE_BITS_PER_BYTE / LINE_BAUD;
}

ImageStats WalkSentPackets(
    FirmwareImage image,
    const std::function<void(const uint8_t* payload, std::size_t length, int index)>& record,
    const std::function<void(const uint8_t* payload, std::size_t length)>& final) {
    ImageStats stats;
    const uint8_t* finalPayload = nullptr;
    std::size_t finalLength = 0;
    const uint8_t* at = FirstRecord(image);
    for (int visited = 0; visited < MAX_RECORDS; ++visited) {
        ImageRecord r{};
        const uint8_t* next = ReadRecord(at, &r);
        if (r.recordType == RT_END || r.recordType == RT_STOP) {
            break;
        }
        if (r.recordType == RT_FINAL) {
            finalPayload = r.payload; // the last one kept is the one sent
            finalLength = r.payloadLength;
        } else if (r.recordType < RT_FILLER) {
            if (record) {
                record(r.payload, r.payloadLength, stats.records);
            }
            stats.records += 1;
            stats.bytes += r.payloadLength;
        }
        at = next;
    }
    if (finalPayload != nullptr) {
        stats.hasFinal = true;
        stats.bytes += finalLength;
        if (final) {
            final(finalPayload, finalLength);
        }
    }
    return stats;
}

std::string EntryTitle(const Catalogue& catalogue, int slot) {
    const CatalogueSlot& s = catalogue.slots[slot];
    char line[260];
    std::snprintf(line, sizeof line, "%s ver. %02X.%02X", s.name != nullptr ? s.name : "",
                  static_cast<unsigned>(s.version != nullptr ? s.version[1] : 0),
                  static_cast<unsigned>(s.version != nullptr ? s.version[0] : 0));
    return line;
}

std::string FirmwareListing(const Catalogue& catalogue) {
    std::string out = "entry                 level  codeH codeB  records      bytes  line time\n";
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        const CatalogueSlot& s = catalogue.slots[slot];
        if (!Listed(s)) {
            continue;
        }
        const FirmwareImage image = s.image;
        const std::string title = EntryTitle(catalogue, slot);
        char line[400];
        if (image == nullptr) {
            std::snprintf(line, sizeof line, "%-21s (no image)\n", title.c_str());
        } else if (image[IMAGE_STATUS_OFFSET] != IMAGE_VALID) {
            std::snprintf(line, sizeof line, "%-21s (image not in use: status %02X)\n",
                          title.c_str(), static_cast<unsigned>(image[IMAGE_STATUS_OFFSET]));
        } else {
            const ImageStats stats = WalkSentPackets(image);
            const uint16_t level = ImageField(image, IMAGE_CODE_S_OFFSET);
            char levelText[8];
            std::snprintf(levelText, sizeof levelText, "%04X", static_cast<unsigned>(level));
            std::snprintf(line, sizeof line, "%-21s %-5s  %04X  %04X  %7d %10llu  %7.1f s\n",
                          title.c_str(), level == FORCE_LEVEL ? "any" : levelText,
                          static_cast<unsigned>(ImageField(image, IMAGE_CODE_H_OFFSET)),
                          static_cast<unsigned>(ImageField(image, IMAGE_CODE_B_OFFSET)),
                          stats.records, static_cast<unsigned long long>(stats.bytes),
                          stats.LineSeconds());
        }
        out += line;
    }
    return out;
}

int SlotAtLevel(const Catalogue& catalogue, uint16_t codeH, uint16_t codeB, uint16_t codeS) {
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        const FirmwareImage image = catalogue.slots[slot].image;
        if (image != nullptr && image[IMAGE_STATUS_OFFSET] == IMAGE_VALID &&
            ImageField(image, IMAGE_CODE_H_OFFSET) == codeH &&
            ImageField(image, IMAGE_CODE_B_OFFSET) == codeB &&
            ImageField(image, IMAGE_CODE_S_OFFSET) == codeS) {
            return slot;
        }
    }
    return -1;
}
