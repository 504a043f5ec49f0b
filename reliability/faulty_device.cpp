// Device-side faults and hostile devices.
#include "reliability/faulty_device.h"

#include <algorithm>

#include "reliability/bench_run.h"
#include "sim/reply_encoder.h"
#include "sim/sim_adapter.h"

namespace reliability {
namespace {

// Matches only a packet of exactly the alive request's length and bytes. Alive polling is kept out
// of the fault logic.
bool IsAliveRequest(const uint8_t* bytes, std::size_t n) {
    return n == sim::ALIVE_REQUEST_BYTES.size() &&
           std::equal(bytes, bytes + n, sim::ALIVE_REQUEST_BYTES.begin());
}

// Puts a fresh check on a data reply as sent (all bytes but the last two).
void Recheck(std::vector<uint8_t>* reply) {
    // Recomputes the check over all bytes but the last two and stores it low byte first. A reply
    // whose key was altered then still checks, so it fails only on its key.
    const uint16_t crc = sim::DeviceCrc(reply->data(), reply->size() - 2);
    (*reply)[reply->size() - 2] = static_cast<uint8_t>(crc & 0xFF);
    (*reply)[reply->size() - 1] = static_cast<uint8_t>(crc >> 8);
}

} // namespace

// Seeding from faults.seed makes a device's fault draws repeat exactly for the same seed.
FaultyDevice::FaultyDevice(sim::DeviceModel* inner, const DeviceFaults& faults)
    : inner_(inner), faults_(faults), random_(faults.seed) {}

void FaultyDevice::OnBreak(uint64_t atUs, bool on) {
    // A break ends any identification in progress, so the next identity request counts as the
    // first of a new one.
    identifying_ = false;
    if (!silenced) {
        inner_->OnBreak(atUs, on);
    }
}

bool FaultyDevice::OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n,
                            std::vector<uint8_t>* reply, uint64_t* replyAtUs) {
    // A negative count disables the fault. With silentAfterPackets = 3, packets 1–3 are answered
    // and every later one is ignored. packets_ stops growing once silenced.
    if (faults_.silentAfterPackets >= 0 && packets_ >= faults_.silentAfterPackets) {
        silenced = true;
        return false;
    }
    ++packets_;
    bool loseReply = false;
    // Alive requests leave identifying_ untouched, so alive polling between identity retries does
    // not end an identification. Any other packet does. Only the first identity request of such a
    // run loses its reply, and the retry is answered.
    if (!IsAliveRequest(bytes, n)) {
        const bool identity = !faults_.identityRequest.empty() &&
                              n == faults_.identityRequest.size() &&
                              std::equal(bytes, bytes + n, faults_.identityRequest.begin());
        loseReply = identity && !identifying_ && faults_.loseFirstIdentityReply;
        identifying_ = identity;
    }
    // The inner device handles the packet even when its reply is then dropped, so its state
    // advances as if it had answered.
    if (!inner_->OnPacket(atUs, bytes, n, reply, replyAtUs)) {
        return false;
    }
    if (loseReply) {
        reply->clear();
        ++identityRepliesLost;
        return false;
    }
    // A data reply is recognised by its 0xAD lead byte and a length of at least 5.
    const bool dataReply = reply->size() >= 5 && (*reply)[0] == 0xAD;
    // The key byte is incremented, wrapping 0xFF to 0x00.
    if (dataReply && random_.Chance(faults_.wrongKeyRate)) {
        (*reply)[1] = static_cast<uint8_t>((*reply)[1] + 1);
        Recheck(reply);
        ++wrongKeys;
    }
    // Applied after any recheck, so the damaged check survives. Both faults can hit the same
    // reply.
    if (dataReply && random_.Chance(faults_.badCrcRate)) {
        reply->back() = static_cast<uint8_t>(reply->back() ^ 0x5A);
        ++badCrcs;
    }
    return true;
}

