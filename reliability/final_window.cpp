// Times the final packet's attempts against the identity replies before them.
#include "reliability/final_window.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "catalogue/catalogue.h"
#include "reliability/bench_run.h"
#include "sim/firmware_device.h"
#include "sim/reply_encoder.h"
#include "sim/wire.h"

namespace reliability {
namespace {

// True only for a packet of exactly `length` bytes equal to `packet`; the length test runs first,
// so memcmp is reached only when both spans are the same size.
bool Is(const uint8_t* bytes, std::size_t n, const uint8_t* packet, std::size_t length) {
    return n == length && std::memcmp(bytes, packet, n) == 0;
}

// Passes everything to the device but keeps its answers to the final packet back, and
// notes when the packets that bound the window arrive.
class Timeline : public sim::DeviceModel {
  public:
    // Keeps the three pointers without owning them: the device, image and catalogue must outlive
    // the Timeline.
    Timeline(sim::FirmwareDevice* inner, const sim::HeardImage* image, const Catalogue* catalogue)
        : inner_(inner), image_(image), catalogue_(catalogue) {}

    void OnBreak(uint64_t atUs, bool on) override { inner_->OnBreak(atUs, on); }
    bool Present(uint64_t atUs) const override { return inner_->Present(atUs); }

    bool OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n, std::vector<uint8_t>* reply,
                  uint64_t* replyAtUs) override {
        // Returning false leaves the final packet unanswered, so the host retries it and every
        // attempt is timed; the gap is taken from the latest identity reply after the first
        // record, which is still 0 if none has come.
        if (Is(bytes, n, image_->finalPayload, image_->finalLength)) {
            finalHeardUs.push_back(atUs);
            sinceIdentityUs.push_back(atUs - identityReplyEndUs);
            return false;
        }
        // Requires the image to have at least one record, since front() of an empty list is
        // undefined.
        const auto& first = image_->records.front();
        // Only the first hearing of the first record is kept; 0 means not yet heard, so retries of
        // that record do not move the start.
        if (firstRecordUs == 0 && Is(bytes, n, first.payload, first.length)) {
            firstRecordUs = atUs;
        }
        // infoRequest holds the identity packet from byte 2 on, with its length at byte 1.
        const bool identity = Is(bytes, n, catalogue_->infoRequest + 2, catalogue_->infoRequest[1]);
        if (!inner_->OnPacket(atUs, bytes, n, reply, replyAtUs)) {
            return false;
        }
        // Identity replies before the first record belong to the identification that precedes the
        // update and do not bound the window.
        if (identity && firstRecordUs != 0) {
            // The identity reply's last byte: the last moment the host learns who is there.
            identityReplyEndUs = *replyAtUs + sim::BurstByteEndUs(reply->size() - 1);
            // Frozen at the first final packet: later identity replies, read before each retry,
            // still move identityReplyEndUs but not this.
            if (finalHeardUs.empty()) {
                lastBeforeFinalUs = identityReplyEndUs;
            }
        }
        return true;
    }

    uint64_t firstRecordUs = 0;
    uint64_t identityReplyEndUs = 0; // the latest identity reply after the first record
    uint64_t lastBeforeFinalUs = 0;  // the last one before the first final packet
    std::vector<uint64_t> finalHeardUs;
    std::vector<uint64_t> sinceIdentityUs; // each final packet, after the reply before it

  private:
    sim::FirmwareDevice* inner_;
    const sim::HeardImage* image_;
    const Catalogue* catalogue_;
};

} // namespace

FinalWindow MeasureFinalWindow(int slot, bool echo) {
    const Catalogue& catalogue = CurrentCatalogue();
    const auto index = std::make_shared<const sim::CatalogueIndex>(catalogue);
    const sim::HeardImage* image = index->Image(slot);
    sim::FirmwareDeviceConfig config;
    // The device reports the image's own codes, so the host takes it for a device of this slot.
    config.identity = {1, 2, image->codeH, image->codeB, 0x0100};
    sim::FirmwareDevice device(config, index);
    Timeline timeline(&device, image, &catalogue);
    std::vector<BenchDevice> bench(1);
    bench[0].model = &timeline;
    bench[0].holding = [&device, slot] {
        return Holding{device.Runs(slot), device.State().foreignRecords};
    };
    bench[0].line.noEcho = !echo;
    // The run may take up to 30 minutes of simulated time: 30 × 60 × 1,000,000 µs.
    const BenchReport report = RunBench(catalogue, bench, 30ull * 60 * 1'000'000);
    FinalWindow w;
    w.echo = echo;
    w.result = report.devices[0].result;
    // For example, a first record heard at 2,000,000 µs and a last identity reply ending at
    // 9,500,000 µs give 7,500,000 µs, printed as 7500.0 ms.
    w.updateUs = timeline.lastBeforeFinalUs - timeline.firstRecordUs;
    for (uint64_t at : timeline.finalHeardUs) {
        // Every attempt, retries included, is measured from the same point: the last identity
        // reply before the first attempt.
        w.attempts.push_back(at - timeline.lastBeforeFinalUs);
    }
    w.sinceIdentity = timeline.sinceIdentityUs;
    // The window is the largest gap; with no final packet heard it stays 0.
    for (uint64_t since : w.sinceIdentity) {
        w.windowUs = std::max(w.windowUs, since);
    }
    return w;
}

// Microseconds are divided by 1e3 and printed as milliseconds with one decimal; snprintf cuts any
// piece longer than the 256-byte buffer.
std::string FormatFinalWindows(int slot, const std::vector<FinalWindow>& windows) {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line,
                  "Final-packet window, slot %d of the development data set (a device that "
                  "hears the final packet and never answers it)\n",
                  slot);
    out += line;
    for (const FinalWindow& w : windows) {
        std::snprintf(line, sizeof line,
                      "%s: result %d; records from the first to the last identity reply: %.1f ms;"
                      " final packet heard, after that reply, at",
                      w.echo ? "echo" : "no echo", w.result, static_cast<double>(w.updateUs) / 1e3);
        out += line;
        for (uint64_t at : w.attempts) {
            std::snprintf(line, sizeof line, " %.1f", static_cast<double>(at) / 1e3);
            out += line;
        }
        out += " ms; each after the identity reply before it at";
        for (uint64_t since : w.sinceIdentity) {
            std::snprintf(line, sizeof line, " %.1f", static_cast<double>(since) / 1e3);
            out += line;
        }
        std::snprintf(line, sizeof line, " ms; window %.1f ms\n",
                      static_cast<double>(w.windowUs) / 1e3);
        out += line;
    }
    return out;
}

} // namespace reliability
