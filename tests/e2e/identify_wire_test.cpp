// --identify on the simulated wire: everything the device hears is an alive request or the
// identity request; no bridge request, no byte of an image. The same tap, on a full update
// cycle, does see those, so the check can fail.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "catalogue/catalogue.h"
#include "engine/cycle.h"
#include "link/adapter.h"
#include "link/presence.h"
#include "platform/host.h"
#include "sim/device_model.h"
#include "sim/scenario.h"
#include "sim/sim_adapter.h"
#include "sim/virtual_clock.h"
#include "sim/wire.h"
#include "tests/support/log_recorder.h"
#include "ui/console/catalogue_info.h"

namespace {

// Sits between the wire and the bench's devices and keeps every packet they hear.
class WireTap : public sim::DeviceModel {
  public:
    explicit WireTap(sim::DeviceModel* inner) : inner_(inner) {}
    void OnBreak(uint64_t atUs, bool on) override { inner_->OnBreak(atUs, on); }
    bool OnPacket(uint64_t atUs, const uint8_t* bytes, std::size_t n, std::vector<uint8_t>* reply,
                  uint64_t* replyAtUs) override {
        heard.emplace_back(bytes, bytes + n);
        return inner_->OnPacket(atUs, bytes, n, reply, replyAtUs);
    }
    bool Present(uint64_t atUs) const override { return inner_->Present(atUs); }

    std::vector<std::vector<uint8_t>> heard;

  private:
    sim::DeviceModel* inner_;
};

bool IsStored(const uint8_t* stored, const std::vector<uint8_t>& packet) {
    return packet.size() == stored[1] && std::memcmp(packet.data(), stored + 2, packet.size()) == 0;
}

bool IsAlive(const std::vector<uint8_t>& packet) {
    return packet.size() == sizeof ALIVE_REQUEST &&
           std::memcmp(packet.data(), ALIVE_REQUEST, sizeof ALIVE_REQUEST) == 0;
}

// Every packet of every image, as a programming pass would send it.
std::vector<std::vector<uint8_t>> ImagePackets() {
    std::vector<std::vector<uint8_t>> packets;
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        const FirmwareImage image = CurrentCatalogue().slots[slot].image;
        if (image == nullptr) {
            continue;
        }
        WalkSentPackets(
            image, [&](const uint8_t* p, std::size_t n, int) { packets.emplace_back(p, p + n); },
            [&](const uint8_t* p, std::size_t n) { packets.emplace_back(p, p + n); });
    }
    return packets;
}

class IdentifyOnTheWire : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override { sim::StartVirtualClock(0); }
    void TearDown() override {
        InstallHost(nullptr);
        CloseAdapter();
        sim::StopVirtualClock();
    }
    testsupport::FreshLog fresh_;
};

TEST_P(IdentifyOnTheWire, SendsOnlyAliveAndIdentityRequests) {
    auto bench = sim::Bench::Create(GetParam(), sim::VirtualTime());
    ASSERT_NE(bench, nullptr);
    bench->Adapter().Install();
    WireTap tap(bench->GetWire().Device());
    bench->GetWire().AttachDevice(&tap);
    const Catalogue& catalogue = CurrentCatalogue();

    int slot = -1;
    EXPECT_NE(IdentifyThread(&slot), RESULT_NO_IDENTITY);
    int identity = 0;
    for (const std::vector<uint8_t>& packet : tap.heard) {
        identity += IsStored(catalogue.infoRequest, packet) ? 1 : 0;
        EXPECT_TRUE(IsAlive(packet) || IsStored(catalogue.infoRequest, packet))
            << "a packet of " << packet.size() << " bytes";
    }
    EXPECT_EQ(identity, 1);
    EXPECT_FALSE(bench->Adapter().IsOpen()); // left closed

    // The full cycle on the same bench does send what identify must not.
    tap.heard.clear();
    UpdateCycle();
    const std::vector<std::vector<uint8_t>> image = ImagePackets();
    int bridge = 0;
    int imagePackets = 0;
    for (const std::vector<uint8_t>& packet : tap.heard) {
        bridge += IsStored(catalogue.bridgeRequest, packet) ? 1 : 0;
        for (const std::vector<uint8_t>& p : image) {
            imagePackets += packet == p ? 1 : 0;
        }
    }
    EXPECT_GE(bridge, 1);
    if (std::string(GetParam()) != "up-to-date") {
        EXPECT_GT(imagePackets, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, IdentifyOnTheWire,
                         ::testing::Values("healthy", "bridge", "up-to-date"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             for (char& c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

} // namespace
