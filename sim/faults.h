// Faults of the simulated line, seeded and reproducible: by rate (a probability per byte)
// and by countdown (the byte after N bytes). The same seed and the same traffic give the
// same faults on every run and every platform.
#pragma once

#include <cstdint>

#include "sim/seeded_random.h"

namespace sim {

// Applied by the wire to every byte on the line, host's and device's alike.
struct LineFaults {
    double corruptRate = 0; // the byte arrives with one or more bits flipped
    double dropRate = 0;    // the byte is lost for every receiver
    double insertRate = 0;  // after the byte, a noise byte lands in the host's receive queue
    int64_t corruptAfterBytes = -1; // countdown: corrupt the byte after N bytes (-1 off)
    int64_t dropAfterBytes = -1;    // countdown: drop the byte after N bytes (-1 off)
    bool noEcho = false;            // the cable gives no echo of the host's bytes
    uint64_t seed = 1;
    // A device's answer comes a second time: a copy is due 0 to duplicateDelayMaxUs after
    // the original's last byte, and like any answer waits for the line to be free.
    double duplicateRate = 0;
    uint64_t duplicateDelayMaxUs = 0;
};

} // namespace sim