// Alive requests and packets the target predicate rejects go to the inner device unchanged. A
// targeted packet gets an abusive reply 1 ms later.
bool HostileDevice::OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n,
                             std::vector<uint8_t>* reply, uint64_t* replyAtUs) {
    if (IsAliveRequest(bytes, n) || !target_(bytes, n)) {
        return inner_->OnPacket(atUs, bytes, n, reply, replyAtUs);
    }
    ++abused;
    *replyAtUs = atUs + 1000;
    // The abusive replies reuse the request's second byte as their key, or 0 for a one-byte
    // request.
    const uint8_t key = n > 1 ? bytes[1] : 0;
    reply->clear();
    switch (abuse_) {
    case Abuse::Flood:
        for (int i = 0; i < 6000; ++i) {
            reply->push_back(random_.Byte());
        }
        break;
    case Abuse::LongJunk:
        *reply = {0xAD, key, 0xFF};
        for (int i = 0; i < 258; ++i) {
            reply->push_back(random_.Byte());
        }
        break;
    case Abuse::AliveForever:
        // 3000 back-to-back copies of the alive reply in a single answer.
        for (int i = 0; i < 3000; ++i) {
            reply->insert(reply->end(), sim::ALIVE_REPLY_BYTES.begin(),
                          sim::ALIVE_REPLY_BYTES.end());
        }
        break;
    case Abuse::WrongTag:
        *reply = sim::EncodeDataReply(key, std::vector<uint8_t>{'R', 'X', 0x00, 0x00, 0x00, 0x00});
        break;
    case Abuse::Forge:
        *reply = sim::EncodeDataReply(key, std::vector<uint8_t>{static_cast<uint8_t>(forgedTag[0]),
                                                                static_cast<uint8_t>(forgedTag[1]),
                                                                0x00, 0x00});
        break;
    case Abuse::OtherKey:
        *reply = sim::EncodeDataReply(static_cast<uint8_t>(key ^ 0x80),
                                      std::vector<uint8_t>{'R', '8', 0x00, 0x00});
        break;
    }
    return true;
}

void Interrupter::OnBreak(uint64_t atUs, bool on) {
    // Once fired, breaks are withheld from the inner device whatever the action.
    if (!fired) {
        inner_->OnBreak(atUs, on);
    }
}

bool Interrupter::OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n,
                           std::vector<uint8_t>* reply, uint64_t* replyAtUs) {
    // After an unplug, every packet goes unanswered. After a lost adapter, later packets still
    // reach the inner device.
    if (fired && action_ == Action::UnplugDevice) {
        return false;
    }
    // The triggering packet itself never reaches the inner device and gets no reply.
    if (!fired && at_(bytes, n)) {
        fired = true;
        firedAtUs = atUs;
        if (action_ == Action::LoseAdapter && BenchAdapter() != nullptr) {
            BenchAdapter()->behaviour.lost = true;
        }
        return false;
    }
    return inner_->OnPacket(atUs, bytes, n, reply, replyAtUs);
}

bool Interrupter::Present(uint64_t atUs) const {
    // Only an unplug hides the device, from the firing moment on.
    if (fired && action_ == Action::UnplugDevice && atUs >= firedAtUs) {
        return false;
    }
    return inner_->Present(atUs);
}

// Before firing, the first device. During the gap, nobody. After it, the second. For example,
// fired at 10,000,000 µs with a 500,000 µs gap, 10,300,000 gives nullptr and 10,500,000 gives the
// second device.
sim::DeviceModel* Swap::Current(uint64_t atUs) const {
    if (!fired || atUs < firedAtUs) {
        return first_;
    }
    return atUs >= firedAtUs + gapUs_ ? second_ : nullptr;
}

void Swap::OnBreak(uint64_t atUs, bool on) {
    // A break reaches only a device that is plugged in and present at that moment.
    if (sim::DeviceModel* device = Current(atUs); device != nullptr && device->Present(atUs)) {
        device->OnBreak(atUs, on);
    }
}

bool Swap::OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n, std::vector<uint8_t>* reply,
                    uint64_t* replyAtUs) {
    // The packet that triggers the swap goes unanswered and reaches neither device.
    if (!fired && at_(bytes, n)) {
        fired = true;
        firedAtUs = atUs;
        return false;
    }
    sim::DeviceModel* device = Current(atUs);
    return device != nullptr && device->OnPacket(atUs, bytes, n, reply, replyAtUs);
}

bool Swap::Present(uint64_t atUs) const {
    const sim::DeviceModel* device = Current(atUs);
    return device != nullptr && device->Present(atUs);
}

uint64_t Swap::Occupant(uint64_t atUs) const {
    // 0 for the first device, 1 from the firing moment on, including the gap when nothing is
    // plugged.
    return fired && atUs >= firedAtUs ? 1 : 0;
}

bool Tripwire::OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n,
                        std::vector<uint8_t>* reply, uint64_t* replyAtUs) {
    // act_ runs once, on the first matching packet, before the inner device handles that same
    // packet, so its effect already applies to that reply.
    if (!fired && at_(bytes, n)) {
        fired = true;
        act_();
    }
    return inner_->OnPacket(atUs, bytes, n, reply, replyAtUs);
}

} // namespace reliability
