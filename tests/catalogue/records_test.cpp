// The record walk, the header fields, version display and catalogue selection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "catalogue/catalogue.h"
#include "tests/support/image_builder.h"

using testsupport::ByteString;
using testsupport::ImageBuilder;
using testsupport::Packet;

namespace {

// One record-walk case: an image, how many records CountRecords should find in it, and what
// ReadRecord should give for the record right behind the image header; firstLength is only
// compared for the payload types RT_SEND to RT_SEND_ALT.
struct WalkCase {
    const char* what;
    ByteString image;
    int records;           // before the end record
    uint8_t firstType;     // of the first record
    uint16_t firstLength;  // its payload length (types 1 to 5)
    std::size_t firstSize; // bytes it occupies
};

// Builds an image of filler records, closed by an end record only when asked; each filler occupies
// 2 bytes, so 4100 of them fill 8200 bytes behind the 16-byte header.
ByteString FillerStream(int fillers, bool end) {
    ImageBuilder image;
    for (int i = 0; i < fillers; ++i) {
        // Types run 6 to 15 and wrap (i = 9 gives 15, i = 10 gives 6 again), so every filler type
        // is walked, and all length bits are set, which a filler's 2-byte size must ignore.
        image.Filler(static_cast<uint8_t>(6 + i % 10), 0xFFF);
    }
    // Leaving the end out makes the walk stop by its record count alone.
    if (end) {
        image.End();
    }
    return image.Bytes();
}

} // namespace

TEST(RecordWalk, EdgeCases) {
    // The header is given as raw bytes: 0x81 0x1E is what RecordHeader writes for RT_SEND with
    // 2078 bytes (type 1 in the low nibble, 0x81E from the high nibble and the second byte), so
    // the record occupies 2 + 2078 = 2080 bytes.
    ByteString long2078 = ImageBuilder().Raw({0x81, 0x1E}).Raw(Packet(2078)).End().Bytes();
    // End takes the byte to write; the 0x10 and 0x50 cases expect those bytes to read as RT_END as
    // well, so nothing behind them is counted. In every payload type the first record, RT_FINAL
    // with 5 bytes, occupies 2 + 5 = 7; behind RT_STOP three records count: the stop, the send and
    // the filler.
    const WalkCase cases[] = {
        {"0x00 ends at once", ImageBuilder().End().Bytes(), 0, RT_END, 0, 1},
        {"0x10 ends the stream", ImageBuilder().End(0x10).Send(Packet(4)).End().Bytes(), 0, RT_END,
         0, 1},
        {"0x50 ends the stream", ImageBuilder().Send(Packet(3)).End(0x50).Filler().End().Bytes(), 1,
         RT_SEND, 3, 5},
        {"type 9 with all length bits is 2 bytes",
         ImageBuilder().Filler(9, 0xFFF).Send(Packet(2)).End().Bytes(), 2, 9, 0, 2},
        {"type 15 with length bits is 2 bytes", ImageBuilder().Raw({0xAF, 0x10}).End().Bytes(), 1,
         15, 0, 2},
        {"0x81 0x1E carries 2078 bytes", long2078, 1, RT_SEND, 2078, 2080},
        {"largest 12-bit length", ImageBuilder().SendSlow(Packet(4095)).End().Bytes(), 1,
         RT_SEND_SLOW, 4095, 4097},
        {"every payload type",
         ImageBuilder()
             .Final(Packet(5))
             .Send(Packet(1))
             .SendSlow({})
             .Stop(Packet(2))
             .SendAlt(Packet(7))
             .End()
             .Bytes(),
         5, RT_FINAL, 5, 7},
        {"records behind RT_STOP still count",
         ImageBuilder().Stop().Send(Packet(9)).Filler().End().Bytes(), 3, RT_STOP, 0, 2},
        {"4099 fillers and an end", FillerStream(4099, true), 4099, 6, 0, 2},
        // Exactly 16 + 8200 bytes: a walk that read on would leave the buffer.
        {"4100 fillers, no end record", FillerStream(4100, false), MAX_RECORDS, 6, 0, 2},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t* image = c.image.data();
        // The count leaves the end record out; without one, as in the last case, it stops at
        // MAX_RECORDS.
        EXPECT_EQ(CountRecords(image), c.records);

        ImageRecord record;
        // FirstRecord steps over the image header; ReadRecord fills record and returns where the
        // following record starts.
        const uint8_t* next = ReadRecord(FirstRecord(image), &record);
        EXPECT_EQ(record.recordType, c.firstType);
        EXPECT_EQ(record.size, c.firstSize);
        // Payload records: the payload starts right behind the 2-byte record header, and the next
        // record follows size bytes later, e.g. 2080 for the 2078-byte send.
        if (c.firstType >= RT_SEND && c.firstType <= RT_SEND_ALT) {
            EXPECT_EQ(record.payloadLength, c.firstLength);
            EXPECT_EQ(record.payload, image + IMAGE_HEADER_BYTES + 2);
            EXPECT_EQ(next, image + IMAGE_HEADER_BYTES + c.firstSize);
        } else if (c.firstType == RT_END) {
            EXPECT_EQ(record.payload, nullptr);
            EXPECT_EQ(next, image + IMAGE_HEADER_BYTES); // the end is the end
        } else {
            EXPECT_EQ(record.payload, nullptr);
            EXPECT_EQ(next, image + IMAGE_HEADER_BYTES + 2);
        }
    }
}

TEST(RecordWalk, EndRecordMayBeTheLastByteOfAll) {
    // The production end is a single 0x00: nothing behind it may be read.
    ByteString image = ImageBuilder().Send(Packet(170)).End().Bytes();
    // A copy built from the bytes alone; counting must find the one 170-byte send and stop at the
    // end record, the image's final byte.
    ByteString exact(image.begin(), image.end()); // no spare capacity for the sanitizer
    EXPECT_EQ(CountRecords(exact.data()), 1);
}

