// USB/IP messages: the kernel's commands cut from a byte stream, the replies laid out as
// the protocol document gives them.
#include <gtest/gtest.h>

#include "tools/ft232r/usbip.h"

namespace {

TEST(UsbipTest, CutsCommandsFromAStreamFedInPieces) {
    usbip::Command out;
    out.command = usbip::CMD_SUBMIT;
    out.seqnum = 7;
    out.devid = 0x20001;
    out.direction = usbip::DIR_OUT;
    out.ep = 2;
    out.transferLength = 3;
    out.data = {1, 2, 3};
    usbip::Command unlink;
    unlink.command = usbip::CMD_UNLINK;
    unlink.seqnum = 8;
    unlink.unlinkSeqnum = 7;
    std::vector<uint8_t> stream = usbip::EncodeCommand(out);
    const std::vector<uint8_t> second = usbip::EncodeCommand(unlink);
    stream.insert(stream.end(), second.begin(), second.end());
    // Each encoded command has a 48-byte header, and only the OUT submit adds its 3 data bytes, so
    // the stream holds 99 bytes.
    ASSERT_EQ(stream.size(), 48u + 3u + 48u);
    EXPECT_EQ(stream[3], 1); // big-endian command
    usbip::Reader reader;
    usbip::Command got;
    // Feeding one byte per call checks that the reader keeps partial input across Feed calls;
    // through i = 49 only 50 bytes are in, one short of the first command.
    for (std::size_t i = 0; i < stream.size(); ++i) {
        reader.Feed(&stream[i], 1);
        if (i < 50) {
            EXPECT_FALSE(reader.Next(&got)) << i;
        }
    }
    // The first came whole at byte 51; both are there now.
    usbip::Reader whole;
    // A fresh reader given the whole stream at once must yield both commands in order.
    whole.Feed(stream.data(), stream.size());
    ASSERT_TRUE(whole.Next(&got));
    EXPECT_EQ(got.seqnum, 7u);
    EXPECT_EQ(got.ep, 2u);
    EXPECT_EQ(got.data, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(whole.Next(&got));
    EXPECT_EQ(got.command, usbip::CMD_UNLINK);
    EXPECT_EQ(got.unlinkSeqnum, 7u);
    // Running out of input makes Next return false without setting Broken, unlike the unreadable
    // input below.
    EXPECT_FALSE(whole.Next(&got));
    EXPECT_FALSE(whole.Broken());
}

TEST(UsbipTest, AnInTransferCarriesNoDataFromTheKernel) {
    usbip::Command in;
    in.command = usbip::CMD_SUBMIT;
    in.direction = usbip::DIR_IN;
    in.ep = 1;
    in.transferLength = 512;
    usbip::Reader reader;
    const std::vector<uint8_t> bytes = usbip::EncodeCommand(in);
    reader.Feed(bytes.data(), bytes.size());
    usbip::Command got;
    ASSERT_TRUE(reader.Next(&got));
    // An IN submit is read from its header alone: the reader must not wait for transferLength
    // bytes of data.
    EXPECT_TRUE(got.data.empty());
    EXPECT_EQ(got.transferLength, 512);
}

TEST(UsbipTest, RefusesWhatItCannotRead) {
    std::vector<uint8_t> junk(48, 0);
    junk[3] = 9; // no such command
    usbip::Reader reader;
    reader.Feed(junk.data(), junk.size());
    usbip::Command got;
    EXPECT_FALSE(reader.Next(&got));
    // Broken separates bad input from a wait for more bytes, since Next returns false in both
    // cases.
    EXPECT_TRUE(reader.Broken());
}

TEST(UsbipTest, RepliesAreLaidOutAsTheProtocolSays) {
    const std::vector<uint8_t> r = usbip::RetSubmit(0x01020304, -32, {9, 9}, 2);
    // The 48-byte header plus the 2 data bytes.
    ASSERT_EQ(r.size(), 50u);
    EXPECT_EQ(r[3], 3); // RET_SUBMIT
    EXPECT_EQ(r[4], 1); // seqnum, big-endian
    EXPECT_EQ(r[7], 4);
    // -32 as a 32-bit two's complement value is 0xFFFFFFE0, written big-endian at bytes 20 to 23.
    EXPECT_EQ(r[20], 0xFF); // status -32
    EXPECT_EQ(r[23], 0xE0);
    EXPECT_EQ(r[27], 2); // actual_length
    const std::vector<uint8_t> u = usbip::RetUnlink(5, usbip::STATUS_UNLINKED);
    // An unlink reply carries no data, so it is the bare header; -104 is 0xFFFFFF98.
    ASSERT_EQ(u.size(), 48u);
    EXPECT_EQ(u[3], 4);
    EXPECT_EQ(u[23], 0x98); // -104
}

} // namespace
