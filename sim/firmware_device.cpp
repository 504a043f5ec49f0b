// The firmware device model. It walks the catalogue itself, apart from the host's walk,
// so that the two check each other: a record the host sends wrongly is a record this
// model does not recognise.
#include "sim/firmware_device.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "sim/reply_encoder.h"

namespace sim {
namespace {

// Each record header counts against this limit, including the two-byte headers of unknown types
// that are skipped.
constexpr int WALK_LIMIT = 4100; // records a programming pass visits at most

// Little-endian: bytes 0x34, 0x12 give 0x1234.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void PutLe16(std::vector<uint8_t>* out, std::size_t at, uint16_t v) {
    (*out)[at] = static_cast<uint8_t>(v & 0xFF);
    (*out)[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Walks one image the way a programming pass does and keeps what the host exchanges.
std::unique_ptr<HeardImage> WalkImage(const uint8_t* image) {
    // The returned records point into `image`, not into copies, so the image bytes must outlive
    // the HeardImage.
    auto heard = std::make_unique<HeardImage>();
    heard->codeH = Le16(image + 6);
    heard->codeB = Le16(image + 8);
    heard->codeS = Le16(image + 10);
    // The header's three codes sit at offsets 6, 8 and 10; records start at offset 16.
    const uint8_t* at = image + 16;
    for (int count = 0; count < WALK_LIMIT; ++count) {
        // A header's low nibble is the type, and its high nibble holds the top four bits of a
        // 12-bit length whose low eight bits are the next byte: 0x21 0x00 is type 1 with 0x200 =
        // 512 payload bytes.
        const uint8_t type = at[0] & 0x0F;
        if (type == 0) {
            break;
        }
        // A type above 5 is taken as a bare two-byte header with no payload; its length nibble is
        // not read.
        if (type > 5) {
            at += 2;
            continue;
        }
        const std::size_t length = static_cast<std::size_t>((at[0] >> 4) << 8) | at[1];
        const uint8_t* payload = at + 2;
        at += 2 + length;
        if (type == 4) {
            break; // the pass ends here; records behind are never sent
        }
        // A type-3 record is the final packet, kept apart from the exchanged records; the walk
        // goes on past it, and a later one replaces it.
        if (type == 3) {
            heard->finalPayload = payload;
            heard->finalLength = length;
            continue;
        }
        heard->records.push_back(HeardImage::Record{type, payload, length});
    }
    return heard;
}

// Lets raw packet bytes key the unordered_map without copying them; the view points into `p`.
std::string_view View(const uint8_t* p, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
}

} // namespace

// Builds images_ with one entry per slot, so it can be indexed by slot, and fills refs_ so a
// packet can be matched against every record and final packet of every image.
CatalogueIndex::CatalogueIndex(const Catalogue& catalogue) : catalogue_(catalogue) {
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        const uint8_t* image = catalogue.slots[slot].image;
        if (image == nullptr) {
            images_.push_back(nullptr);
            continue;
        }
        images_.push_back(WalkImage(image));
        const HeardImage& heard = *images_.back();
        for (std::size_t i = 0; i < heard.records.size(); ++i) {
            // Keys are views into image memory, so they stay valid only while the catalogue does;
            // identical payloads in several places share one key with several refs.
            refs_[View(heard.records[i].payload, heard.records[i].length)].push_back(
                Ref{slot, static_cast<int>(i)});
        }
        if (heard.finalPayload != nullptr) {
            refs_[View(heard.finalPayload, heard.finalLength)].push_back(Ref{slot, -1});
        }
    }
}

const HeardImage* CatalogueIndex::Image(int slot) const {
    if (slot < 0 || slot >= SLOT_COUNT) {
        return nullptr;
    }
    return images_[static_cast<std::size_t>(slot)].get();
}

// Lookup compares contents, so a received packet matches a stored record byte for byte; the result
// is a copy, empty when nothing matches.
std::vector<CatalogueIndex::Ref> CatalogueIndex::Find(const uint8_t* bytes, std::size_t n) const {
    const auto it = refs_.find(View(bytes, n));
    return it == refs_.end() ? std::vector<Ref>{} : it->second;
}

FirmwareDevice::FirmwareDevice(const FirmwareDeviceConfig& config,
                               std::shared_ptr<const CatalogueIndex> index)
    : config_(config), index_(std::move(index)) {
    // Without a shared index each device builds its own from the current catalogue.
    if (!index_) {
        index_ = std::make_shared<CatalogueIndex>(CurrentCatalogue());
    }
    state_.identity = config.identity;
    state_.startCodeS = config.identity.codeS;
    awake = config.awakeAtPlug;
    if (!config.answersAlive) {
        aliveReply.clear();
    }
    // Runs for every packet BasicDevice hands on, so the alive request never reaches it;
    // answersAlive off also silences framed requests here.
    onRequest = [this](uint64_t atUs, const uint8_t* bytes, size_t n, std::vector<uint8_t>* reply,
                       uint64_t* replyAtUs) {
        requests.clear(); // the image is checked as it comes; no need to keep it twice
        std::vector<uint8_t> plain;
        uint32_t delayUs = 0;
        {
            // Answer and its helpers touch state_, candidates_ and next_, so they run under the
            // lock; the encoding below does not need it.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!config_.answersAlive || !config_.answersFramed ||
                !Answer(atUs, bytes, n, &plain, &delayUs)) {
                return false;
            }
        }
        *reply = EncodeDataReply(bytes[1], plain);
        *replyAtUs = atUs + delayUs;
        return true;
    };
}