TEST(ImageHeader, FieldsAreLittleEndian) {
    // Bytes 6..11 as stored: codeH 0x0B12, codeB 0x0235, codeS 0xFEED.
    const uint8_t header[16] = {0x01, 0, 0, 0, 0, 0, 0x12, 0x0B, 0x35, 0x02, 0xED, 0xFE};
    // ImageField reads two bytes low first: 0x12 then 0x0B give 0x0B12.
    EXPECT_EQ(ImageField(header, IMAGE_CODE_H_OFFSET), 0x0B12);
    EXPECT_EQ(ImageField(header, IMAGE_CODE_B_OFFSET), 0x0235);
    // 0xED then 0xFE give 0xFEED, which must equal FORCE_LEVEL.
    EXPECT_EQ(ImageField(header, IMAGE_CODE_S_OFFSET), FORCE_LEVEL);
}

TEST(HeaderWriters, WriteTheLayoutTheReadersRead) {
    // Record headers: the bytes the format gives, and the reader's view of them.
    const struct {
        uint8_t type;
        uint16_t length;
        uint8_t bytes[2];
        std::size_t size; // as the walk steps over the record
    } records[] = {
        {RT_SEND, 2078, {0x81, 0x1E}, 2080}, // a full production record
        {RT_SEND, 40, {0x01, 0x28}, 42},     // a stored request
        {RT_FINAL, 170, {0x03, 0xAA}, 172},
        {RT_SEND_SLOW, 0, {0x02, 0x00}, 2},
        {RT_SEND_ALT, MAX_PAYLOAD_BYTES, {0xF5, 0xFF}, 4097},
        {RT_FILLER + 3, 0xFFF, {0xF9, 0xFF}, 2}, // length bits that no one reads
    };
    for (const auto& r : records) {
        SCOPED_TRACE(std::to_string(r.type) + "/" + std::to_string(r.length));
        // Byte 0 holds the type in its low nibble and length bits 8 to 11 in its high nibble, byte
        // 1 the low eight bits: RT_FINAL with 170 = 0x0AA gives 0x03 0xAA, RT_SEND_ALT with 4095 =
        // 0xFFF gives 0xF5 0xFF.
        const auto header = RecordHeader(r.type, r.length);
        EXPECT_EQ(header[0], r.bytes[0]);
        EXPECT_EQ(header[1], r.bytes[1]);
        ImageRecord record;
        // Only type and size are compared, as the header array has nothing behind its two bytes.
        ReadRecord(header.data(), &record);
        EXPECT_EQ(record.recordType, r.type);
        EXPECT_EQ(record.size, r.size);
    }

    // The image header: fields low byte first, reserved bytes as in the maker's images.
    const auto image = ImageHeader(IMAGE_SKIPPED, 0x0B12, 0x0235, FORCE_LEVEL);
    const uint8_t expected[16] = {0xFE, 0,    0,    0,    0,    0,    0x12, 0x0B,
                                  0x35, 0x02, 0xED, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF};
    // All 16 bytes are compared, so the reserved bytes are held to the layout too.
    EXPECT_EQ(std::memcmp(image.data(), expected, sizeof expected), 0);
    EXPECT_EQ(ImageField(image.data(), IMAGE_CODE_S_OFFSET), FORCE_LEVEL);
}

TEST(VersionDisplay, ByteOneFirst) {
    const struct {
        uint8_t bytes[2];
        const char* shown;
    } cases[] = {{{0x02, 0x01}, "01.02"}, {{0x10, 0x0A}, "0A.10"}, {{0xFF, 0x00}, "00.FF"}};
    for (const auto& c : cases) {
        char text[6];
        // Filling with x makes a missing terminator visible: EXPECT_STREQ passes only if
        // FormatVersion writes five characters and the NUL at text[5].
        std::memset(text, 'x', sizeof text);
        // Byte 1 comes first, each as two uppercase hex digits: {0x10, 0x0A} shows as 0A.10.
        FormatVersion(c.bytes, text);
        EXPECT_STREQ(text, c.shown);
    }
}

TEST(CatalogueSelection, SelectedThenCompiledInAgain) {
    // Outside any ScopedCatalogue the compiled-in tables are current.
    EXPECT_EQ(CurrentCatalogue().slots, FirmwareCatalogue);
    EXPECT_EQ(CurrentCatalogue().infoRequest, infoRequest);
    EXPECT_EQ(CurrentCatalogue().bridgeRequest, bridgeRequest);
    // A catalogue with only slot 3 filled, from a header and an end record.
    testsupport::TestCatalogue test;
    test.Slot(3, "TEST_EN", ImageBuilder().Header(0x0B01, 0x0235, 0x0140).End());
    {
        // Selected for this block only; leaving it brings the compiled-in catalogue back, as the
        // last check shows.
        testsupport::ScopedCatalogue selected(test.Get());
        const Catalogue& current = CurrentCatalogue();
        // A slot left empty has no name.
        EXPECT_EQ(current.slots[2].name, nullptr);
        ASSERT_NE(current.slots[3].image, nullptr);
        EXPECT_STREQ(current.slots[3].name, "TEST_EN");
        EXPECT_EQ(ImageField(current.slots[3].image, IMAGE_CODE_S_OFFSET), 0x0140);
        // The request tables come from the selected catalogue too, indexed by slot.
        EXPECT_EQ(current.infoRequest[3], testsupport::TEST_INFO_KEY);
        EXPECT_EQ(current.bridgeRequest[3], testsupport::TEST_BRIDGE_KEY);
    }
    EXPECT_EQ(CurrentCatalogue().slots, FirmwareCatalogue);
}
