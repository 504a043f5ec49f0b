// The USB/IP messages that pass between the kernel's vhci-hcd and a device once it is
// attached (the kernel's Documentation/usb/usbip_protocol.rst): CMD_SUBMIT and CMD_UNLINK
// from the kernel, RET_SUBMIT and RET_UNLINK back. Every header field is big-endian; the
// setup packet is carried as the USB bytes. Portable: the transport is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace usbip {

constexpr uint32_t CMD_SUBMIT = 0x00000001;
constexpr uint32_t CMD_UNLINK = 0x00000002;
constexpr uint32_t RET_SUBMIT = 0x00000003;
constexpr uint32_t RET_UNLINK = 0x00000004;

constexpr uint32_t DIR_OUT = 0;
constexpr uint32_t DIR_IN = 1;

constexpr std::size_t HEADER_BYTES = 48; // every message's fixed part

// Status values as the kernel's errno, negated.
constexpr int32_t STATUS_OK = 0;
constexpr int32_t STATUS_STALL = -32;     // -EPIPE
constexpr int32_t STATUS_UNLINKED = -104; // -ECONNRESET
constexpr int32_t STATUS_SHUTDOWN = -108; // -ESHUTDOWN

// USB speeds as the vhci attach file takes them (enum usb_device_speed).
constexpr uint32_t SPEED_FULL = 2;

struct Command {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    // CMD_SUBMIT
    uint32_t transferFlags = 0;
    int32_t transferLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t interval = 0;
    uint8_t setup[8] = {};
    // CMD_UNLINK
    uint32_t unlinkSeqnum = 0;
    // The data stage of a host-to-device transfer.
    std::vector<uint8_t> data;
};

// Collects the kernel's byte stream and cuts it into commands.
class Reader {
  public:
    void Feed(const uint8_t* bytes, std::size_t n);
    // The next whole command; false when more bytes are needed. A malformed stream
    // (an unknown command, an absurd length, isochronous packets) sets Broken().
    bool Next(Command* out);
    bool Broken() const { return broken_; }

  private:
    std::vector<uint8_t> buffer_;
    std::size_t at_ = 0;
    bool broken_ = false;
};

// The reply to a CMD_SUBMIT: status, and for a device-to-host transfer its data.
std::vector<uint8_t> RetSubmit(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& in,
                               int32_t actualLength);

// The reply to a CMD_UNLINK: -ECONNRESET when the transfer was still pending and is now
// dropped, 0 when it had already been answered.
std::vector<uint8_t> RetUnlink(uint32_t seqnum, int32_t status);

// A command as the kernel sends it (for tests).
std::vector<uint8_t> EncodeCommand(const Command& c);

} // namespace usbip