FirmwareDevice::~FirmwareDevice() = default;

void FirmwareDevice::SetBehind(std::unique_ptr<FirmwareDevice> behind) {
    behind_ = std::move(behind);
}

FirmwareState FirmwareDevice::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// Takes one snapshot, so slot, completion and codeS are read consistently; a later ChangeIdentity
// to another codeS makes this false again.
bool FirmwareDevice::Runs(int slot) const {
    const FirmwareState s = State();
    const HeardImage* image = index_->Image(slot);
    return image != nullptr && s.slot == slot && s.complete && s.identity.codeS == image->codeS;
}

void FirmwareDevice::ChangeIdentity(const FirmwareIdentity& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.identity = identity;
}

void FirmwareDevice::OnBreak(uint64_t atUs, bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock is released before BasicDevice runs, and the break is then passed behind so
        // that device wakes too.
        state_.bridgeActive = false; // a break ends bridge mode
    }
    BasicDevice::OnBreak(atUs, on);
    if (behind_) {
        behind_->OnBreak(atUs, on);
    }
}

// An unplug happens either through pulledOut, from pulledOutAtUs on, or through BasicDevice's
// unplugAtUs.
bool FirmwareDevice::Present(uint64_t atUs) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_.pulledOut && atUs >= state_.pulledOutAtUs) {
            return false;
        }
    }
    return BasicDevice::Present(atUs);
}

bool FirmwareDevice::OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n,
                              std::vector<uint8_t>* reply, uint64_t* replyAtUs) {
    if (!Present(atUs)) {
        return false;
    }
    // Once the bridge request has been answered, every later packet goes to the device behind
    // until a break; with no device behind, this one keeps answering.
    bool bridged = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bridged = state_.bridgeActive && behind_ != nullptr;
    }
    // In bridge mode the device behind answers, and this one keeps quiet.
    if (bridged) {
        return behind_->OnPacket(atUs, bytes, n, reply, replyAtUs);
    }
    return BasicDevice::OnPacket(atUs, bytes, n, reply, replyAtUs);
}

