// The virtual FT232R as ftdi_sio drives it: descriptors, vendor requests, and the bulk
// transfers of a whole record with its echo, on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "sim/scenario.h"
#include "sim/virtual_clock.h"
#include "tools/ft232r/ft232r_chip.h"
#include "tools/ft232r/usb_device.h"
#include "tools/ft232r/usbip.h"

namespace {

using ft232r::Chip;

std::vector<uint8_t> SetupPacket(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length) {
    return {type,
            request,
            static_cast<uint8_t>(value & 0xFF),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index & 0xFF),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length & 0xFF),
            static_cast<uint8_t>(length >> 8)};
}

class ChipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::StartVirtualClock();
        sim::BenchOptions options;
        options.trigger = sim::UnplugTrigger::DeviceSide;
        bench = sim::Bench::Create("healthy", sim::VirtualTime(), options);
        chip = std::make_unique<Chip>(&bench->GetWire(), sim::VirtualTime(), "KT000001");
    }
    void TearDown() override { sim::StopVirtualClock(); }

    ft232r::ControlResult Vendor(uint8_t request, uint16_t value, uint16_t index = 0,
                                 bool in = false, uint16_t length = 0) {
        const std::vector<uint8_t> s = SetupPacket(in ? 0xC0 : 0x40, request, value, index, length);
        return chip->Control(s.data(), nullptr, 0);
    }

    // The settings the program makes through ftdi_sio: 38400 8N1, 4 ms, event char 0x0D.
    void ConfigureLikeTheProgram() {
        uint16_t value = 0;
        uint16_t index = 0;
        ft232r::DivisorForBaud(38400, &value, &index);
        ASSERT_FALSE(Vendor(ft232r::REQ_SET_BAUD_RATE, value, index).stall);
        ASSERT_FALSE(Vendor(ft232r::REQ_SET_DATA, 8).stall);
        ASSERT_FALSE(Vendor(ft232r::REQ_SET_LATENCY_TIMER, 4).stall);
        ASSERT_FALSE(Vendor(ft232r::REQ_SET_EVENT_CHAR, 0x10D).stall);
    }

    std::unique_ptr<sim::Bench> bench;
    std::unique_ptr<Chip> chip;
};

TEST_F(ChipTest, DescribesItselfAsAnFt232r) {
    const std::vector<uint8_t> d = Chip::DeviceDescriptor();
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[8] | (d[9] << 8), 0x0403);
    EXPECT_EQ(d[10] | (d[11] << 8), 0x6001);
    EXPECT_EQ(d[12] | (d[13] << 8), 0x0600);
    const std::vector<uint8_t> c = Chip::ConfigurationDescriptor();
    ASSERT_EQ(c.size(), 32u);
    EXPECT_EQ(c[2], 32);
    EXPECT_EQ(c[9 + 5], 0xFF); // vendor-specific interface
    EXPECT_EQ(c[18 + 2], 0x81);
    EXPECT_EQ(c[25 + 2], 0x02);
    const std::vector<uint8_t> product = chip->StringDescriptor(2);
    std::string text;
    for (std::size_t i = 2; i < product.size(); i += 2) {
        text += static_cast<char>(product[i]);
    }
    EXPECT_EQ(text, "FT232R USB UART");
    EXPECT_EQ(chip->StringDescriptor(3).size(), 2u + 2u * 8u);
    // Asked through GET_DESCRIPTOR with a short length, it is cut to that length.
    const std::vector<uint8_t> s = SetupPacket(0x80, 6, 0x0100, 0, 8);
    EXPECT_EQ(chip->Control(s.data(), nullptr, 0).data.size(), 8u);
    // Full speed only: no device qualifier.
    const std::vector<uint8_t> q = SetupPacket(0x80, 6, 0x0600, 0, 10);
    EXPECT_TRUE(chip->Control(q.data(), nullptr, 0).stall);
}

TEST_F(ChipTest, DecodesTheBaudDivisorsFtdiSioSends) {
    for (uint32_t baud : {300u, 9600u, 38400u, 115200u, 921600u, 3000000u, 2000000u}) {
        uint16_t value = 0;
        uint16_t index = 0;
        ft232r::DivisorForBaud(baud, &value, &index);
        const double got = ft232r::BaudFromDivisor(value, index);
        EXPECT_NEAR(got / baud, 1.0, 0.03) << baud;
    }
    EXPECT_EQ(ft232r::BaudFromDivisor(0xC04E, 0), 38400u); // 78 1/8
}

