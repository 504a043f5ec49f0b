// What the terminal program tells of the compiled-in catalogue: the About list with each
// entry's level, variant codes, record count and bytes; a digest that names the data set in
// --version and in every record; and the packets a programming pass would send, so the
// wire watch can tell a record or a final packet from any other write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "catalogue/catalogue.h"

// What a programming pass would send of one image.
struct ImageStats {
    int records = 0;       // packets sent as records (the final packet not counted)
    uint64_t bytes = 0;    // their payload bytes plus the final packet's
    bool hasFinal = false; // the image keeps a final packet
    // Time the bytes take on the line at 38400 baud, 10 bits each; the device's replies and
    // flash times come on top.
    double LineSeconds() const;
};

// Walks an image as a programming pass does (to the end record, a stop record or the
// record limit) and calls `record(payload, length, index)` for each record sent, then
// `final(payload, length)` for the final packet the pass would keep, if any.
ImageStats WalkSentPackets(
    FirmwareImage image,
    const std::function<void(const uint8_t* payload, std::size_t length, int index)>& record = {},
    const std::function<void(const uint8_t* payload, std::size_t length)>& final = {});

// One line per named slot, in slot order: "NAME ver. XX.XX", then the level, the variant
// codes, records, bytes and line time. With a heading line.
std::string FirmwareListing(const Catalogue& catalogue);

// "NAME ver. XX.XX" of a slot.
std::string EntryTitle(const Catalogue& catalogue, int slot);

// The first slot whose image is for this variant (codeH, codeB) at exactly this level,
// or -1: the entry a device that is up to date already runs.
int SlotAtLevel(const Catalogue& catalogue, uint16_t codeH, uint16_t codeB, uint16_t codeS);