// The payload is 17 zero bytes with the tag at 0 and 1 and the five fields two bytes each at 3, 6,
// 9, 12 and 15; bytes 2, 5, 8, 11 and 14 stay zero.
void FirmwareDevice::IdentityPayload(std::vector<uint8_t>* plain) const {
    // Payload offsets are the reply's offsets less the three header bytes.
    plain->assign(IDENTITY_REPLY_LENGTH, 0);
    (*plain)[0] = 'R';
    (*plain)[1] = '1';
    PutLe16(plain, 3, state_.identity.codeH);
    PutLe16(plain, 6, state_.identity.codeB);
    PutLe16(plain, 9, state_.identity.codeS);
    // The swapped number shows only between the last record and the final packet, because
    // completing the update clears candidates_ and ImageWhole turns false again.
    PutLe16(plain, 12,
            config_.swappedNumber1 != 0 && ImageWhole() ? config_.swappedNumber1
                                                        : state_.identity.number1);
    PutLe16(plain, 15, state_.identity.number2);
    // A shorter identityLength cuts fields off the end; a longer one pads with zeros.
    plain->resize(config_.identityLength, 0);
}

bool FirmwareDevice::ImageWhole() const {
    return !candidates_.empty() && next_ == index_->Image(candidates_.front())->records.size();
}

// The identity and bridge requests are tried first, as whole-packet matches against the
// catalogue's stored copies (length at byte 1, bytes from byte 2); anything else is taken as an
// image packet.
bool FirmwareDevice::Answer(uint64_t atUs, const uint8_t* bytes, std::size_t n,
                            std::vector<uint8_t>* plain, uint32_t* delayUs) {
    const Catalogue& catalogue = index_->Source();
    const auto isRequest = [&](const uint8_t* stored) {
        return stored != nullptr && n == stored[1] && std::memcmp(bytes, stored + 2, n) == 0;
    };
    if (isRequest(catalogue.infoRequest)) {
        IdentityPayload(plain);
        *delayUs = config_.flash.requestUs;
        return true;
    }
    if (isRequest(catalogue.bridgeRequest)) {
        // Without permission the bridge request gets no reply at all, not an "R0".
        if (!config_.grantsBridge) {
            return false;
        }
        plain->assign(TAG_BRIDGE, TAG_BRIDGE + 2);
        *delayUs = config_.flash.requestUs;
        state_.bridgeActive = true;
        return true;
    }
    return AcceptImagePacket(atUs, bytes, n, plain, delayUs);
}

