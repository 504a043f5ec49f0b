// The FT232R as a USB/IP device: takes the kernel's commands, answers control transfers at
// once, holds bulk transfers until the chip has data (in) or buffer room (out), and drops
// those the kernel unlinks. Portable: bytes in, bytes out; the socket is the caller's.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "tools/ft232r/ft232r_chip.h"
#include "tools/ft232r/usbip.h"

namespace ft232r {

class UsbDevice {
  public:
    UsbDevice(Chip* chip, const sim::TimeSource* time) : chip_(chip), time_(time) {}

    // Handles one command from the kernel; appends any replies to *out.
    void Handle(const usbip::Command& c, std::vector<uint8_t>* out);
    // Answers the bulk transfers that can be answered now; appends the replies to *out.
    void Service(std::vector<uint8_t>* out);
    // When Service next has work (sim::NEVER_US: no transfer is waiting).
    uint64_t NextServiceUs() const;
    // Forgets every waiting transfer (the device was detached).
    void Drop();

    std::size_t PendingIn() const { return in_.size(); }
    std::size_t PendingOut() const { return out_.size(); }
    uint64_t Unlinks() const { return unlinks_; }
    // Longest time no bulk-in transfer was waiting (the host's polling gap), in µs.
    uint64_t LongestInGapUs() const { return longestInGapUs_; }

  private:
    struct Transfer {
        uint32_t seqnum = 0;
        int32_t length = 0;
        std::vector<uint8_t> data; // bulk out: the bytes still to take
        std::size_t taken = 0;
    };

    Chip* chip_;
    const sim::TimeSource* time_;
    std::deque<Transfer> in_;
    std::deque<Transfer> out_;
    uint64_t unlinks_ = 0;
    uint64_t inEmptySinceUs_ = 0; // when the last waiting bulk-in transfer was answered
    uint64_t longestInGapUs_ = 0;
};

} // namespace ft232r