TEST_F(ChipTest, KeepsTheSettingsFtdiSioMakes) {
    ConfigureLikeTheProgram();
    EXPECT_EQ(chip->Settings().baud, 38400u);
    EXPECT_EQ(chip->Settings().latencyMs, 4);
    EXPECT_TRUE(chip->Settings().eventCharOn);
    const ft232r::ControlResult latency = Vendor(ft232r::REQ_GET_LATENCY_TIMER, 0, 0, true, 1);
    ASSERT_EQ(latency.data.size(), 1u);
    EXPECT_EQ(latency.data[0], 4);
    const ft232r::ControlResult status = Vendor(ft232r::REQ_GET_MODEM_STATUS, 0, 0, true, 2);
    ASSERT_EQ(status.data.size(), 2u);
    EXPECT_EQ(status.data[1] & ft232r::LSR_TEMT, ft232r::LSR_TEMT);
    EXPECT_FALSE(Vendor(ft232r::REQ_MODEM_CTRL, 0x0303).stall);
    EXPECT_TRUE(chip->Settings().dtr);
    EXPECT_TRUE(chip->Settings().rts);
    EXPECT_FALSE(Vendor(ft232r::REQ_SET_FLOW_CTRL, 0, 0x0100).stall);
    EXPECT_EQ(chip->Settings().flow, 1);
    // The CBUS configuration word the driver's GPIO set-up reads: no pin is GPIO.
    const ft232r::ControlResult cbus = Vendor(ft232r::REQ_READ_EEPROM, 0, 0x0A, true, 2);
    ASSERT_EQ(cbus.data.size(), 2u);
    EXPECT_EQ(cbus.data[0], 0x23);
    EXPECT_EQ(cbus.data[1], 0x10);
    EXPECT_TRUE(Vendor(0x55, 0).stall);
    EXPECT_EQ(chip->Counters().stalledVendorRequests, 1u);
    // Vendor direction must match the request.
    EXPECT_TRUE(Vendor(ft232r::REQ_GET_LATENCY_TIMER, 0, 0, false, 0).stall);
}

