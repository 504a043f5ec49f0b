// The fault campaign: draws each device's faults from the campaign's seed, runs the
// devices bench by bench through the real worker, and holds every outcome against what
// the device holds.
#include "reliability/campaign.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/results.h"
#include "reliability/bench_run.h"
#include "reliability/faulty_device.h"
#include "reliability/small_catalogue.h"
#include "sim/firmware_device.h"

namespace reliability {
namespace {

// Indexed by fault kind, in the order of the FAULT_* values; FaultKindName, the findings and every
// row of the table read it, so each kind needs its name at its own index.
const char* const KIND_NAMES[FAULT_KIND_COUNT] = {"corrupted bytes",
                                                  "dropped bytes",
                                                  "inserted bytes",
                                                  "missing echo",
                                                  "wrong key",
                                                  "bad check",
                                                  "device silent",
                                                  "device unplugged",
                                                  "adapter lost",
                                                  "slow flash",
                                                  "unsupported",
                                                  "up to date",
                                                  "swap at a record",
                                                  "swap during the final packet",
                                                  "swap before the final packet",
                                                  "identity change before final",
                                                  "lost identity replies",
                                                  "duplicate late replies"};

// Bounds in microseconds, 0.1 s to 1 s, for the swap gap that Draw picks between the first device
// leaving and the second one appearing.
constexpr uint32_t SWAP_GAP_MIN_US = 100'000; // the second device is in within a second
constexpr uint32_t SWAP_GAP_MAX_US = 1'000'000;
constexpr uint64_t DUPLICATE_DELAY_MAX_US = 2'000'000; // beyond a reply deadline and pause

// Everything drawn for one device before it is assembled: kinds marks the chosen fault kinds,
// kindCount how many were chosen, and slot the catalogue slot whose variant the device claims.
struct Plan {
    bool kinds[FAULT_KIND_COUNT] = {};
    int kindCount = 0;
    int slot = 0;
    sim::FirmwareDeviceConfig config;
    DeviceFaults deviceFaults;
    sim::LineFaults line;
    int64_t loseAdapterAfterCalls = -1;
    // A swap: the device that takes the first one's place, when and at which record.
    sim::FirmwareDeviceConfig second;
    uint64_t swapGapUs = 0;
    uint64_t swapRecordDraw = 0; // modulo the image's exchanged records
    sim::FirmwareIdentity changedIdentity;
};

// The three swap kinds; Clash lets a device have at most one of them.
bool IsSwap(int k) {
    return k == FAULT_SWAP_AT_RECORD || k == FAULT_SWAP_AT_FINAL || k == FAULT_SWAP_BEFORE_FINAL;
}

// Kinds that exclude each other: one swap per device, and no swap or identity change for a
// device that never gets as far (no image, up to date, pulled out).
bool Clash(const bool* kinds, int k) {
    // Example: with FAULT_UNPLUG already chosen, drawing FAULT_SWAP_AT_RECORD clashes because
    // reachesFinal meets stopsEarly, and in the other order kStopsEarly meets otherReachesFinal;
    // unsupported and up to date clash with each other either way. Kinds outside these groups
    // never clash, and Draw only calls this for kinds not already chosen.
    const bool reachesFinal = IsSwap(k) || k == FAULT_IDENTITY_CHANGE;
    for (int other = 0; other < FAULT_KIND_COUNT; ++other) {
        if (!kinds[other]) {
            continue;
        }
        const bool otherReachesFinal = IsSwap(other) || other == FAULT_IDENTITY_CHANGE;
        const bool stopsEarly =
            other == FAULT_UNSUPPORTED || other == FAULT_UP_TO_DATE || other == FAULT_UNPLUG;
        const bool kStopsEarly =
            k == FAULT_UNSUPPORTED || k == FAULT_UP_TO_DATE || k == FAULT_UNPLUG;
        if ((k == FAULT_UNSUPPORTED && other == FAULT_UP_TO_DATE) ||
            (k == FAULT_UP_TO_DATE && other == FAULT_UNSUPPORTED) ||
            (reachesFinal && (otherReachesFinal || stopsEarly)) ||
            (kStopsEarly && otherReachesFinal)) {
            return true;
        }
    }
    return false;
}

Plan Draw(const CampaignOptions& options, uint64_t index) {
    // The generator depends only on the campaign seed and the device's index, so device i draws
    // the same plan whatever devicesPerBench is or whichever bench it lands on.
    sim::SeededRandom r(options.seed * 0x9E3779B97F4A7C15ull + index + 1);
    Plan p;
    // codeH is derived from the slot so that the identity names that slot's variant; the two
    // numbers form a random serial number.
    p.slot = static_cast<int>(r.Next() % SMALL_SLOTS);
    p.config.identity.number1 = static_cast<uint16_t>(r.Next());
    p.config.identity.number2 = static_cast<uint16_t>(r.Next());
    p.config.identity.codeH = static_cast<uint16_t>(SMALL_CODE_H0 + p.slot);
    p.config.identity.codeB = SMALL_CODE_B;
    p.config.identity.codeS = 0x0100;
    // With chance cleanShare the device stays clean; otherwise 1 to 3 distinct kinds are drawn,
    // each redrawn until it neither repeats nor clashes. The loop always ends, because kinds such
    // as corrupted bytes clash with nothing.
    if (!r.Chance(options.cleanShare)) {
        const int wanted = 1 + static_cast<int>(r.Next() % 3);
        while (p.kindCount < wanted) {
            const int k = static_cast<int>(r.Next() % FAULT_KIND_COUNT);
            if (!p.kinds[k] && !Clash(p.kinds, k)) {
                p.kinds[k] = true;
                ++p.kindCount;
            }
        }
    }
    // The line and the device faults share one drawn seed, but the device side XORs it with a
    // constant, so the two streams are not identical.
    const uint64_t seed = r.Next();
    p.line.seed = seed;
    p.deviceFaults.seed = seed ^ 0x5A5A5A5A5A5A5A5Aull;
    const double max = options.maxLineRate;
    // For a Fraction between 0 and 1 the rate lies between 1% of maxLineRate and maxLineRate; with
    // maxLineRate 0.001 and a fraction of 0.5 it is 0.001 × (0.01 + 0.495) = 0.000505.
    if (p.kinds[FAULT_CORRUPT]) {
        p.line.corruptRate = max * (0.01 + 0.99 * r.Fraction());
    }
    if (p.kinds[FAULT_DROP]) {
        p.line.dropRate = max * (0.01 + 0.99 * r.Fraction());
    }
    if (p.kinds[FAULT_INSERT]) {
        p.line.insertRate = max * (0.01 + 0.99 * r.Fraction());
    }
    p.line.noEcho = p.kinds[FAULT_NO_ECHO];
    // Reply-spoiling rates lie between 0.05 and 0.65 per reply.
    if (p.kinds[FAULT_WRONG_KEY]) {
        p.deviceFaults.wrongKeyRate = 0.05 + 0.6 * r.Fraction();
    }
    if (p.kinds[FAULT_BAD_CRC]) {
        p.deviceFaults.badCrcRate = 0.05 + 0.6 * r.Fraction();
    }
    if (p.kinds[FAULT_SILENT]) {
        // The device falls silent after between 0 and 40 packets.
        p.deviceFaults.silentAfterPackets = r.Between(0, 40);
    }
    if (p.kinds[FAULT_UNPLUG]) {
        p.config.unplugAfterRecords = static_cast<int>(r.Between(0, 7));
    }
    if (p.kinds[FAULT_ADAPTER_LOST]) {
        // Counted in adapter calls after the plug; PlugNext in the bench hands it to the simulated
        // adapter.
        p.loseAdapterAfterCalls = r.Between(0, 40000);
    }
    if (p.kinds[FAULT_SLOW_FLASH]) {
        // Reply deadlines are 1500 ms and 4000 ms from the echo; aim around them.
        p.config.flash.sendUs = r.Between(1'300'000, 1'700'000);
        p.config.flash.altUs = r.Between(1'300'000, 1'700'000);
        p.config.flash.slowUs = r.Between(3'800'000, 4'200'000);
        p.config.flash.finalUs = r.Between(1'300'000, 1'700'000);
        if (r.Chance(0.3)) {
            p.config.flash.requestUs = r.Between(1'300'000, 1'700'000);
        }
    }
    // Designed expects RESULT_NO_IMAGE with exactly one message box for this kind.
    if (p.kinds[FAULT_UNSUPPORTED]) {
        p.config.identity.codeH = UNSUPPORTED_CODE_H;
    }
    // Designed expects RESULT_UP_TO_DATE for this kind.
    if (p.kinds[FAULT_UP_TO_DATE]) {
        p.config.identity.codeS = SMALL_CODE_S;
    }
    if (p.kinds[FAULT_SWAP_AT_RECORD] || p.kinds[FAULT_SWAP_AT_FINAL] ||
        p.kinds[FAULT_SWAP_BEFORE_FINAL]) {
        // Same variant and level, another serial number; the same flash times.
        p.second = p.config;
        p.second.unplugAfterRecords = -1;
        // 1 + Next() % 0xFFFF is between 1 and 0xFFFF and never zero, so the XOR always changes
        // number2 and the serial number always differs.
        p.second.identity.number2 =
            static_cast<uint16_t>(p.config.identity.number2 ^ (1 + r.Next() % 0xFFFF));
        p.swapGapUs = r.Between(SWAP_GAP_MIN_US, SWAP_GAP_MAX_US);
        p.swapRecordDraw = r.Next();
        // Half the devices swapped in acknowledge what they cannot use, as a device that
        // checks nothing would: then only the host's own identity checks stand between
        // them and a reported success, at the final packet's retries too.
        p.second.acknowledgesAnything = r.Chance(0.5);
    }
    if (p.kinds[FAULT_IDENTITY_CHANGE]) {
        p.changedIdentity = p.config.identity;
        // The other-slot branch never returns the own slot: with SMALL_SLOTS 4 and slot 2, offsets
        // 1..3 give slots 3, 0 and 1.
        p.changedIdentity.codeH =
            r.Chance(0.5)
                ? UNSUPPORTED_CODE_H
                : static_cast<uint16_t>(SMALL_CODE_H0 +
                                        (p.slot + 1 + r.Next() % (SMALL_SLOTS - 1)) % SMALL_SLOTS);
    }
    p.deviceFaults.loseFirstIdentityReply = p.kinds[FAULT_LOST_IDENTITY];
    if (p.kinds[FAULT_DUPLICATE]) {
        // Duplicates strike between 5% and 65% of replies, with delays of up to 2 s.
        p.line.duplicateRate = 0.05 + 0.6 * r.Fraction();
        p.line.duplicateDelayMaxUs = DUPLICATE_DELAY_MAX_US;
    }
    return p;
}

// What sits on the wire for one planned device, and what the bench asks of it.
struct Assembly {
    // The wire and the bench hold only raw pointers into these owners, so an Assembly must outlive
    // its bench run; moving it into a vector keeps the pointees where they are.
    std::unique_ptr<sim::FirmwareDevice> device;
    std::unique_ptr<sim::FirmwareDevice> second; // a swap's second device
    std::unique_ptr<Swap> swap;
    std::unique_ptr<Tripwire> identityChange;
    std::unique_ptr<FaultyDevice> faulty; // outermost: the line-side faults
};

// An exact match: same length and same bytes.
bool IsPacket(const uint8_t* bytes, std::size_t n, const uint8_t* packet, std::size_t length) {
    return n == length && std::memcmp(bytes, packet, n) == 0;
}

Assembly Assemble(const Plan& p, const std::shared_ptr<const sim::CatalogueIndex>& index,
                  const Catalogue& catalogue) {
    Assembly a;
    a.device = std::make_unique<sim::FirmwareDevice>(p.config, index);
    sim::FirmwareDevice* device = a.device.get();
    sim::DeviceModel* inner = device;
    const sim::HeardImage* image = index->Image(p.slot);
    // The identity request is read from infoRequest as a length at index 1 followed by its bytes
    // from index 2.
    const uint8_t* info = catalogue.infoRequest + 2;
    const std::size_t infoLength = catalogue.infoRequest[1];
    // The identity request that follows the image's last record: the one before the final.
    const auto beforeFinal = [device, image, info, infoLength](const uint8_t* b, std::size_t n) {
        return IsPacket(b, n, info, infoLength) &&
               device->State().recordsAccepted == image->records.size();
    };
    // Clash allows at most one swap kind, so this else-if chain never drops a second trigger.
    Swap::Trigger at;
    if (p.kinds[FAULT_SWAP_AT_RECORD]) {
        // The record is chosen as swapRecordDraw modulo the record count, the same modulo that
        // Designed uses to predict the outcome.
        const auto& record = image->records[p.swapRecordDraw % image->records.size()];
        at = [record](const uint8_t* b, std::size_t n) {
            return IsPacket(b, n, record.payload, record.length);
        };
    } else if (p.kinds[FAULT_SWAP_AT_FINAL]) {
        at = [image](const uint8_t* b, std::size_t n) {
            return IsPacket(b, n, image->finalPayload, image->finalLength);
        };
    } else if (p.kinds[FAULT_SWAP_BEFORE_FINAL]) {
        at = beforeFinal;
    }
    // The wrappers nest outward from the first device: the Swap, then the identity Tripwire, then
    // the FaultyDevice, which is the model put on the wire.
    if (at) {
        a.second = std::make_unique<sim::FirmwareDevice>(p.second, index);
        a.swap = std::make_unique<Swap>(device, a.second.get(), at, p.swapGapUs);
        inner = a.swap.get();
    }
    if (p.kinds[FAULT_IDENTITY_CHANGE]) {
        const sim::FirmwareIdentity changed = p.changedIdentity;
        a.identityChange = std::make_unique<Tripwire>(
            inner, beforeFinal, [device, changed] { device->ChangeIdentity(changed); });
        inner = a.identityChange.get();
    }
    DeviceFaults faults = p.deviceFaults;
    faults.identityRequest.assign(info, info + infoLength);
    a.faulty = std::make_unique<FaultyDevice>(inner, faults);
    return a;
}

void Finding(CampaignTable* t, uint64_t index, const Plan& p, const DeviceResult& d,
             const char* what) {
    std::string kinds;
    for (int k = 0; k < FAULT_KIND_COUNT; ++k) {
        if (p.kinds[k]) {
            kinds += std::string(kinds.empty() ? "" : ", ") + KIND_NAMES[k];
        }
    }
    char line[512];
    std::snprintf(line, sizeof line, "device %llu [%s]: %s (outcome %s at %.3f s)",
                  static_cast<unsigned long long>(index), kinds.empty() ? "clean" : kinds.c_str(),
                  what, OutcomeName(d.outcome), static_cast<double>(d.outcomeUs) / 1e6);
    std::string text = line;
    // What the user saw while it was connected, for the diagnosis.
    const std::size_t from = d.log.size() > 14 ? d.log.size() - 14 : 0;
    for (std::size_t i = from; i < d.log.size(); ++i) {
        text += "\n    | " + d.log[i];
    }
    t->findings.push_back(text);
}

// The designed report for a device with one kind of fault, where it has exactly one.
bool Designed(const Plan& p, const DeviceResult& d, const sim::CatalogueIndex& index) {
    const auto errorWith = [&d](int result) {
        return d.outcome == Outcome::ErrorLine && d.result == result;
    };
    if (p.kinds[FAULT_UNSUPPORTED]) {
        return errorWith(RESULT_NO_IMAGE) && d.boxes == 1;
    }
    if (p.kinds[FAULT_UP_TO_DATE]) {
        return errorWith(RESULT_UP_TO_DATE);
    }
    if (p.kinds[FAULT_LOST_IDENTITY]) {
        // One lost reply per identification costs an attempt, never the update.
        return d.outcome == Outcome::Success && !d.falseSuccess;
    }
    if (p.kinds[FAULT_SWAP_BEFORE_FINAL] || p.kinds[FAULT_IDENTITY_CHANGE]) {
        return errorWith(RESULT_DEVICE_CHANGED);
    }
    if (p.kinds[FAULT_SWAP_AT_RECORD]) {
        // A device swapped in that refuses a record out of order stops the pass itself,
        // unless it came in at the first record and took the whole image; otherwise the
        // host's identity check before the final packet finds the other serial number.
        const std::size_t records = index.Image(p.slot)->records.size();
        // Example with 10 records: a draw of 23 picks index 3 and expects RESULT_RECORD_FAILED
        // from a checking device; a draw of 20 picks index 0 and expects RESULT_DEVICE_CHANGED.
        const bool refuses = !p.second.acknowledgesAnything && p.swapRecordDraw % records != 0;
        return errorWith(refuses ? RESULT_RECORD_FAILED : RESULT_DEVICE_CHANGED);
    }
    if (p.kinds[FAULT_SWAP_AT_FINAL]) {
        // The first device is gone as its final packet arrives; the device swapped in is
        // there before the retry, whose identity check finds the other serial number.
        return errorWith(RESULT_DEVICE_CHANGED);
    }
    return true;
}

} // namespace

const char* FaultKindName(int kind) {
    // Out-of-range kinds give "?" rather than reading past the table.
    return kind >= 0 && kind < FAULT_KIND_COUNT ? KIND_NAMES[kind] : "?";
}

CampaignTable RunCampaign(const CampaignOptions& options,
                          const std::function<void(uint64_t done)>& progress) {
    CampaignTable t;
    // One catalogue and one index serve the whole campaign; the index is shared because every
    // FirmwareDevice is built with it.
    const std::unique_ptr<SmallCatalogue> catalogue =
        BuildSmallCatalogue(options.seed, options.recordsPerImage);
    const auto index = std::make_shared<const sim::CatalogueIndex>(catalogue->catalogue);
    uint64_t next = 0;
    // The campaign runs in benches of devicesPerBench devices, with the last bench shorter: for 10
    // cycles and 4 per bench, the benches hold 4, 4 and 2.
    while (next < options.cycles) {
        const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(options.devicesPerBench),
                                                  options.cycles - next);
        std::vector<Plan> plans;
        std::vector<Assembly> assembled;
        std::vector<BenchDevice> bench;
        // plans and assembled stay alive until the results are read, because the bench's models
        // and holding lambdas point into assembled.
        for (uint64_t i = 0; i < count; ++i) {
            plans.push_back(Draw(options, next + i));
            const Plan& p = plans.back();
            assembled.push_back(Assemble(p, index, catalogue->catalogue));
            const Assembly& a = assembled.back();
            // Unsupported and up-to-date devices get slot -1, so their Holding is never complete
            // and any success reported for them counts as false.
            const int slot = p.kinds[FAULT_UNSUPPORTED] || p.kinds[FAULT_UP_TO_DATE] ? -1 : p.slot;
            BenchDevice b;
            b.model = a.faulty.get();
            // After a swap the device on the bench is the second one: it is the one a
            // success would be reported for. Records of another variant count on either.
            b.holding = [first = a.device.get(), second = a.second.get(), swap = a.swap.get(),
                         slot] {
                // Once the swap has fired, the second device is the one a success would be
                // reported for; foreign records count on both devices.
                const bool swapped = swap != nullptr && swap->fired;
                const sim::FirmwareDevice* now = swapped ? second : first;
                const uint32_t foreign = first->State().foreignRecords +
                                         (second != nullptr ? second->State().foreignRecords : 0);
                return Holding{slot >= 0 && now->Runs(slot), foreign};
            };
            b.line = p.line;
            b.loseAdapterAfterCalls = p.loseAdapterAfterCalls;
            bench.push_back(std::move(b));
        }
        // RunBench takes the bench by value and reports its devices in plug order, so index i
        // matches plans[i] and assembled[i].
        const BenchReport report =
            RunBench(catalogue->catalogue, std::move(bench), options.budgetUs);
        // Each bench adds its whole seconds of virtual time; the fraction of a second is dropped
        // on every bench.
        t.virtualSeconds += report.endUs / 1'000'000;
        for (uint64_t i = 0; i < count; ++i) {
            const DeviceResult& d = report.devices[i];
            const Plan& p = plans[i];
            if (d.outcome == Outcome::Pending) {
                continue; // never plugged: the bench ended early at a hang
            }
            ++t.runs;
            // Dumps the whole log of the device whose index the variable names; strtoull gives 0
            // for a non-numeric value, so such a value selects device 0.
            if (const char* show = std::getenv("KESTREL_CAMPAIGN_SHOW");
                show != nullptr && std::strtoull(show, nullptr, 10) == next + i) {
                std::string all;
                for (const std::string& l : d.log) {
                    all += "\n    | " + l;
                }
                std::fprintf(stderr, "device %llu plugged %.3f s, adapter lost %d:%s\n",
                             static_cast<unsigned long long>(next + i),
                             static_cast<double>(d.plugUs) / 1e6, d.adapterLost ? 1 : 0,
                             all.c_str());
            }
            for (int k = 0; k < FAULT_KIND_COUNT; ++k) {
                // Counts are kept only for devices that actually ran, not for those a hang left
                // unplugged.
                t.faults[k] += p.kinds[k] ? 1 : 0;
            }
            t.lineCorrupted += d.corrupted;
            t.lineDropped += d.dropped;
            t.lineInserted += d.inserted;
            const Assembly& a = assembled[i];
            // Spoiled and lost replies come from the FaultyDevice's own counters, while line
            // faults come from the bench's wire statistics.
            t.repliesSpoiled += a.faulty->wrongKeys + a.faulty->badCrcs;
            t.repliesDuplicated += d.duplicated;
            t.identityRepliesLost += a.faulty->identityRepliesLost;
            t.swapsMade += a.swap != nullptr && a.swap->fired ? 1 : 0;
            t.identitiesChanged += a.identityChange != nullptr && a.identityChange->fired ? 1 : 0;
            t.clean += p.kindCount == 0 ? 1 : 0;
            // Any foreign record is a finding, whatever the outcome was.
            t.wrongImageSends += d.atEnd.foreignRecords;
            if (d.atEnd.foreignRecords > 0) {
                Finding(&t, next + i, p, d, "image records of another device sent to it");
            }
            switch (d.outcome) {
            case Outcome::Success:
                ++t.successes;
                if (d.falseSuccess) {
                    ++t.falseSuccesses;
                    Finding(&t, next + i, p, d, "success shown without the complete image");
                }
                break;
            case Outcome::ErrorLine:
                ++t.errorLines;
                t.deviceChanged += d.result == RESULT_DEVICE_CHANGED ? 1 : 0;
                break;
            case Outcome::SilentRestart:
                ++t.silentRestarts;
                break;
            case Outcome::Hang:
                ++t.hangs;
                Finding(&t, next + i, p, d, "no outcome within the budget");
                break;
            case Outcome::Pending:
                break;
            }
            // A clean device must end in a true success; an error line, a silent restart or a hang
            // is counted and reported.
            if (p.kindCount == 0 && !(d.outcome == Outcome::Success && !d.falseSuccess)) {
                ++t.cleanNotUpdated;
                Finding(&t, next + i, p, d, "a device without faults was not updated");
            }
            if (p.kindCount == 1 && !Designed(p, d, *index)) {
                ++t.wrongReports;
                Finding(&t, next + i, p, d, "reported other than designed");
            }
        }
        // progress receives the number of devices drawn so far, once after each bench.
        next += count;
        if (progress) {
            progress(next);
        }
    }
    return t;
}

