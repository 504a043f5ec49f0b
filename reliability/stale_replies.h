// How often a stale reply stands in for a record's own: a reply to one packet (a late or
// duplicated answer) accepted by the exchange of the next record, which the protocol
// allows when the two requests share their key byte (byte 1). The run updates devices of
// the development data set's slots that have such neighbours, through the real worker,
// on a line that duplicates or delays the device's answers, and counts every exchange
// the host moved on from whose accepted reply answered another packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

struct StaleOptions {
    int devicesPerSlot = 100;
    uint64_t seed = 1;
    // Every answer of the device comes a second time with this probability, up to this
    // late: a duplicate, or the answer to a retried request that arrives after the host
    // has moved on, which the line cannot tell apart.
    double duplicateRate = 1.0;
    uint64_t duplicateDelayMaxUs = 2'000'000;
    // A lost record is what a stand-in can hide: the line corrupts bytes at this rate, so
    // that about one 2 KB record in five never reaches the device intact.
    double corruptRate = 1e-4;
    uint64_t budgetUs = 30ull * 60 * 1'000'000;
};

// One line of the table: a cable and a kind of device.
struct StaleRow {
    std::string cable;  // "echo" or "no echo"
    std::string device; // "refuses" (out of order) or "checks nothing"
    uint64_t devices = 0;
    uint64_t pairMoves = 0;    // the host moved on from the second record of a key-sharing pair
    uint64_t moves = 0;        // the host moved on from a record (all records)
    uint64_t standIns = 0;     // ... with a reply to another packet
    uint64_t pairStandIns = 0; // ... of them at a pair's second record, by the first's reply
    uint64_t hidden = 0;       // ... that the device had never answered: a record it lacks
    uint64_t successes = 0;
    uint64_t falseSuccesses = 0;
    uint64_t errors = 0; // error line or silent restart
    uint64_t hangs = 0;
};

struct StaleTable {
    std::vector<int> slots; // slots of the development data set with key-sharing neighbours
    std::vector<StaleRow> rows;
};

// The development data set's slots whose consecutive exchanged records share byte 1 and
// expect the same reply tag.
std::vector<int> KeySharingSlots();

// Runs every combination of cable and device over the key-sharing slots.
StaleTable RunStaleReplies(const StaleOptions& options);

// The table as the runner prints it.
std::string FormatStaleTable(const StaleOptions& options, const StaleTable& table,
                             double wallSeconds);

} // namespace reliability
