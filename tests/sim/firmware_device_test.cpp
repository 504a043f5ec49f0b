// The firmware device model on its own: what it answers, when, and what it keeps. Replies
// are decoded here by the frame layout, so a wrong offset in the model shows.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "catalogue/catalogue.h"
#include "sim/firmware_device.h"
#include "sim/reply_encoder.h"

namespace {

using sim::FirmwareDevice;
using sim::FirmwareDeviceConfig;

// Decoded data reply; answered stays false and the other fields stay empty when the device keeps
// silent.
struct Reply {
    bool answered = false;
    uint8_t key = 0;
    std::vector<uint8_t> plain; // unscrambled payload, tag first
    // Time from the packet to the reply the device schedules, in microseconds.
    uint64_t delayUs = 0;
    // Two-character reply tag such as "R8"; an empty string when the payload has fewer than two
    // bytes, so an empty payload matches no tag.
    std::string Tag() const {
        return plain.size() >= 2 ? std::string(plain.begin(), plain.begin() + 2) : "";
    }
};

// Sends one packet at atUs and decodes the data reply by its layout.
Reply Send(FirmwareDevice& d, const uint8_t* bytes, std::size_t n, uint64_t atUs = 1'000'000) {
    std::vector<uint8_t> raw;
    uint64_t replyAt = 0;
    Reply r;
    // The device fills raw and replyAt only when it answers; a silent device leaves r at its
    // defaults.
    r.answered = d.OnPacket(atUs, bytes, n, &raw, &replyAt);
    if (!r.answered) {
        return r;
    }
    // A data frame is 0xAD, the key, the payload length, the scrambled payload and two CRC bytes,
    // so its size is the length byte plus 5.
    EXPECT_GE(raw.size(), 5u);
    EXPECT_EQ(raw[0], 0xAD);
    EXPECT_EQ(raw[2] + 5u, raw.size());
    EXPECT_EQ(sim::DeviceCrc(raw.data(), raw.size()), 0) << "CRC over the whole frame";
    r.key = raw[1];
    // Descrambles the payload bytes from index 3 up to size-3 by adding 0x6A modulo 256 and XORing
    // with the key: with key 0x10, a raw 0x00 becomes 0x6A ^ 0x10 = 0x7A.
    for (std::size_t i = 3; i + 2 < raw.size(); ++i) {
        r.plain.push_back(static_cast<uint8_t>(((raw[i] + 0x6A) & 0xFF) ^ raw[1]));
    }
    // The reply's scheduled time minus the send time, compared by the tests with the FlashTimes
    // delays.
    r.delayUs = replyAt - atUs;
    return r;
}

// Catalogue requests are stored with their length at byte 1 and the packet from byte 2, so byte 1
// of the packet is stored[3].
Reply SendRequest(FirmwareDevice& d, const uint8_t* stored) {
    return Send(d, stored + 2, stored[1]);
}

// Records of a slot's image as the host sends them, with types.
struct Rec {
    uint8_t type;
    const uint8_t* payload;
    // payload points into the image rather than into a copy, so the image must outlive the
    // records.
    std::size_t length;
};
// Returns the records the host sends, in image order, and reports the final record through the out
// parameters; finalPayload is left untouched when no final record is met, so callers preset it to
// nullptr.
std::vector<Rec> SendWalk(const uint8_t* image, const uint8_t** finalPayload,
                          std::size_t* finalLen) {
    std::vector<Rec> out;
    const uint8_t* at = image + 16;
    // The cap of 4100 iterations bounds the walk even if no end record is found.
    for (int i = 0; i < 4100; ++i) {
        // The low nibble of a record's first byte is its type; type 0 ends the image.
        const uint8_t type = at[0] & 0x0F;
        if (type == 0)
            break;
        // Types above 5 are two-byte fillers with no length field: 0xF9 0xFF is type 9 and only
        // moves the walk on by 2.
        if (type > 5) {
            at += 2;
            continue;
        }
        // The length has 12 bits, the high nibble of byte 0 above byte 1, so 0x05 0x03 is type 5
        // with 3 payload bytes.
        const std::size_t len = static_cast<std::size_t>((at[0] >> 4) << 8) | at[1];
        if (type == 4)
            break;
        // The final packet is held apart so it can be sent after all the others; types 1, 2 and 5
        // are collected in order.
        if (type == 3) {
            *finalPayload = at + 2;
            *finalLen = len;
        } else
            out.push_back(Rec{type, at + 2, len});
        at += 2 + len;
    }
    return out;
}

// Little-endian read: the bytes 0x34 0x12 give 0x1234.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// codeH and codeB come from header bytes 6-7 and 8-9 of the slot image, the numbers are fixed at
// 123 and 4567, and level becomes codeS.
FirmwareDeviceConfig VariantOf(int slot, uint16_t level) {
    const uint8_t* image = CurrentCatalogue().slots[slot].image;
    FirmwareDeviceConfig c;
    c.identity = {123, 4567, Le16(image + 6), Le16(image + 8), level};
    return c;
}

TEST(FirmwareDevice, IdentityReplyCarriesTheFieldsAtTheirOffsets) {
    FirmwareDeviceConfig c;
    c.identity = {123, 4567, 0x0B11, 0x0235, 0x013F};
    FirmwareDevice d(c);
    const uint8_t* info = CurrentCatalogue().infoRequest;
    const Reply r = SendRequest(d, info);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.key, info[3]) << "the key is byte 1 of the packet";
    ASSERT_EQ(r.plain.size(), 17u);
    // Reply offsets less the three header bytes: tag 0-1, codeH 3-4, codeB 6-7, codeS 9-10,
    // number1 12-13, number2 15-16.
    EXPECT_EQ(r.Tag(), "R1");
    EXPECT_EQ(Le16(&r.plain[3]), 0x0B11);
    EXPECT_EQ(Le16(&r.plain[6]), 0x0235);
    EXPECT_EQ(Le16(&r.plain[9]), 0x013F);
    EXPECT_EQ(Le16(&r.plain[12]), 123);
    EXPECT_EQ(Le16(&r.plain[15]), 4567);
    // By default an identity request is answered after FlashTimes' requestUs.
    EXPECT_EQ(r.delayUs, sim::FlashTimes{}.requestUs);

