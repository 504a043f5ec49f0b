// USB/IP messages between vhci-hcd and the device.
#include "tools/ft232r/usbip.h"

#include <cstring>

namespace usbip {
namespace {

// Largest data stage accepted from the kernel; a bulk-out transfer of the serial driver is
// a few hundred bytes.
constexpr int32_t MAX_TRANSFER = 1 << 20;

// Reads four bytes as a big-endian word: bytes 00 00 01 02 give 0x102. The caller must have
// checked that four bytes are there.
uint32_t Get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Appends the word high byte first, the inverse of Get32.
void Put32(std::vector<uint8_t>* v, uint32_t x) {
    v->push_back(static_cast<uint8_t>(x >> 24));
    v->push_back(static_cast<uint8_t>(x >> 16));
    v->push_back(static_cast<uint8_t>(x >> 8));
    v->push_back(static_cast<uint8_t>(x));
}

// Writes the 20-byte basic header that both replies share: the command, the seqnum, then three
// zero words.
void PutBasic(std::vector<uint8_t>* v, uint32_t command, uint32_t seqnum) {
    Put32(v, command);
    Put32(v, seqnum);
    Put32(v, 0); // devid, direction and ep are 0 in replies
    Put32(v, 0);
    Put32(v, 0);
}

} // namespace

// The buffer is emptied only once every byte has been consumed. While a partial command is
// waiting, the bytes already consumed stay in front of it and at_ keeps pointing past them.
void Reader::Feed(const uint8_t* bytes, std::size_t n) {
    if (at_ > 0 && at_ == buffer_.size()) {
        buffer_.clear();
        at_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + n);
}

// A command needs all 48 header bytes before any field is read. Because at_ never passes
// buffer_.size(), the subtraction cannot wrap. Once broken_ is set, every later call returns
// false.
bool Reader::Next(Command* out) {
    if (broken_ || buffer_.size() - at_ < HEADER_BYTES) {
        return false;
    }
    const uint8_t* p = buffer_.data() + at_;
    Command c;
    c.command = Get32(p);
    c.seqnum = Get32(p + 4);
    c.devid = Get32(p + 8);
    c.direction = Get32(p + 12);
    c.ep = Get32(p + 16);
    std::size_t dataBytes = 0;
    if (c.command == CMD_SUBMIT) {
        c.transferFlags = Get32(p + 20);
        // Read as signed, so a length above 0x7FFFFFFF comes out negative and is refused below.
        c.transferLength = static_cast<int32_t>(Get32(p + 24));
        c.startFrame = static_cast<int32_t>(Get32(p + 28));
        c.numberOfPackets = static_cast<int32_t>(Get32(p + 32));
        c.interval = static_cast<int32_t>(Get32(p + 36));
        std::memcpy(c.setup, p + 40, sizeof c.setup);
        // The device has no isochronous endpoint: packet descriptors would follow the data.
        if (c.transferLength < 0 || c.transferLength > MAX_TRANSFER ||
            (c.numberOfPackets != 0 && c.numberOfPackets != -1) || c.direction > DIR_IN) {
            // The stream cannot be resynchronised, so the reader stays broken.
            broken_ = true;
            return false;
        }
        // Only a host-to-device transfer carries data after the header. An OUT of 64 bytes needs
        // 48 + 64 = 112 bytes in the buffer.
        if (c.direction == DIR_OUT) {
            dataBytes = static_cast<std::size_t>(c.transferLength);
        }
    } else if (c.command == CMD_UNLINK) {
        c.unlinkSeqnum = Get32(p + 20);
    } else {
        // With an unknown command the message length is unknown, so the next message cannot be
        // found.
        broken_ = true;
        return false;
    }
    // at_ is not moved here, so the next call parses the same header again once more bytes have
    // been fed.
    if (buffer_.size() - at_ < HEADER_BYTES + dataBytes) {
        return false;
    }
    c.data.assign(p + HEADER_BYTES, p + HEADER_BYTES + dataBytes);
    at_ += HEADER_BYTES + dataBytes;
    *out = std::move(c);
    return true;
}

// The five basic words plus five more make 40 bytes, padded to 48 with zeros, then the IN data.
// actualLength is written as given, independent of in.size().
std::vector<uint8_t> RetSubmit(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& in,
                               int32_t actualLength) {
    std::vector<uint8_t> v;
    v.reserve(HEADER_BYTES + in.size());
    PutBasic(&v, RET_SUBMIT, seqnum);
    Put32(&v, static_cast<uint32_t>(status));
    Put32(&v, static_cast<uint32_t>(actualLength));
    Put32(&v, 0); // start_frame
    Put32(&v, 0); // number_of_packets: not isochronous
    Put32(&v, 0); // error_count
    v.resize(HEADER_BYTES, 0);
    v.insert(v.end(), in.begin(), in.end());
    return v;
}

// The five basic words and the status make 24 bytes, zero-padded to the 48-byte header.
std::vector<uint8_t> RetUnlink(uint32_t seqnum, int32_t status) {
    std::vector<uint8_t> v;
    PutBasic(&v, RET_UNLINK, seqnum);
    Put32(&v, static_cast<uint32_t>(status));
    v.resize(HEADER_BYTES, 0);
    return v;
}

// Mirrors the layout that Next parses. A submit fills exactly 48 bytes, so the resize only pads an
// unlink's 24. The data is appended whatever the direction.
std::vector<uint8_t> EncodeCommand(const Command& c) {
    std::vector<uint8_t> v;
    Put32(&v, c.command);
    Put32(&v, c.seqnum);
    Put32(&v, c.devid);
    Put32(&v, c.direction);
    Put32(&v, c.ep);
    if (c.command == CMD_SUBMIT) {
        Put32(&v, c.transferFlags);
        Put32(&v, static_cast<uint32_t>(c.transferLength));
        Put32(&v, static_cast<uint32_t>(c.startFrame));
        Put32(&v, static_cast<uint32_t>(c.numberOfPackets));
        Put32(&v, static_cast<uint32_t>(c.interval));
        v.insert(v.end(), c.setup, c.setup + 8);
    } else {
        Put32(&v, c.unlinkSeqnum);
    }
    v.resize(HEADER_BYTES, 0);
    v.insert(v.end(), c.data.begin(), c.data.end());
    return v;
}

} // namespace usbip