TEST_F(ChipTest, PassesTheBreakBitToTheDevice) {
    ConfigureLikeTheProgram();
    EXPECT_FALSE(Vendor(ft232r::REQ_SET_DATA, 8 | ft232r::DATA_BREAK).stall);
    EXPECT_TRUE(chip->Settings().breakOn);
    sim::AdvanceVirtualUs(20'000);
    EXPECT_FALSE(Vendor(ft232r::REQ_SET_DATA, 8).stall);
    EXPECT_EQ(chip->Counters().breaks, 1u);
    EXPECT_FALSE(chip->Settings().breakOn);
}

// Drives the USB side the way the kernel does: two bulk-in transfers of 512 bytes always
// waiting (each resubmitted `resubmitUs` after it completes) and the write in 256-byte
// bulk-out transfers, two in flight. Returns the time every byte was taken.
struct Host {
    ft232r::UsbDevice* device = nullptr;
    uint32_t seq = 1;
    std::vector<uint8_t> received; // data bytes, status bytes removed
    std::size_t statusOnly = 0;
    uint64_t outDoneUs = 0;
    std::vector<uint32_t> outSeqs; // sequence numbers of bulk-out transfers

    void Submit(uint32_t ep, uint32_t dir, std::vector<uint8_t> data, int32_t length,
                std::vector<uint8_t>* replies) {
        usbip::Command c;
        c.command = usbip::CMD_SUBMIT;
        c.seqnum = seq++;
        c.ep = ep;
        c.direction = dir;
        c.transferLength = length;
        c.data = std::move(data);
        if (ep == 2) {
            outSeqs.push_back(c.seqnum);
        }
        device->Handle(c, replies);
    }
};

TEST_F(ChipTest, CarriesARecordAndItsEchoAtTheLineRate) {
    ConfigureLikeTheProgram();
    ft232r::UsbDevice device(chip.get(), sim::VirtualTime());
    Host host;
    host.device = &device;
    std::vector<uint8_t> record(2078);
    for (std::size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    std::vector<uint8_t> replies;
    host.Submit(1, usbip::DIR_IN, {}, 512, &replies);
    host.Submit(1, usbip::DIR_IN, {}, 512, &replies);
    std::size_t sent = 0;
    int outInFlight = 0;
    const uint64_t start = sim::VirtualNowUs();
    std::vector<uint64_t> resubmitAt;
    while (sim::VirtualNowUs() - start < 1'000'000) {
        while (sent < record.size() && outInFlight < 2) {
            const std::size_t n = std::min<std::size_t>(256, record.size() - sent);
            host.Submit(2, usbip::DIR_OUT,
                        std::vector<uint8_t>(record.begin() + static_cast<long>(sent),
                                             record.begin() + static_cast<long>(sent + n)),
                        static_cast<int32_t>(n), &replies);
            sent += n;
            ++outInFlight;
        }
        device.Service(&replies);
        // Read the replies: RET_SUBMITs of bulk in carry data after the 48-byte header.
        std::size_t at = 0;
        while (at + usbip::HEADER_BYTES <= replies.size()) {
            const uint8_t* h = replies.data() + at;
            const uint32_t seq =
                (uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7];
            const uint32_t actual =
                (uint32_t{h[24]} << 24) | (uint32_t{h[25]} << 16) | (uint32_t{h[26]} << 8) | h[27];
            if (std::find(host.outSeqs.begin(), host.outSeqs.end(), seq) != host.outSeqs.end()) {
                --outInFlight;
                host.outDoneUs = sim::VirtualNowUs();
                at += usbip::HEADER_BYTES;
                continue;
            }
            const uint8_t* data = h + usbip::HEADER_BYTES;
            for (uint32_t p = 0; p < actual; p += 64) {
                const uint32_t n = std::min<uint32_t>(64, actual - p);
                if (n == 2) {
                    ++host.statusOnly;
                }
                host.received.insert(host.received.end(), data + p + 2, data + p + n);
            }
            at += usbip::HEADER_BYTES + actual;
            resubmitAt.push_back(sim::VirtualNowUs() + 500);
        }
        replies.clear();
        for (auto it = resubmitAt.begin(); it != resubmitAt.end();) {
            if (*it <= sim::VirtualNowUs()) {
                host.Submit(1, usbip::DIR_IN, {}, 512, &replies);
                it = resubmitAt.erase(it);
            } else {
                ++it;
            }
        }
        uint64_t next = std::min(device.NextServiceUs(), sim::VirtualNowUs() + 5000);
        for (uint64_t r : resubmitAt) {
            next = std::min(next, r);
        }
        sim::AdvanceVirtualUs(std::max<uint64_t>(next, sim::VirtualNowUs() + 1) -
                              sim::VirtualNowUs());
    }
    EXPECT_EQ(chip->Counters().overruns, 0u);
    EXPECT_EQ(chip->Counters().bytesOut, record.size());
    // The whole record went out: its last 256 bytes were taken once 1822 had left
    // (474.5 ms at 38400 baud), within a frame or two.
    EXPECT_NEAR(static_cast<double>(host.outDoneUs - start), 474'500.0, 3'000.0);
    // The echo came back whole and in order.
    ASSERT_GE(host.received.size(), record.size());
    EXPECT_TRUE(std::equal(record.begin(), record.end(), host.received.begin()));
    EXPECT_GT(host.statusOnly, 0u);
}

TEST_F(ChipTest, LosesBytesOnlyWhileTheHostHasNoTransferWaiting) {
    ConfigureLikeTheProgram();
    ft232r::UsbDevice device(chip.get(), sim::VirtualTime());
    Host host;
    host.device = &device;
    std::vector<uint8_t> replies;
    // 300 bytes from the device: 78 ms of line time.
    bench->GetWire().DeviceSendAt(sim::VirtualNowUs(), std::vector<uint8_t>(300, 0x41));
    // A transfer waits, but the process standing for the chip wakes only after 100 ms:
    // the bytes went into that transfer meanwhile, none is lost.
    host.Submit(1, usbip::DIR_IN, {}, 512, &replies);
    replies.clear();
    sim::AdvanceVirtualUs(100'000);
    device.Service(&replies);
    EXPECT_EQ(chip->Counters().overruns, 0u);
    EXPECT_EQ(chip->Counters().bytesIn, 300u);
    // No transfer waits now: of the next 300 bytes the buffer keeps 128.
    bench->GetWire().DeviceSendAt(sim::VirtualNowUs(), std::vector<uint8_t>(300, 0x42));
    sim::AdvanceVirtualUs(100'000);
    replies.clear();
    host.Submit(1, usbip::DIR_IN, {}, 512, &replies);
    EXPECT_EQ(chip->Counters().overruns, 300u - ft232r::RX_BUFFER);
    EXPECT_EQ(chip->Counters().bytesIn, 300u + ft232r::RX_BUFFER);
    // The overrun is reported in the line status of the packet that follows it.
    ASSERT_GT(replies.size(), usbip::HEADER_BYTES + 2);
    EXPECT_EQ(replies[usbip::HEADER_BYTES + 1] & ft232r::LSR_OVERRUN, ft232r::LSR_OVERRUN);
}

} // namespace
