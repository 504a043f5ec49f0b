// The stale-reply run, small: a late or duplicated answer to one record can be accepted for
// the next when the two share their key byte. With the echo, what the host hears back is
// what the device heard, so such a stand-in only ever replaces the reply to a record the
// device took; without it, a stand-in can hide a record the device never got. A device
// that refuses records out of order then stops the update; one that checks nothing is
// reported updated without its image. The long run is `kestrel-campaign --stale-replies`.
#include <gtest/gtest.h>

#include <vector>

#include "reliability/stale_replies.h"

namespace {

TEST(StaleReplies, KeySharingNeighboursOfTheDevelopmentDataSet) {
    EXPECT_EQ(reliability::KeySharingSlots(), (std::vector<int>{2, 5, 14, 15, 16}));
}

TEST(StaleReplies, OnlyWithoutTheEchoDoesAStandInHideARecord) {
    reliability::StaleOptions options;
    options.devicesPerSlot = 3;
    options.seed = 2026;
    const reliability::StaleTable t = reliability::RunStaleReplies(options);
    ASSERT_EQ(t.rows.size(), 4u);
    uint64_t standIns = 0;
    uint64_t hidden = 0;
    for (const reliability::StaleRow& r : t.rows) {
        SCOPED_TRACE(r.cable + ", device " + r.device);
        EXPECT_EQ(r.devices, 15u);
        EXPECT_EQ(r.hangs, 0u);
        if (r.cable == "echo") {
            EXPECT_EQ(r.hidden, 0u);
        }
        if (r.device == "refuses") {
            EXPECT_EQ(r.falseSuccesses, 0u);
        }
        standIns += r.standIns;
        hidden += r.hidden;
    }
    // The run saw what it measures.
    EXPECT_GT(standIns, 0u);
    EXPECT_GT(hidden, 0u);
}

} // namespace