bool FirmwareDevice::AcceptImagePacket(uint64_t atUs, const uint8_t* bytes, std::size_t n,
                                       std::vector<uint8_t>* plain, uint32_t* delayUs) {
    // The order of the checks below decides the reply: foreign, unplug, next record, fresh start,
    // repeat, final packet, then out of order.
    const std::vector<CatalogueIndex::Ref> refs = index_->Find(bytes, n);
    if (refs.empty()) {
        state_.unknownPackets++;
        return false; // noise, a damaged packet, or something not meant for a device
    }
    // Judged against the identity as reported now, so ChangeIdentity moves which images count as
    // the device's own.
    const auto own = [&](int slot) {
        const HeardImage* image = index_->Image(slot);
        return image->codeH == state_.identity.codeH && image->codeB == state_.identity.codeB;
    };
    const auto refuse = [&]() {
        plain->assign(TAG_REFUSED, TAG_REFUSED + 2);
        *delayUs = config_.flash.requestUs;
        state_.refused++;
        return true;
    };
    const auto recordTag = [&](uint8_t type) {
        const char* tag = type == RT_SEND_ALT ? TAG_RECORD_ALT : TAG_RECORD;
        plain->assign(tag, tag + 2);
        *delayUs = type == RT_SEND_SLOW  ? config_.flash.slowUs
                   : type == RT_SEND_ALT ? config_.flash.altUs
                                         : config_.flash.sendUs;
    };
    if (std::none_of(refs.begin(), refs.end(), [&](const auto& r) { return own(r.slot); })) {
        state_.foreignRecords++;
        return refuse();
    }
    // With unplugAfterRecords 3, records 0 to 2 are accepted and the next packet of its own, even
    // a repeat or a final packet, pulls the device out unanswered.
    if (config_.unplugAfterRecords >= 0 &&
        state_.recordsAccepted >= static_cast<uint32_t>(config_.unplugAfterRecords)) {
        state_.pulledOut = true; // pulled out while the host was sending
        state_.pulledOutAtUs = atUs;
        candidates_.clear();
        next_ = 0;
        return false;
    }
    const auto inCandidates = [&](int slot) {
        return std::find(candidates_.begin(), candidates_.end(), slot) != candidates_.end();
    };

    // The next record of the reception in progress.
    std::vector<int> advanced;
    // Images whose first records are identical stay candidates together until a record tells them
    // apart.
    for (const auto& r : refs) {
        if (own(r.slot) && inCandidates(r.slot) && r.record == static_cast<int>(next_)) {
            advanced.push_back(r.slot);
        }
    }
    // A refused record does not advance, so each resend of it is refused again.
    if (!advanced.empty() && static_cast<int>(next_) == config_.refuseRecord) {
        return refuse();
    }
    if (!advanced.empty()) {
        candidates_ = advanced;
        const uint8_t type = index_->Image(advanced.front())->records[next_].type;
        next_++;
        state_.recordsAccepted++;
        finalisedSlot_ = -1;
        recordTag(type);
        return true;
    }
    // The first record of an image starts a new reception.
    std::vector<int> started;
    // Record 0 of one of its own images restarts reception even halfway through another, dropping
    // the progress made so far.
    for (const auto& r : refs) {
        if (own(r.slot) && r.record == 0) {
            started.push_back(r.slot);
        }
    }
    if (!started.empty() && config_.refuseRecord == 0) {
        return refuse();
    }
    if (!started.empty()) {
        candidates_ = started;
        next_ = 1;
        state_.recordsAccepted = 1;
        finalisedSlot_ = -1;
        recordTag(index_->Image(started.front())->records[0].type);
        return true;
    }
    // The record just taken, again: the host missed the reply and repeats it.
    for (const auto& r : refs) {
        if (own(r.slot) && inCandidates(r.slot) && next_ > 0 &&
            r.record == static_cast<int>(next_ - 1)) {
            recordTag(index_->Image(r.slot)->records[next_ - 1].type);
            return true;
        }
    }
    // The final packet after every record: the update is complete.
    for (const auto& r : refs) {
        // A final packet completes only while its slot is a candidate and every record has come;
        // completing sets codeS to the image's level.
        if (r.record != -1 || !own(r.slot)) {
            continue;
        }
        const HeardImage* image = index_->Image(r.slot);
        if (inCandidates(r.slot) && next_ == image->records.size() && config_.refusesFinal) {
            return refuse();
        }
        if (inCandidates(r.slot) && next_ == image->records.size()) {
            state_.identity.codeS = image->codeS;
            state_.slot = r.slot;
            state_.complete = true;
            state_.updates++;
            state_.recordsAccepted = 0;
            candidates_.clear();
            next_ = 0;
            finalisedSlot_ = r.slot;
            plain->assign(TAG_FINAL, TAG_FINAL + 2);
            *delayUs = config_.flash.finalUs;
            return true;
        }
        // After completion candidates_ is empty, so a resent final packet lands here and gets "R6"
        // again without another update.
        if (finalisedSlot_ == r.slot) {
            plain->assign(TAG_FINAL, TAG_FINAL + 2); // a repeat of the final packet
            *delayUs = config_.flash.finalUs;
            return true;
        }
    }
    // Out of order: a record skipped, or a final packet before the image was whole. A
    // device that checks nothing acknowledges it all the same and keeps nothing of it.
    if (config_.acknowledgesAnything) {
        // Acknowledges the first ref of its own and returns before the reset below, so reception
        // in progress is left as it was.
        for (const auto& r : refs) {
            if (own(r.slot)) {
                if (r.record < 0) {
                    plain->assign(TAG_FINAL, TAG_FINAL + 2);
                    *delayUs = config_.flash.finalUs;
                } else {
                    recordTag(
                        index_->Image(r.slot)->records[static_cast<std::size_t>(r.record)].type);
                }
                return true;
            }
        }
    }
    // Anything out of order drops the reception, so the host has to start again from record 0.
    candidates_.clear();
    next_ = 0;
    return refuse();
}

} // namespace sim
