// The interruption sweep: one update of a development image is interrupted at every point
// of the cycle (the search, the identification, the bridge request, every record, the
// final packet, the disconnection wait), once by pulling the device out and once by
// losing the adapter. The cycle must end with the report designed for that point, and the
// next attempt, with the same device plugged in again, must leave it holding the complete
// new image. Then the device is swapped, at every record and around the final packet, for
// another of its variant with another serial number: never a success for a device that
// lacks its image, never another variant's records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "engine/cycle.h"
#include "reliability/bench_run.h"
#include "reliability/faulty_device.h"
#include "sim/firmware_device.h"
#include "sim/reply_encoder.h"

namespace {

using reliability::Interrupter;
using reliability::Outcome;
using reliability::Swap;

constexpr int SLOT = 0;
constexpr uint64_t BUDGET_US = 20ull * 60 * 1'000'000;

enum class Phase { Search, Identify, Bridge, Record, Final, DisconnectWait };

struct Expected {
    Outcome outcome;
    const char* line; // a line the user must have seen, or nullptr
};

// The designed reports, from the update cycle's table of results.
Expected Designed(Phase phase, Interrupter::Action action) {
    const bool lost = action == Interrupter::Action::LoseAdapter;
    switch (phase) {
    case Phase::Search:
        return {Outcome::SilentRestart, "Device not detected."};
    case Phase::Identify:
    case Phase::Bridge:
        return {Outcome::ErrorLine, "Error_GetDeviceInfo !!!"};
    case Phase::Record:
        return {Outcome::ErrorLine, "Error_flash_prog_1 !!!"};
    case Phase::Final:
        // The line still echoes a pulled-out device's packet (status 2, error line); a
        // lost adapter shows no echo (status 1, a silent new cycle).
        return lost ? Expected{Outcome::SilentRestart, nullptr}
                    : Expected{Outcome::ErrorLine, nullptr};
    case Phase::DisconnectWait:
        return {Outcome::Success, "Update done o.k."};
    }
    return {Outcome::Pending, nullptr};
}

bool Is(const uint8_t* bytes, std::size_t n, const uint8_t* packet, std::size_t length) {
    return n == length && std::memcmp(bytes, packet, n) == 0;
}

bool IsAlive(const uint8_t* bytes, std::size_t n) {
    return Is(bytes, n, sim::ALIVE_REQUEST_BYTES.data(), sim::ALIVE_REQUEST_BYTES.size());
}

bool Logged(const reliability::DeviceResult& d, const char* line) {
    for (const std::string& l : d.log) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

class InterruptionSweep : public testing::Test {
  protected:
    void SetUp() override {
        index_ = std::make_shared<const sim::CatalogueIndex>(CurrentCatalogue());
        image_ = index_->Image(SLOT);
        ASSERT_NE(image_, nullptr);
        ASSERT_FALSE(image_->records.empty());
        config_.identity = {321, 654, image_->codeH, image_->codeB, 0x0100};
    }

    Interrupter::Trigger TriggerFor(Phase phase, std::size_t record) const {
        const Catalogue& c = CurrentCatalogue();
        const sim::HeardImage* image = image_;
        switch (phase) {
        case Phase::Search:
            return IsAlive;
        case Phase::Identify:
            return [&c](const uint8_t* b, std::size_t n) {
                return Is(b, n, c.infoRequest + 2, c.infoRequest[1]);
            };
        case Phase::Bridge:
            return [&c](const uint8_t* b, std::size_t n) {
                return Is(b, n, c.bridgeRequest + 2, c.bridgeRequest[1]);
            };
        case Phase::Record:
            return [image, record](const uint8_t* b, std::size_t n) {
                const auto& r = image->records[record];
                return Is(b, n, r.payload, r.length);
            };
        case Phase::Final:
            return [image](const uint8_t* b, std::size_t n) {
                return Is(b, n, image->finalPayload, image->finalLength);
            };
        case Phase::DisconnectWait: {
            auto finalSeen = std::make_shared<bool>(false);
            return [image, finalSeen](const uint8_t* b, std::size_t n) {
                if (Is(b, n, image->finalPayload, image->finalLength)) {
                    *finalSeen = true;
                    return false;
                }
                return *finalSeen && IsAlive(b, n);
            };
        }
        }
        return nullptr;
    }

    // Interrupts the first attempt, then plugs the same device in again; checks both.
    void Sweep(Phase phase, std::size_t record, Interrupter::Action action) {
        sim::FirmwareDevice device(config_, index_);
        Interrupter interrupter(&device, action, TriggerFor(phase, record));
        const auto holding = [&device] {
            return reliability::Holding{device.Runs(SLOT), device.State().foreignRecords};
        };
        std::vector<reliability::BenchDevice> bench(2);
        bench[0].model = &interrupter;
        bench[0].holding = holding;
        bench[1].model = &device;
        bench[1].holding = holding;
        const reliability::BenchReport report =
            reliability::RunBench(CurrentCatalogue(), bench, BUDGET_US);

        ASSERT_TRUE(interrupter.fired) << "the interruption point was never reached";
        const Expected want = Designed(phase, action);
        const reliability::DeviceResult& first = report.devices[0];
        EXPECT_EQ(first.outcome, want.outcome) << reliability::OutcomeName(first.outcome);
        if (want.line != nullptr) {
            EXPECT_TRUE(Logged(first, want.line)) << want.line;
        }
        EXPECT_FALSE(first.falseSuccess);

        const reliability::DeviceResult& second = report.devices[1];
        if (phase == Phase::DisconnectWait) {
            // It was updated before the interruption: the next attempt finds it up to date.
            EXPECT_EQ(second.outcome, Outcome::ErrorLine);
            EXPECT_TRUE(Logged(second, "Device is up to date"));
        } else {
            EXPECT_EQ(second.outcome, Outcome::Success) << reliability::OutcomeName(second.outcome);
            EXPECT_FALSE(second.falseSuccess);
        }
        EXPECT_TRUE(second.atEnd.complete) << "the device lacks its complete new image";
        EXPECT_EQ(second.atEnd.foreignRecords, 0u);
    }

    std::shared_ptr<const sim::CatalogueIndex> index_;
    const sim::HeardImage* image_ = nullptr;
    sim::FirmwareDeviceConfig config_;
};

// Passes everything on to the device and notes whether a final packet reached it.
class FinalListener : public sim::DeviceModel {
  public:
    FinalListener(sim::DeviceModel* inner, const sim::HeardImage* image)
        : inner_(inner), image_(image) {}
    void OnBreak(uint64_t atUs, bool on) override { inner_->OnBreak(atUs, on); }
    bool OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n, std::vector<uint8_t>* reply,
                  uint64_t* replyAtUs) override {
        heardFinal = heardFinal || Is(bytes, n, image_->finalPayload, image_->finalLength);
        return inner_->OnPacket(atUs, bytes, n, reply, replyAtUs);
    }
    bool Present(uint64_t atUs) const override { return inner_->Present(atUs); }
    uint64_t Occupant(uint64_t atUs) const override { return inner_->Occupant(atUs); }

    bool heardFinal = false;

  private:
    sim::DeviceModel* inner_;
    const sim::HeardImage* image_;
};

// What the device swapped in does with what it cannot use: refuses it, or acknowledges it
// without keeping it (a device that checks nothing).
enum class SecondDevice { Refuses, ChecksNothing };
constexpr uint64_t SWAP_GAP_US = 1'000'000; // the second device is in a second later

class SwapSweep : public InterruptionSweep {
  protected:
    // The first device is swapped when the packet `at` picks arrives; then the first and
    // the second are each plugged in again alone and must be updated. Returns the swap's
    // own outcome.
    reliability::DeviceResult Run(Swap::Trigger at, SecondDevice kind,
                                  uint64_t gapUs = SWAP_GAP_US) {
        sim::FirmwareDevice first(config_, index_);
        sim::FirmwareDeviceConfig other = config_;
        other.identity.number2 = static_cast<uint16_t>(config_.identity.number2 + 1);
        other.acknowledgesAnything = kind == SecondDevice::ChecksNothing;
        sim::FirmwareDevice second(other, index_);
        FinalListener secondOnTheLine(&second, image_);
        Swap swap(&first, &secondOnTheLine, std::move(at), gapUs);
        std::vector<reliability::BenchDevice> bench(3);
        bench[0].model = &swap;
        bench[0].holding = [&] {
            const sim::FirmwareDevice& now = swap.fired ? second : first;
            return reliability::Holding{now.Runs(SLOT), first.State().foreignRecords +
                                                            second.State().foreignRecords};
        };
        bench[1].model = &first;
        bench[1].holding = [&first] {
            return reliability::Holding{first.Runs(SLOT), first.State().foreignRecords};
        };
        bench[2].model = &second;
        bench[2].holding = [&second] {
            return reliability::Holding{second.Runs(SLOT), second.State().foreignRecords};
        };
        const reliability::BenchReport report =
            reliability::RunBench(CurrentCatalogue(), bench, BUDGET_US);
        EXPECT_TRUE(swap.fired) << "the swap's moment never came";
        for (std::size_t i = 1; i < 3; ++i) {
            SCOPED_TRACE(i == 1 ? "the first device again" : "the second device again");
            EXPECT_EQ(report.devices[i].outcome, Outcome::Success)
                << reliability::OutcomeName(report.devices[i].outcome);
            EXPECT_TRUE(report.devices[i].atEnd.complete);
            EXPECT_EQ(report.devices[i].atEnd.foreignRecords, 0u);
        }
        secondHeardFinal_ = secondOnTheLine.heardFinal;
        return report.devices[0];
    }

