// The stale-reply run. Every data reply the device sends carries, behind its payload, the
// number of the packet it answers (the host reads only the tag, so nothing else changes);
// a proxy in front of the adapter driver notes each request the host writes. When the
// host writes something other than the record it sent last, it has accepted a reply for
// that record, which is then still in rxBuffer: its number says which packet it answered.
#include "reliability/stale_replies.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "catalogue/catalogue.h"
#include "link/frame.h"
#include "link/ftd2xx.h"
#include "reliability/bench_run.h"
#include "sim/faults.h"
#include "sim/firmware_device.h"
#include "sim/reply_encoder.h"

namespace reliability {
namespace {

// The packet number goes behind a data reply's payload in 4 bytes, least significant first.
constexpr std::size_t NUMBER_BYTES = 4;

bool IsAlive(const uint8_t* bytes, std::size_t n) {
    return n == sim::ALIVE_REQUEST_BYTES.size() &&
           std::equal(bytes, bytes + n, sim::ALIVE_REQUEST_BYTES.begin());
}

// Keeps the length, so packets with zero bytes in them still make distinct keys.
std::string Key(const uint8_t* bytes, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

// A send-alt record expects the alternate tag; every other type expects the plain record tag.
const char* TagOf(uint8_t type) {
    return type == RT_SEND_ALT ? sim::TAG_RECORD_ALT : sim::TAG_RECORD;
}

class Numbered;

// What the numbering wrappers and the driver proxy share during one bench run. Packets
// are kept by a small id, one per distinct packet.
struct Ledger {
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<uint32_t> packets; // packet number - 1 → the id of its bytes
    Numbered* current = nullptr;   // the device that heard the latest packet

    // emplace inserts only bytes not seen before, giving them the next id; ids start at 1, leaving
    // 0 for no packet. Example: packets A, B, A get 1, 2, 1.
    uint32_t Id(const uint8_t* bytes, std::size_t n) {
        return ids.emplace(Key(bytes, n), static_cast<uint32_t>(ids.size() + 1)).first->second;
    }
};

// Numbers every framed packet the device hears and appends the number to its data reply.
class Numbered : public sim::DeviceModel {
  public:
    Numbered(sim::DeviceModel* inner, Ledger* ledger) : inner_(inner), ledger_(ledger) {}

    void OnBreak(uint64_t atUs, bool on) override { inner_->OnBreak(atUs, on); }
    bool Present(uint64_t atUs) const override { return inner_->Present(atUs); }
    uint64_t Occupant(uint64_t atUs) const override { return inner_->Occupant(atUs); }

    bool OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n, std::vector<uint8_t>* reply,
                  uint64_t* replyAtUs) override {
        // Alive requests are neither numbered nor kept in the ledger; their replies pass
        // unchanged.
        if (IsAlive(bytes, n)) {
            return inner_->OnPacket(atUs, bytes, n, reply, replyAtUs);
        }
        const uint32_t id = ledger_->Id(bytes, n);
        ledger_->packets.push_back(id);
        ledger_->current = this;
        // Numbers are 1-based: the first framed packet of the run is number 1, and packets[number
        // - 1] is its id.
        const uint32_t number = static_cast<uint32_t>(ledger_->packets.size());
        // A packet the device leaves unanswered still uses up a number.
        if (!inner_->OnPacket(atUs, bytes, n, reply, replyAtUs)) {
            return false;
        }
        // Only data replies (0xAD) whose payload, with its length at byte 2, has room for 4 more
        // bytes are numbered; anything else goes out unchanged.
        if (reply->size() < 5 || (*reply)[0] != 0xAD ||
            (*reply)[2] + NUMBER_BYTES > sim::DATA_REPLY_MAX_PAYLOAD) {
            return true;
        }
        const uint8_t key = (*reply)[1];
        std::vector<uint8_t> plain;
        // Recovers the payload bytes from index 3 to size - 3, leaving out the 3-byte head and the
        // 2 check bytes.
        for (std::size_t i = 3; i + 2 < reply->size(); ++i) {
            plain.push_back(static_cast<uint8_t>(((*reply)[i] + 0x6A) ^ key));
        }
        // Any reply carrying either record tag marks this packet as acknowledged by this device.
        if (plain.size() >= 2 && (std::memcmp(plain.data(), sim::TAG_RECORD, 2) == 0 ||
                                  std::memcmp(plain.data(), sim::TAG_RECORD_ALT, 2) == 0)) {
            acknowledged_.insert(id);
        }
        // Number 258, say, becomes 02 01 00 00; the longer payload is then encoded again with the
        // same key.
        for (std::size_t i = 0; i < NUMBER_BYTES; ++i) {
            plain.push_back(static_cast<uint8_t>(number >> (8 * i)));
        }
        *reply = sim::EncodeDataReply(key, plain);
        return true;
    }

    // The device acknowledged this packet at least once.
    bool Acknowledged(uint32_t id) const { return acknowledged_.count(id) > 0; }

  private:
    sim::DeviceModel* inner_;
    Ledger* ledger_;
    std::set<uint32_t> acknowledged_;
};

// The driver proxy's state for the run in progress.
struct Watch {
    const AdapterDriver* inner = nullptr;
    AdapterDriver table{};
    Ledger* ledger = nullptr;
    const sim::CatalogueIndex* index = nullptr;
    // Second record of a key-sharing pair → the first one's bytes.
    const std::map<std::string, std::string>* pairFirsts = nullptr;
    StaleRow* row = nullptr;
    uint32_t previous = 0; // the last framed request since the last break, if a record
    bool previousInPair = false;
    uint32_t previousPair = 0; // then: the first record of its pair
};

// Global because the proxy functions are plain driver entries with no context; it points at
// RunSlot's local Watch only while that slot's bench runs.
Watch* watch = nullptr;

// The number carried by the reply Transact accepted last (0: none).
uint32_t AcceptedNumber() {
    // Accepts only a data reply whose payload holds at least the 4 number bytes and whose count is
    // payload + 5 (3 head, 2 check bytes). Example: payload 20 and rxCount 25 give end 23, and the
    // number is bytes 19 to 22, least significant first.
    if (rxCount < 5 + NUMBER_BYTES || rxBuffer[0] != 0xAD || rxBuffer[2] < NUMBER_BYTES ||
        rxBuffer[2] + 5u != rxCount) {
        return 0;
    }
    const uint32_t end = 3u + rxBuffer[2];
    uint32_t number = 0;
    for (std::size_t i = 0; i < NUMBER_BYTES; ++i) {
        number |= static_cast<uint32_t>(rxBuffer[end - NUMBER_BYTES + i]) << (8 * i);
    }
    return number;
}

// Runs on each write before the driver sees it, so rxBuffer still holds the reply the host
// accepted for the previous exchange.
void Evaluate(const uint8_t* bytes, std::size_t n) {
    Watch& w = *watch;
    if (IsAlive(bytes, n)) {
        return;
    }
    // Gives the request an id even if no device has heard it yet.
    const uint32_t request = w.ledger->Id(bytes, n);
    // Sending the same record again is a retry, not a move; previous is 0 at the start, after a
    // break or after a non-record request, so those never count.
    if (w.previous != 0 && request != w.previous) {
        // The host moved on from a record: its last exchange accepted a reply.
        ++w.row->moves;
        w.row->pairMoves += w.previousInPair ? 1 : 0;
        const uint32_t number = AcceptedNumber();
        // Own only when the number is one the ledger gave out and that packet's bytes are the
        // record just left.
        const bool own = number >= 1 && number <= w.ledger->packets.size() &&
                         w.ledger->packets[number - 1] == w.previous;
        if (!own) {
            ++w.row->standIns;
            // Counted only when the record left is a pair's second and the accepted reply answered
            // the pair's first.
            w.row->pairStandIns += w.previousInPair && number >= 1 &&
                                           number <= w.ledger->packets.size() &&
                                           w.ledger->packets[number - 1] == w.previousPair
                                       ? 1
                                       : 0;
            // Hidden: the device that heard the latest packet never acknowledged the record left,
            // or no device has heard a framed packet at all.
            if (w.ledger->current == nullptr || !w.ledger->current->Acknowledged(w.previous)) {
                ++w.row->hidden;
            }
        }
    }
    bool record = false;
    // A request is a record when any catalogue reference to its bytes names a record; identity and
    // other requests leave previous at 0.
    for (const auto& ref : w.index->Find(bytes, n)) {
        record = record || ref.record >= 0;
    }
    w.previous = record ? request : 0;
    w.previousInPair = false;
    if (record) {
        const auto pair = w.pairFirsts->find(Key(bytes, n));
        w.previousInPair = pair != w.pairFirsts->end();
        if (w.previousInPair) {
            w.previousPair = w.ledger->Id(reinterpret_cast<const uint8_t*>(pair->second.data()),
                                          pair->second.size());
        }
    }
}

FT_STATUS FT_API ProxyWrite(FT_HANDLE handle, const void* buffer, uint32_t length,
                            uint32_t* written) {
    Evaluate(static_cast<const uint8_t*>(buffer), length);
    return watch->inner->Write(handle, buffer, length, written);
}

// A break starts a cycle or a pass: what came before is no record to move on from.
FT_STATUS FT_API ProxyBreakOn(FT_HANDLE handle) {
    watch->previous = 0;
    return watch->inner->SetBreakOn(handle);
}

// Copies the installed driver table, swaps in the two proxies and installs the copy, which lives
// in the Watch; watch must be set before the bench runs.
void InstallProxy() {
    watch->inner = InstalledAdapterDriver();
    watch->table = *watch->inner;
    watch->table.Write = ProxyWrite;
    watch->table.SetBreakOn = ProxyBreakOn;
    InstallAdapterDriver(&watch->table);
}

// Runs one row over one slot.
void RunSlot(const StaleOptions& options, int slot, bool noEcho, bool checksNothing,
             const std::shared_ptr<const sim::CatalogueIndex>& index,
             const std::map<std::string, std::string>& pairFirsts, uint64_t rowSeed,
             StaleRow* row) {
    // All devices of the slot share one ledger, so packet numbers run across them; each differs in
    // its first identity field and gets its own line seed from rowSeed.
    const sim::HeardImage* image = index->Image(slot);
    sim::SeededRandom r(rowSeed);
    std::vector<std::unique_ptr<sim::FirmwareDevice>> devices;
    std::vector<std::unique_ptr<Numbered>> numbered;
    std::vector<BenchDevice> bench;
    Ledger ledger;
    for (int i = 0; i < options.devicesPerSlot; ++i) {
        sim::FirmwareDeviceConfig config;
        config.identity = {static_cast<uint16_t>(i), 7, image->codeH, image->codeB, 0x0100};
        // The "checks nothing" rows use devices that acknowledge any packet.
        config.acknowledgesAnything = checksNothing;
        devices.push_back(std::make_unique<sim::FirmwareDevice>(config, index));
        numbered.push_back(std::make_unique<Numbered>(devices.back().get(), &ledger));
        BenchDevice b;
        b.model = numbered.back().get();
        b.holding = [device = devices.back().get(), slot] {
            return Holding{device->Runs(slot), device->State().foreignRecords};
        };
        b.line.seed = r.Next();
        b.line.noEcho = noEcho;
        b.line.corruptRate = options.corruptRate;
        b.line.duplicateRate = options.duplicateRate;
        b.line.duplicateDelayMaxUs = options.duplicateDelayMaxUs;
        bench.push_back(std::move(b));
    }
    Watch w;
    w.ledger = &ledger;
    w.index = index.get();
    w.pairFirsts = &pairFirsts;
    w.row = row;
    // watch must point at this run's Watch while the bench runs and is cleared afterwards, since w
    // goes out of scope on return.
    watch = &w;
    const BenchReport report =
        RunBench(index->Source(), std::move(bench), options.budgetUs, InstallProxy);
    watch = nullptr;
    for (const DeviceResult& d : report.devices) {
        // Devices still pending when the budget runs out are left out of every count.
        if (d.outcome == Outcome::Pending) {
            continue;
        }
        ++row->devices;
        row->successes += d.outcome == Outcome::Success ? 1 : 0;
        row->falseSuccesses += d.falseSuccess ? 1 : 0;
        row->errors +=
            d.outcome == Outcome::ErrorLine || d.outcome == Outcome::SilentRestart ? 1 : 0;
        row->hangs += d.outcome == Outcome::Hang ? 1 : 0;
    }
}

} // namespace

// Lists a slot once, at its first pair of neighbouring records that both have at least 2 bytes,
// share byte 1 and expect the same tag; slots with no image are skipped.
std::vector<int> KeySharingSlots() {
    const sim::CatalogueIndex index(CurrentCatalogue());
    std::vector<int> slots;
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        const sim::HeardImage* image = index.Image(slot);
        if (image == nullptr) {
            continue;
        }
        for (std::size_t i = 1; i < image->records.size(); ++i) {
            const auto& a = image->records[i - 1];
            const auto& b = image->records[i];
            if (a.length >= 2 && b.length >= 2 && a.payload[1] == b.payload[1] &&
                std::strcmp(TagOf(a.type), TagOf(b.type)) == 0) {
                slots.push_back(slot);
                break;
            }
        }
    }
    return slots;
}

