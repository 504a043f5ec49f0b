// What the terminal program tells of the catalogue: the data set in use (where it came
// from, its digest, entries and sequence), the About list with each entry's level, variant
// codes, record count and bytes, the packets a programming pass would send, and what
// --identify found for a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle/load.h"
#include "catalogue/catalogue.h"
#include "engine/identify.h"

// The data set the program runs with (the compiled-in one, or a bundle's, as
// bundle::LoadBundle names it), described once by the run and named in --version,
// --list-firmware, the screen's title, every record and the JSON events.
using DataSetInfo = bundle::DataSetInfo;
using bundle::CompiledInDataSet;

// The data set as a JSON object: entries, digest, source, sequence, key_id.
nlohmann::ordered_json DataSetJson(const DataSetInfo& dataSet);

// The data set in one line for people: "compiled-in, 20 entries, sequence 1, digest
// 0308...9c"; a bundle's with its key: "dev.kcat, 20 entries, sequence 12, key
// cebadeb1cb0a941b, digest 0308...9c".
std::string DataSetLine(const DataSetInfo& dataSet);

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

// "NAME", "XX.XX": a slot's name and version apart.
std::string EntryName(const Catalogue& catalogue, int slot);
std::string EntryVersion(const Catalogue& catalogue, int slot);

// What --identify tells of the device: its identity and what would be programmed, or why
// nothing would be, from the identify run's result (engine/results.h), the slot it chose
// and the identity read. Nothing when no identity was read.
std::vector<std::string> IdentifyLines(int result, int slot, const DeviceIdentity& identity,
                                       const Catalogue& catalogue);