    c.identityLength = 12; // a short reply, for the host's length check
    FirmwareDevice shortReply(c);
    EXPECT_EQ(SendRequest(shortReply, info).plain.size(), 12u);
}

TEST(FirmwareDevice, AsleepUntilABreakAndSilentWhenUnplugged) {
    FirmwareDeviceConfig c = VariantOf(0, 0x0100);
    // With awakeAtPlug off the device ignores packets until it has seen a break.
    c.awakeAtPlug = false;
    FirmwareDevice d(c);
    const uint8_t alive[5] = {0x35, 0x3A, 0xF0, 0x01, 0x64};
    EXPECT_FALSE(Send(d, alive, 5).answered);
    // A 20 ms break, on at 10 µs and off at 20 010 µs, wakes the device.
    d.OnBreak(10, true);
    d.OnBreak(20'010, false);
    std::vector<uint8_t> raw;
    uint64_t at = 0;
    // The alive reply is not a data frame, so OnPacket is called directly, since Send would expect
    // the 0xAD framing.
    ASSERT_TRUE(d.OnPacket(30'000, alive, 5, &raw, &at));
    // Two bytes: 0xAC, then the packet's byte 1.
    EXPECT_EQ(raw, (std::vector<uint8_t>{0xAC, 0x3A}));
    d.unplugAtUs = 40'000;
    // The unplug time itself already counts as unplugged, so a packet at exactly 40 000 µs gets no
    // answer.
    EXPECT_FALSE(d.OnPacket(40'000, alive, 5, &raw, &at));
}

TEST(FirmwareDevice, WholeImageThenFinalPacketChangesTheLevel) {
    for (int slot : {0, 7, 19}) {
        SCOPED_TRACE(slot);
        const uint8_t* image = CurrentCatalogue().slots[slot].image;
        const uint8_t* finalPayload = nullptr;
        std::size_t finalLen = 0;
        const std::vector<Rec> recs = SendWalk(image, &finalPayload, &finalLen);
        ASSERT_NE(finalPayload, nullptr);
        FirmwareDevice d(VariantOf(slot, 0x0100));
        EXPECT_FALSE(d.Runs(slot));
        const sim::FlashTimes flash;
        for (std::size_t i = 0; i < recs.size(); ++i) {
            const Reply r = Send(d, recs[i].payload, recs[i].length);
            ASSERT_TRUE(r.answered) << "record " << i;
            EXPECT_EQ(r.key, recs[i].payload[1]);
            EXPECT_EQ(r.Tag(), "R8");
            // Slow records take slowUs and all the others take sendUs.
            EXPECT_EQ(r.delayUs, recs[i].type == RT_SEND_SLOW ? flash.slowUs : flash.sendUs);
            EXPECT_EQ(d.State().identity.codeS, 0x0100) << "no change before the final packet";
        }
        const Reply fin = Send(d, finalPayload, finalLen);
        EXPECT_EQ(fin.Tag(), "R6");
        EXPECT_EQ(fin.delayUs, flash.finalUs);
        EXPECT_TRUE(d.Runs(slot));
        // The final packet sets codeS to the image's header bytes 10-11 and counts one update.
        EXPECT_EQ(d.State().identity.codeS, Le16(image + 10));
        EXPECT_EQ(d.State().updates, 1u);
        EXPECT_EQ(Le16(&SendRequest(d, CurrentCatalogue().infoRequest).plain[9]), Le16(image + 10));
    }
}

TEST(FirmwareDevice, RecordsOutOfOrderOrForeignAreRefused) {
    const uint8_t* image = CurrentCatalogue().slots[0].image;
    const uint8_t* finalPayload = nullptr;
    std::size_t finalLen = 0;
    const std::vector<Rec> recs = SendWalk(image, &finalPayload, &finalLen);

    struct Case {
        const char* what;
        std::vector<int> sequence; // record indices; -1 the final packet
        std::vector<std::string> tags;
    };
    // Out-of-order steps are refused with R0 without being counted as foreign, and a repeat of the
    // last record or a restart from record 0 is acknowledged.
    const std::vector<Case> cases = {
        {"final packet before the image is whole", {0, 1, -1}, {"R8", "R8", "R0"}},
        {"a record skipped", {0, 2}, {"R8", "R0"}},
        {"a repeat of the last record (reply lost)", {0, 1, 1, 2}, {"R8", "R8", "R8", "R8"}},
        {"the first record again restarts", {0, 1, 0, 1, 2}, {"R8", "R8", "R8", "R8", "R8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareDevice d(VariantOf(0, 0x0100));
        for (std::size_t i = 0; i < c.sequence.size(); ++i) {
            const int k = c.sequence[i];
            // -1 stands for the final packet; the other values index the sent records.
            const Reply r = k < 0 ? Send(d, finalPayload, finalLen)
                                  : Send(d, recs[static_cast<std::size_t>(k)].payload,
                                         recs[static_cast<std::size_t>(k)].length);
            EXPECT_EQ(r.Tag(), c.tags[i]) << "step " << i;
        }
        EXPECT_EQ(d.State().identity.codeS, 0x0100);
        EXPECT_FALSE(d.Runs(0));
        EXPECT_EQ(d.State().foreignRecords, 0u);
    }

    // A device of slot 1's variant hears slot 0's image: counted, refused, level unchanged.
    FirmwareDevice other(VariantOf(1, 0x0100));
    // Slot 0's records do not match slot 1's codeH and codeB, so each one and the final packet are
    // refused and counted, giving recs.size() + 1.
    for (const Rec& r : recs) {
        EXPECT_EQ(Send(other, r.payload, r.length).Tag(), "R0");
    }
    EXPECT_EQ(Send(other, finalPayload, finalLen).Tag(), "R0");
    EXPECT_EQ(other.State().foreignRecords, recs.size() + 1);
    EXPECT_EQ(other.State().identity.codeS, 0x0100);

    // A damaged packet is not recognised and gets no answer.
    std::vector<uint8_t> damaged(recs[0].payload, recs[0].payload + recs[0].length);
    // Flipping a bit at byte 100 needs record 0 to be longer than 100 bytes; the altered packet
    // then matches no known record.
    damaged[100] ^= 0x04;
    FirmwareDevice d(VariantOf(0, 0x0100));
    EXPECT_FALSE(Send(d, damaged.data(), damaged.size()).answered);
    // An unrecognised packet is counted as unknown, not as foreign.
    EXPECT_EQ(d.State().unknownPackets, 1u);
}

// A device that checks nothing acknowledges what the strict one refuses, yet keeps none of
// it: a test can still tell that it lacks its image.
TEST(FirmwareDevice, ADeviceThatChecksNothingAcknowledgesButKeepsNothing) {
    const uint8_t* finalPayload = nullptr;
    std::size_t finalLen = 0;
    const std::vector<Rec> recs =
        SendWalk(CurrentCatalogue().slots[0].image, &finalPayload, &finalLen);
    FirmwareDeviceConfig c = VariantOf(0, 0x0100);
    c.acknowledgesAnything = true;
    FirmwareDevice d(c);
    // Swapped in at record 2: never hears 0 and 1.
    for (std::size_t i = 2; i < recs.size(); ++i) {
        // Alt records are acknowledged with R5 and the others with R8.
        EXPECT_EQ(Send(d, recs[i].payload, recs[i].length).Tag(),
                  recs[i].type == RT_SEND_ALT ? "R5" : "R8")
            << "record " << i;
    }
    EXPECT_EQ(Send(d, finalPayload, finalLen).Tag(), "R6");
    // Acknowledged but not kept: the slot does not run, codeS stays 0x0100 and no update is
    // counted.
    EXPECT_FALSE(d.Runs(0));
    EXPECT_EQ(d.State().identity.codeS, 0x0100);
    EXPECT_EQ(d.State().updates, 0u);
    // Another variant's image is still refused and counted.
    FirmwareDeviceConfig other = VariantOf(1, 0x0100);
    other.acknowledgesAnything = true;
    FirmwareDevice o(other);
    // The variant check still holds when acknowledgesAnything is set.
    EXPECT_EQ(Send(o, recs[0].payload, recs[0].length).Tag(), "R0");
    EXPECT_EQ(o.State().foreignRecords, 1u);
}

// A device whose identity changes after the last record is of the new variant from then
// on: the identity request reports it, and the old variant's final packet is foreign.
TEST(FirmwareDevice, ChangedIdentityIsReportedAndRulesWhatItTakes) {
    const Catalogue& cat = CurrentCatalogue();
    const uint8_t* finalPayload = nullptr;
    std::size_t finalLen = 0;
    const std::vector<Rec> recs = SendWalk(cat.slots[0].image, &finalPayload, &finalLen);
    FirmwareDevice d(VariantOf(0, 0x0100));
    for (const Rec& r : recs) {
        ASSERT_TRUE(Send(d, r.payload, r.length).answered);
    }
    const sim::FirmwareIdentity changed = VariantOf(1, 0x0100).identity;
    // The identity changes after all of slot 0's records have been sent but before its final
    // packet.
    d.ChangeIdentity(changed);
    const Reply id = SendRequest(d, cat.infoRequest);
    EXPECT_EQ(Le16(&id.plain[3]), changed.codeH);
    // The final packet is now checked against slot 1's variant and refused as foreign, the only
    // foreign record counted.
    EXPECT_EQ(Send(d, finalPayload, finalLen).Tag(), "R0");
    EXPECT_EQ(d.State().foreignRecords, 1u);
    EXPECT_FALSE(d.Runs(0));
}

TEST(FirmwareDevice, BridgeModeHandsOverToTheDeviceBehindUntilTheNextBreak) {
    const Catalogue& cat = CurrentCatalogue();
    for (bool grants : {true, false}) {
        SCOPED_TRACE(grants);
        FirmwareDeviceConfig front = VariantOf(0, 0x0100);
        front.grantsBridge = grants;
        FirmwareDeviceConfig behindConfig = VariantOf(1, 0x0101);
        // number1 999 tells the device behind apart from the front device's 123 at plain offset 12
        // of the identity reply.
        behindConfig.identity.number1 = 999;
        FirmwareDevice d(front);
        d.SetBehind(std::make_unique<FirmwareDevice>(behindConfig));
        const Reply bridge = SendRequest(d, cat.bridgeRequest);
        // A front device that does not grant bridge mode stays silent to the bridge request.
        EXPECT_EQ(bridge.answered, grants);
        EXPECT_EQ(Le16(&SendRequest(d, cat.infoRequest).plain[12]), grants ? 999 : 123);
        // A break ends bridge mode, so the front device answers the next identity request.
        d.OnBreak(5'000'000, true);
        d.OnBreak(5'020'000, false);
        EXPECT_EQ(Le16(&SendRequest(d, cat.infoRequest).plain[12]), 123);
    }
}

// A small catalogue of one image with the rarer record types.
TEST(FirmwareDevice, AltRecordsStopAndFillersFollowTheProgrammingWalk) {
    // Header bytes 6-7 give codeH 0x1234, bytes 8-9 give codeB 0x0235 and bytes 10-11 give the
    // target level 0x0140, matching the identity below and the level checked at the end.
    std::vector<uint8_t> image = {0x01, 0,    0,    0,    0,    0,    0x34, 0x12,
                                  0x35, 0x02, 0x40, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    const auto add = [&](std::vector<uint8_t> rec) {
        image.insert(image.end(), rec.begin(), rec.end());
    };
    add({0x05, 0x03, 0xA1, 0xA2, 0xA3}); // RT_SEND_ALT
    add({0xF9, 0xFF});                   // filler with every length bit set
    add({0x03, 0x02, 0xF1, 0xF2});       // RT_FINAL
    add({0x04, 0x01, 0x00});             // RT_STOP: nothing behind it is sent
    add({0x01, 0x02, 0xB1, 0xB2});       // RT_SEND, never reached
    add({0x00});
    // Only slot 0 is filled; the other slots stay zero-initialised.
    CatalogueSlot slots[SLOT_COUNT]{};
    static const uint8_t version[2] = {2, 1};
    slots[0] = CatalogueSlot{"TEST_EN", version, image.data()};
    const Catalogue cat{slots, CurrentCatalogue().infoRequest, CurrentCatalogue().bridgeRequest};
    // The device is given this index, so it checks records against this image instead of the
    // current catalogue.
    auto index = std::make_shared<const sim::CatalogueIndex>(cat);
    // Only the alt record counts: the filler is skipped, the final packet is held apart and the
    // stop record ends the walk.
    ASSERT_EQ(index->Image(0)->records.size(), 1u);

    FirmwareDeviceConfig c;
    c.identity = {1, 2, 0x1234, 0x0235, 0x0100};
    FirmwareDevice d(c, index);
    const uint8_t never[2] = {0xB1, 0xB2};
    EXPECT_FALSE(Send(d, never, 2).answered) << "behind the stop record";
    const uint8_t alt[3] = {0xA1, 0xA2, 0xA3};
    const Reply r = Send(d, alt, 3);
    EXPECT_EQ(r.Tag(), "R5");
    EXPECT_EQ(r.delayUs, sim::FlashTimes{}.altUs);
    const uint8_t fin[2] = {0xF1, 0xF2};
    // The single alt record makes the image whole, so the final packet is taken and the level
    // becomes 0x0140.
    EXPECT_EQ(Send(d, fin, 2).Tag(), "R6");
    EXPECT_TRUE(d.Runs(0));
    EXPECT_EQ(d.State().identity.codeS, 0x0140);
}

TEST(FirmwareDevice, PullsItselfOutAfterTheGivenNumberOfRecords) {
    const uint8_t* finalPayload = nullptr;
    std::size_t finalLen = 0;
    const std::vector<Rec> recs =
        SendWalk(CurrentCatalogue().slots[0].image, &finalPayload, &finalLen);
    FirmwareDeviceConfig c = VariantOf(0, 0x0100);
    // The device pulls itself out when the record after the third one arrives.
    c.unplugAfterRecords = 3;
    FirmwareDevice d(c);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Send(d, recs[static_cast<std::size_t>(i)].payload,
                       recs[static_cast<std::size_t>(i)].length, 1000u + static_cast<uint64_t>(i))
                      .Tag(),
                  "R8");
    }
    EXPECT_FALSE(Send(d, recs[3].payload, recs[3].length, 2000).answered);
    EXPECT_TRUE(d.State().pulledOut);
    // Presence ends at the time of that fourth packet, so the device is absent at 2000 µs and
    // still present at 1999 µs.
    EXPECT_FALSE(d.Present(2000));
    EXPECT_TRUE(d.Present(1999));
}

} // namespace
