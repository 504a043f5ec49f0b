// The FT232R behind USB/IP: control transfers answered at once, bulk ones when due.
#include "tools/ft232r/usb_device.h"

#include <algorithm>

namespace ft232r {

// An unlink is searched for in both queues; if found, the transfer is removed and answered
// STATUS_UNLINKED. Other commands go by endpoint: endpoint 0 is answered at once, bulk in and out
// are queued, and anything else stalls. Service then runs so a queued transfer that can finish now
// is answered in the same batch.
void UsbDevice::Handle(const usbip::Command& c, std::vector<uint8_t>* out) {
    if (c.command == usbip::CMD_UNLINK) {
        ++unlinks_;
        for (std::deque<Transfer>* queue : {&in_, &out_}) {
            const auto it = std::find_if(queue->begin(), queue->end(), [&](const Transfer& t) {
                return t.seqnum == c.unlinkSeqnum;
            });
            if (it != queue->end()) {
                queue->erase(it);
                // With no bulk-in transfer left waiting, the chip goes back to its 128-byte
                // receive buffer and can overrun.
                if (queue == &in_ && in_.empty()) {
                    chip_->SetHostPolling(false);
                }
                const std::vector<uint8_t> r = usbip::RetUnlink(c.seqnum, usbip::STATUS_UNLINKED);
                out->insert(out->end(), r.begin(), r.end());
                return;
            }
        }
        // Already answered: the kernel gets (or has) its RET_SUBMIT.
        const std::vector<uint8_t> r = usbip::RetUnlink(c.seqnum, usbip::STATUS_OK);
        out->insert(out->end(), r.begin(), r.end());
        return;
    }
    std::vector<uint8_t> reply;
    const uint32_t ep = c.ep & 0x0F;
    if (ep == 0) {
        const ControlResult r = chip_->Control(c.setup, c.data.data(), c.data.size());
        if (r.stall) {
            reply = usbip::RetSubmit(c.seqnum, usbip::STATUS_STALL, {}, 0);
        } else if (c.direction == usbip::DIR_IN) {
            std::vector<uint8_t> data = r.data;
            // The chip's answer is cut to the host's buffer: a descriptor asked for with
            // transferLength 8 returns only its first 8 bytes.
            if (data.size() > static_cast<std::size_t>(c.transferLength)) {
                data.resize(static_cast<std::size_t>(c.transferLength));
            }
            reply = usbip::RetSubmit(c.seqnum, usbip::STATUS_OK, data,
                                     static_cast<int32_t>(data.size()));
        } else {
            // For host-to-device requests, the whole data stage is reported as done.
            reply = usbip::RetSubmit(c.seqnum, usbip::STATUS_OK, {}, c.transferLength);
        }
    } else if (ep == EP_IN && c.direction == usbip::DIR_IN) {
        if (in_.empty()) {
            // Zero means no bulk-in transfer has been answered since start or Drop, so no gap is
            // measured yet.
            if (inEmptySinceUs_ != 0) {
                longestInGapUs_ = std::max(longestInGapUs_, time_->nowUs() - inEmptySinceUs_);
            }
            // The first waiting transfer turns polling on, so the chip hands over bytes as they
            // come instead of holding them in its receive buffer.
            chip_->SetHostPolling(true);
        }
        Transfer t;
        t.seqnum = c.seqnum;
        t.length = c.transferLength;
        in_.push_back(std::move(t));
    } else if (ep == EP_OUT && c.direction == usbip::DIR_OUT) {
        Transfer t;
        t.seqnum = c.seqnum;
        t.length = c.transferLength;
        t.data = c.data;
        out_.push_back(std::move(t));
    } else {
        reply = usbip::RetSubmit(c.seqnum, usbip::STATUS_STALL, {}, 0);
    }
    out->insert(out->end(), reply.begin(), reply.end());
    Service(out);
}

void UsbDevice::Service(std::vector<uint8_t>* out) {
    // Bulk out, in order: each transfer completes once the buffer has taken all of it.
    while (!out_.empty()) {
        Transfer& t = out_.front();
        // TakeOut takes only what fits now, and taken records progress so the rest is offered
        // again on a later Service.
        if (t.taken < t.data.size()) {
            t.taken += chip_->TakeOut(t.data.data() + t.taken, t.data.size() - t.taken);
        }
        if (t.taken < t.data.size()) {
            // Stopping here keeps the order: later transfers wait behind a partly taken one.
            break;
        }
        const std::vector<uint8_t> r = usbip::RetSubmit(t.seqnum, usbip::STATUS_OK, {}, t.length);
        out->insert(out->end(), r.begin(), r.end());
        out_.pop_front();
    }
    // Bulk in: a packet when one is due.
    while (!in_.empty() && chip_->InDue()) {
        Transfer& t = in_.front();
        const std::vector<uint8_t> data = chip_->TakeIn(static_cast<std::size_t>(t.length));
        const std::vector<uint8_t> r =
            usbip::RetSubmit(t.seqnum, usbip::STATUS_OK, data, static_cast<int32_t>(data.size()));
        out->insert(out->end(), r.begin(), r.end());
        in_.pop_front();
        if (in_.empty()) {
            // Marks the start of the polling gap that the next queued bulk-in transfer measures.
            inEmptySinceUs_ = time_->nowUs();
            chip_->SetHostPolling(false);
        }
    }
}

uint64_t UsbDevice::NextServiceUs() const {
    uint64_t next = sim::NEVER_US;
    if (!in_.empty()) {
        next = std::min(next, chip_->NextInUs());
    }
    if (!out_.empty()) {
        const Transfer& t = out_.front();
        // The time when the front transfer's remaining bytes fit in the transmit buffer.
        next = std::min(next, chip_->OutRoomUs(t.data.size() - t.taken));
    }
    return next;
}

void UsbDevice::Drop() {
    // Reset so the time spent unplugged is not counted as a polling gap.
    inEmptySinceUs_ = 0;
    chip_->SetHostPolling(false);
    in_.clear();
    out_.clear();
}

} // namespace ft232r