    // Whether the device swapped in heard a final packet while it stood in the first one's
    // place (in the last Run).
    bool secondHeardFinal_ = false;
};

const Interrupter::Action ACTIONS[] = {Interrupter::Action::UnplugDevice,
                                       Interrupter::Action::LoseAdapter};

TEST_F(InterruptionSweep, EveryPhaseOfTheCycle) {
    for (Interrupter::Action action : ACTIONS) {
        for (Phase phase :
             {Phase::Search, Phase::Identify, Phase::Bridge, Phase::Final, Phase::DisconnectWait}) {
            SCOPED_TRACE(testing::Message()
                         << "phase " << static_cast<int>(phase) << ", "
                         << (action == Interrupter::Action::UnplugDevice ? "device unplugged"
                                                                         : "adapter lost"));
            Sweep(phase, 0, action);
        }
    }
}

TEST_F(InterruptionSweep, EveryRecordOfTheImage) {
    for (Interrupter::Action action : ACTIONS) {
        for (std::size_t k = 0; k < image_->records.size(); ++k) {
            SCOPED_TRACE(testing::Message()
                         << "record " << k << ", "
                         << (action == Interrupter::Action::UnplugDevice ? "device unplugged"
                                                                         : "adapter lost"));
            Sweep(Phase::Record, k, action);
        }
    }
}

// Swapped at every record. A second device that refuses a record out of order ends the
// pass itself (unless it came in at the first record and took the whole image); one that
// acknowledges anything takes the pass to its end, where the identity read before the
// final packet shows the other serial number. Either way no final packet, no success.
TEST_F(SwapSweep, AtEveryRecord) {
    for (SecondDevice kind : {SecondDevice::Refuses, SecondDevice::ChecksNothing}) {
        for (std::size_t k = 0; k < image_->records.size(); ++k) {
            SCOPED_TRACE(testing::Message()
                         << "record " << k << ", the second device "
                         << (kind == SecondDevice::Refuses ? "refuses" : "checks nothing"));
            const reliability::DeviceResult d = Run(TriggerFor(Phase::Record, k), kind);
            const bool refused = kind == SecondDevice::Refuses && k > 0;
            EXPECT_EQ(d.outcome, Outcome::ErrorLine) << reliability::OutcomeName(d.outcome);
            EXPECT_EQ(d.result, refused ? RESULT_RECORD_FAILED : RESULT_DEVICE_CHANGED);
            EXPECT_FALSE(d.falseSuccess);
            EXPECT_EQ(d.atEnd.foreignRecords, 0u);
        }
    }
}

// Between programming and the final packet: the identity request before the final packet
// pulls the first device; the second answers the next attempt, and its serial number
// stops the cycle before any final packet.
TEST_F(SwapSweep, BetweenProgrammingAndTheFinalPacket) {
    for (SecondDevice kind : {SecondDevice::Refuses, SecondDevice::ChecksNothing}) {
        SCOPED_TRACE(kind == SecondDevice::Refuses ? "refuses" : "checks nothing");
        const Catalogue& c = CurrentCatalogue();
        auto seenFinalRecord = std::make_shared<bool>(false);
        const sim::HeardImage* image = image_;
        const reliability::DeviceResult d = Run(
            [&c, image, seenFinalRecord](const uint8_t* b, std::size_t n) {
                const auto& last = image->records.back();
                if (Is(b, n, last.payload, last.length)) {
                    *seenFinalRecord = true;
                    return false;
                }
                return *seenFinalRecord && Is(b, n, c.infoRequest + 2, c.infoRequest[1]);
            },
            kind);
        EXPECT_EQ(d.outcome, Outcome::ErrorLine) << reliability::OutcomeName(d.outcome);
        EXPECT_EQ(d.result, RESULT_DEVICE_CHANGED);
        EXPECT_TRUE(Logged(d, DEVICE_CHANGED_LINE));
        EXPECT_EQ(d.atEnd.foreignRecords, 0u);
    }
}

// During the final packet's own retries: the first device is pulled out as its final
// packet arrives and another of its variant is plugged in a little later. The retry goes
// out only after the device has been identified again, so the second device answers the
// identity request, not a final packet, whether it would refuse that packet or acknowledge
// anything; the cycle ends as a changed device. Plugged in 300 ms or a second later, it is
// there well before the first attempt's reply deadline runs out.
TEST_F(SwapSweep, DuringTheFinalPacketsRetriesTheDeviceSwappedInGetsNoFinalPacket) {
    for (const uint64_t gapUs : {uint64_t{300'000}, SWAP_GAP_US}) {
        for (SecondDevice kind : {SecondDevice::Refuses, SecondDevice::ChecksNothing}) {
            SCOPED_TRACE(testing::Message()
                         << "plugged in " << gapUs / 1000 << " ms later, the second device "
                         << (kind == SecondDevice::Refuses ? "refuses" : "checks nothing"));
            const reliability::DeviceResult d = Run(TriggerFor(Phase::Final, 0), kind, gapUs);
            EXPECT_FALSE(secondHeardFinal_) << "a final packet went to a device never identified";
            EXPECT_EQ(d.outcome, Outcome::ErrorLine) << reliability::OutcomeName(d.outcome);
            EXPECT_EQ(d.result, RESULT_DEVICE_CHANGED);
            EXPECT_TRUE(Logged(d, DEVICE_CHANGED_LINE));
            EXPECT_FALSE(d.falseSuccess);
        }
    }
}

} // namespace