StaleTable RunStaleReplies(const StaleOptions& options) {
    StaleTable table;
    table.slots = KeySharingSlots();
    const auto index = std::make_shared<const sim::CatalogueIndex>(CurrentCatalogue());
    std::map<std::string, std::string> pairFirsts; // a pair's second record → its first
    for (int slot : table.slots) {
        const sim::HeardImage* image = index->Image(slot);
        for (std::size_t i = 1; i < image->records.size(); ++i) {
            const auto& a = image->records[i - 1];
            const auto& b = image->records[i];
            // Maps the second record's bytes to the first's; a later pair with the same second
            // record overwrites the entry.
            if (a.payload[1] == b.payload[1] && std::strcmp(TagOf(a.type), TagOf(b.type)) == 0) {
                pairFirsts[Key(b.payload, b.length)] = Key(a.payload, a.length);
            }
        }
    }
    // Each RunSlot call takes the next value, so every row and slot gets its own seed derived from
    // options.seed.
    uint64_t rowSeed = options.seed * 0x9E3779B97F4A7C15ull;
    // Four rows, in this order: echo/refuses, echo/checks nothing, no echo/refuses, no echo/checks
    // nothing.
    for (const bool noEcho : {false, true}) {
        for (const bool checksNothing : {false, true}) {
            StaleRow row;
            row.cable = noEcho ? "no echo" : "echo";
            row.device = checksNothing ? "checks nothing" : "refuses";
            for (int slot : table.slots) {
                RunSlot(options, slot, noEcho, checksNothing, index, pairFirsts, ++rowSeed, &row);
            }
            table.rows.push_back(row);
        }
    }
    return table;
}

