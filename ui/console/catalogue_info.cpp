// The catalogue as the terminal program lists, names and watches it.
#include "ui/console/catalogue_info.h"

#include <cstdio>
#include <string>

#include "catalogue/checks.h"
#include "engine/results.h"

namespace {

// Each byte is counted as 10 bits on the line at 38400 baud.
constexpr double LINE_BITS_PER_BYTE = 10.0;
constexpr double LINE_BAUD = 38400.0;
// Caps how much of a source path PrintableText keeps.
constexpr std::size_t MAX_SHOWN_PATH = 4096;

// The About list shows every named slot.
bool Listed(const CatalogueSlot& slot) {
    return slot.name != nullptr;
}

} // namespace

// ordered_json keeps insertion order, so the keys come out in the order they are set here.
nlohmann::ordered_json DataSetJson(const DataSetInfo& d) {
    // The fields a record had before the data set could come from elsewhere come first, so
    // that records keep their shape.
    nlohmann::ordered_json json;
    json["entries"] = d.entries;
    json["digest"] = d.digest;
    json["source"] = d.source;
    json["sequence"] = d.sequence;
    // An empty key id is written as JSON null rather than as an empty string.
    json["key_id"] = d.keyId.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(d.keyId);
    return json;
}

// With source "a.kcat", 3 entries, sequence 7 and no key, this gives "a.kcat, 3 entries, sequence
// 7, digest " followed by the digest. With exactly 1 entry the word is "entry".
std::string DataSetLine(const DataSetInfo& d) {
    // The digest last: where the line is cut to a terminal's width, it is what goes.
    // A path may hold anything; what reaches a terminal is printable.
    return PrintableText(d.source, MAX_SHOWN_PATH) + ", " + std::to_string(d.entries) +
           (d.entries == 1 ? " entry" : " entries") + ", sequence " + std::to_string(d.sequence) +
           (d.keyId.empty() ? "" : ", key " + d.keyId) + ", digest " + d.digest;
}

// 3840 bytes × 10 / 38400 gives 1.0 s.
double ImageStats::LineSeconds() const {
    return static_cast<double>(bytes) * LINE_BITS_PER_BYTE / LINE_BAUD;
}

// Walks the records from FirstRecord until an end or stop record. Types below RT_FILLER are
// counted and passed to record. Every other type except RT_FINAL is skipped. Either callback may
// be empty. final is called once, after the walk, so it always comes after every record call.
ImageStats WalkSentPackets(
    FirmwareImage image,
    const std::function<void(const uint8_t* payload, std::size_t length, int index)>& record,
    const std::function<void(const uint8_t* payload, std::size_t length)>& final) {
    ImageStats stats;
    const uint8_t* finalPayload = nullptr;
    std::size_t finalLength = 0;
    const uint8_t* at = FirstRecord(image);
    // The visit count bounds the walk even when no end or stop record is met.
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
                // The index is the number of records counted before this one: 0, 1, 2 and so on.
                record(r.payload, r.payloadLength, stats.records);
            }
            stats.records += 1;
            stats.bytes += r.payloadLength;
        }
        at = next;
    }
    // The final payload adds to bytes but not to records.
    if (finalPayload != nullptr) {
        stats.hasFinal = true;
        stats.bytes += finalLength;
        if (final) {
            final(finalPayload, finalLength);
        }
    }
    return stats;
}

// The version bytes print index 1 first: bytes {0x05, 0x01} give "ver. 01.05". A null name prints
// as empty, and a null version prints as 00.00. snprintf cuts anything past 259 characters.
std::string EntryTitle(const Catalogue& catalogue, int slot) {
    const CatalogueSlot& s = catalogue.slots[slot];
    char line[260];
    std::snprintf(line, sizeof line, "%s ver. %02X.%02X", s.name != nullptr ? s.name : "",
                  static_cast<unsigned>(s.version != nullptr ? s.version[1] : 0),
                  static_cast<unsigned>(s.version != nullptr ? s.version[0] : 0));
    return line;
}

std::string EntryName(const Catalogue& catalogue, int slot) {
    const char* name = catalogue.slots[slot].name;
    return name != nullptr ? name : "";
}

std::string EntryVersion(const Catalogue& catalogue, int slot) {
    char version[6];
    FormatVersion(catalogue.slots[slot].version, version);
    return version;
}

// Writes one row per named slot. A slot with no image, or with a status other than IMAGE_VALID,
// gets a note instead of figures, and its records are not walked.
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
            // Walked without callbacks, only for the counts.
            const ImageStats stats = WalkSentPackets(image);
            const uint16_t level = ImageField(image, IMAGE_CODE_S_OFFSET);
            char levelText[8];
            std::snprintf(levelText, sizeof levelText, "%04X", static_cast<unsigned>(level));
            // The level column reads "any" when code S equals FORCE_LEVEL; otherwise it shows four
            // hex digits.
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

// Returns the lowest-numbered valid slot whose H, B and S all equal the given codes, or -1 when
// none does.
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

std::vector<std::string> IdentifyLines(int result, int slot, const DeviceIdentity& identity,
                                       const Catalogue& catalogue) {
    std::vector<std::string> lines;
    // Any other result gives no lines. The three listed results each give the identity line and
    // one more.
    if (result != RESULT_OK && result != RESULT_UP_TO_DATE && result != RESULT_NO_IMAGE) {
        return lines;
    }
    char line[400];
    // Numbers are zero-padded to five decimal digits and codes to four hex digits, as in
    // "(00042:00007) H:0001".
    std::snprintf(line, sizeof line, "identity (%05u:%05u) H:%04X B:%04X S:%04X",
                  static_cast<unsigned>(identity.number1), static_cast<unsigned>(identity.number2),
                  static_cast<unsigned>(identity.codeH), static_cast<unsigned>(identity.codeB),
                  static_cast<unsigned>(identity.codeS));
    lines.emplace_back(line);
    // RESULT_OK with a negative slot falls through to the last branch and prints the no-image
    // line.
    if (result == RESULT_OK && slot >= 0) {
        const ImageStats stats = WalkSentPackets(catalogue.slots[slot].image);
        std::snprintf(line, sizeof line,
                      "would program %s: %d records, %llu bytes, %.1f s on the line",
                      EntryTitle(catalogue, slot).c_str(), stats.records,
                      static_cast<unsigned long long>(stats.bytes), stats.LineSeconds());
    } else if (result == RESULT_UP_TO_DATE) {
        // When no slot matches the device's exact levels, the sentence ends at "up to date" with
        // no entry named.
        const int runs = SlotAtLevel(catalogue, identity.codeH, identity.codeB, identity.codeS);
        std::snprintf(line, sizeof line, "nothing to program: the device is up to date%s%s",
                      runs >= 0 ? " with " : "",
                      runs >= 0 ? EntryTitle(catalogue, runs).c_str() : "");
    } else {
        std::snprintf(line, sizeof line,
                      "nothing to program: the catalogue has no image for H:%04X B:%04X at "
                      "level %04X or above",
                      static_cast<unsigned>(identity.codeH), static_cast<unsigned>(identity.codeB),
                      static_cast<unsigned>(identity.codeS));
    }
    lines.emplace_back(line);
    return lines;
}