// Error lines and silent restarts do not fail the campaign on their own; it needs at least one run
// and zero in each of the five failure counters.
bool CampaignPassed(const CampaignTable& t) {
    return t.falseSuccesses == 0 && t.wrongImageSends == 0 && t.hangs == 0 &&
           t.cleanNotUpdated == 0 && t.wrongReports == 0 && t.runs > 0;
}

std::string FormatCampaignTable(const CampaignOptions& options, const CampaignTable& t,
                                double wallSeconds) {
    std::string out;
    char line[160];
    // Each row pads the name to 38 characters and right-aligns the value in 12 to fit the markdown
    // header below; a longer name only widens its own row.
    const auto row = [&](const char* name, uint64_t value) {
        std::snprintf(line, sizeof line, "| %-38s | %12llu |\n", name,
                      static_cast<unsigned long long>(value));
        out += line;
    };
    // The heading reports the seed, the cycles asked for, the wall time measured by the caller and
    // the whole virtual seconds summed per bench.
    std::snprintf(line, sizeof line,
                  "Fault campaign: seed %llu, %llu cycles, %.1f s wall, %llu s virtual\n",
                  static_cast<unsigned long long>(options.seed),
                  static_cast<unsigned long long>(options.cycles), wallSeconds,
                  static_cast<unsigned long long>(t.virtualSeconds));
    out += line;
    out += "| what                                   |        count |\n";
    out += "|----------------------------------------|-------------:|\n";
    row("runs (devices)", t.runs);
    for (int k = 0; k < FAULT_KIND_COUNT; ++k) {
        const std::string name = std::string("fault: ") + KIND_NAMES[k];
        row(name.c_str(), t.faults[k]);
    }
    row("  line bytes corrupted", t.lineCorrupted);
    row("  line bytes dropped", t.lineDropped);
    row("  noise bytes inserted", t.lineInserted);
    row("  replies spoiled (key, check)", t.repliesSpoiled);
    row("  replies duplicated", t.repliesDuplicated);
    row("  identity replies lost", t.identityRepliesLost);
    row("  swaps made", t.swapsMade);
    row("  identities changed", t.identitiesChanged);
    row("devices without faults", t.clean);
    row("successes", t.successes);
    row("failures with the error line", t.errorLines);
    row("  of them: device changed (202)", t.deviceChanged);
    row("failures with a silent restart", t.silentRestarts);
    row("failures reported other than designed", t.wrongReports);
    row("false successes", t.falseSuccesses);
    row("wrong-image sends", t.wrongImageSends);
    row("hangs", t.hangs);
    row("devices without faults not updated", t.cleanNotUpdated);
    return out;
}

} // namespace reliability