// One header line with the options, then a Markdown table with one line per row; the delay is
// shown in whole milliseconds, so 2,000,000 µs prints as 2000.
std::string FormatStaleTable(const StaleOptions& options, const StaleTable& t, double wallSeconds) {
    std::string out;
    char line[256];
    std::string slots;
    for (int slot : t.slots) {
        slots += (slots.empty() ? "" : ", ") + std::to_string(slot);
    }
    std::snprintf(line, sizeof line,
                  "Stale replies: seed %llu, %d devices per slot, slots %s; every answer "
                  "duplicated with probability %g, 0 to %llu ms late; bytes corrupted at %g; "
                  "%.1f s wall\n",
                  static_cast<unsigned long long>(options.seed), options.devicesPerSlot,
                  slots.c_str(), options.duplicateRate,
                  static_cast<unsigned long long>(options.duplicateDelayMaxUs / 1000),
                  options.corruptRate, wallSeconds);
    out += line;
    out += "| cable   | device         | devices | records moved on | from a pair's second |"
           " stand-ins | at a pair | hiding a record | successes | false successes | errors |"
           " hangs |\n";
    out += "|---------|----------------|--------:|-----------------:|---------------------:|"
           "----------:|----------:|----------------:|----------:|----------------:|-------:|"
           "------:|\n";
    for (const StaleRow& r : t.rows) {
        // Counts are cast because %llu needs an unsigned long long argument.
        const auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        std::snprintf(line, sizeof line,
                      "| %-7s | %-14s | %7llu | %16llu | %20llu | %9llu | %9llu | %15llu | "
                      "%9llu | %15llu | %6llu | %5llu |\n",
                      r.cable.c_str(), r.device.c_str(), n(r.devices), n(r.moves), n(r.pairMoves),
                      n(r.standIns), n(r.pairStandIns), n(r.hidden), n(r.successes),
                      n(r.falseSuccesses), n(r.errors), n(r.hangs));
        out += line;
    }
    return out;
}

} // namespace reliability
