// The FT232R as the kernel's ftdi_sio driver sees it over USB: its descriptors, the FTDI
// vendor requests, the bulk-in packets with their two status bytes, and the bulk-out side
// paced through the chip's 256-byte transmit buffer at the configured line rate. Behind
// it sits the simulated serial line (sim::Wire) with the simulated device. Portable: no
// socket or sysfs here (the USB/IP transport is ft232r_linux.cpp), so the tests drive it
// directly on virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/virtual_clock.h"
#include "sim/wire.h"

namespace ft232r {

constexpr uint16_t VENDOR_ID = 0x0403;
constexpr uint16_t PRODUCT_ID = 0x6001;
constexpr uint16_t DEVICE_RELEASE = 0x0600; // bcdDevice 6.00: ftdi_sio takes it for an FT232R
constexpr const char* MANUFACTURER = "FTDI";
constexpr const char* PRODUCT = "FT232R USB UART";

constexpr std::size_t MAX_PACKET = 64;     // full-speed bulk packets
constexpr std::size_t STATUS_BYTES = 2;    // at the head of every bulk-in packet
constexpr std::size_t TX_BUFFER = 256;     // the chip's transmit buffer
constexpr std::size_t RX_BUFFER = 128;     // the chip's receive buffer
constexpr uint8_t DEFAULT_LATENCY_MS = 16; // the chip's latency timer after reset
constexpr uint8_t EP_IN = 1;               // bulk in: 0x81
constexpr uint8_t EP_OUT = 2;              // bulk out: 0x02

// FTDI vendor requests (bRequest of a vendor-type control transfer).
enum Request : uint8_t {
    REQ_RESET = 0x00,
    REQ_MODEM_CTRL = 0x01,
    REQ_SET_FLOW_CTRL = 0x02,
    REQ_SET_BAUD_RATE = 0x03,
    REQ_SET_DATA = 0x04,
    REQ_GET_MODEM_STATUS = 0x05,
    REQ_SET_EVENT_CHAR = 0x06,
    REQ_SET_ERROR_CHAR = 0x07,
    REQ_SET_LATENCY_TIMER = 0x09,
    REQ_GET_LATENCY_TIMER = 0x0A,
    REQ_SET_BITMODE = 0x0B,
    REQ_READ_PINS = 0x0C,
    REQ_READ_EEPROM = 0x90,
    REQ_WRITE_EEPROM = 0x91,
    REQ_ERASE_EEPROM = 0x92,
};

// SET_DATA's wValue: data bits in the low byte, parity in bits 8-10, stop bits in 11-12,
// and bit 14 holds the line in break.
constexpr uint16_t DATA_BREAK = 1u << 14;

// Line status (second status byte).
constexpr uint8_t LSR_OVERRUN = 0x02;
constexpr uint8_t LSR_THRE = 0x20;
constexpr uint8_t LSR_TEMT = 0x40;
// Modem status (first status byte): the low nibble reads 1 on the FT232R.
constexpr uint8_t MSR_BASE = 0x01;

// The baud rate that a SET_BAUD_RATE divisor (wValue, wIndex) selects on a chip with a
// 48 MHz clock (the FT232R): 3 MBd / (divisor + eighths / 8), with the two special
// divisors 0 (3 MBd) and 1 (2 MBd).
uint32_t BaudFromDivisor(uint16_t value, uint16_t index);

// The divisor ftdi_sio computes for a rate, the inverse of the above (for tests).
void DivisorForBaud(uint32_t baud, uint16_t* value, uint16_t* index);

struct ControlResult {
    bool stall = false;        // the request is not supported: the pipe stalls
    std::vector<uint8_t> data; // for a device-to-host request, what the chip returns
};

// The chip's settings as the host made them, for status reports and the tests.
struct ChipSettings {
    uint32_t baud = 9600;
    uint8_t dataBits = 8;
    uint8_t parity = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 1; // 1 or 2 (1.5 counted as 2)
    bool breakOn = false;
    uint8_t latencyMs = DEFAULT_LATENCY_MS;
    uint8_t eventChar = 0x0D;
    bool eventCharOn = false;
    uint8_t errorChar = 0;
    bool errorCharOn = false;
    uint8_t flow = 0; // 0 none, 1 RTS/CTS, 2 DTR/DSR, 4 XON/XOFF
    bool dtr = false;
    bool rts = false;
    uint8_t configuration = 0;
};

struct ChipCounters {
    uint64_t controlRequests = 0;
    uint64_t stalledRequests = 0;       // every stalled request (standard ones included)
    uint64_t stalledVendorRequests = 0; // FTDI requests refused (unknown, or bad values)
    uint64_t breaks = 0;                // breaks started
    uint64_t bytesOut = 0;              // host bytes taken into the transmit buffer
    uint64_t bytesIn = 0;               // bytes handed to the host in bulk-in packets
    uint64_t inPackets = 0;             // bulk-in packets, status-only ones included
    uint64_t overruns = 0;              // bytes lost because the receive buffer was full
    uint64_t lostBytes = 0;             // host bytes sent at settings the line does not carry
};

class Chip {
  public:
    // The chip drives `wire` (already carrying its device) on `time`. `serial` is the USB
    // serial number string.
    Chip(sim::Wire* wire, const sim::TimeSource* time, std::string serial);

    // Back to the state after power-up (a new plug-in): default settings, empty buffers.
    void PowerUp();

    // A control transfer on endpoint 0: the 8-byte setup packet and, for host-to-device
    // requests, the data stage.
    ControlResult Control(const uint8_t setup[8], const uint8_t* out, std::size_t outLen);

    // Bulk out: how many of the n bytes offered the transmit buffer takes now, in whole
    // 64-byte packets (the last may be short). The rest waits, as the chip NAKs them.
    std::size_t TakeOut(const uint8_t* bytes, std::size_t n);
    // When the transmit buffer will next have room for `n` more bytes (now, or later).
    uint64_t OutRoomUs(std::size_t n);

    // Bulk in: true when a packet is due now: a full packet's worth of data, the event
    // character received, or the latency timer run out (then the packet may carry no
    // data). `TakeIn` builds the transfer for a host buffer of `maxLen` bytes.
    bool InDue();
    std::vector<uint8_t> TakeIn(std::size_t maxLen);
    // When a bulk-in packet will next be due, if nothing else happens: the latency timer,
    // or the next byte from the line (NEVER_US when neither).
    uint64_t NextInUs();

    // Whether the host has a bulk-in transfer waiting. While it has, the chip hands its
    // bytes over as they come, so a process that stands for the chip and wakes late loses
    // nothing: the bytes that arrived meanwhile go into the waiting transfer. While it has
    // not, the receive buffer holds 128 bytes and the rest is lost (an overrun).
    void SetHostPolling(bool polling);

    // The transmit buffer and the line are empty.
    bool TxEmpty();

    const ChipSettings& Settings() const { return settings_; }
    const ChipCounters& Counters() const { return counters_; }
    const std::string& Serial() const { return serial_; }

    // The descriptors as the chip sends them (for tests and the transport).
    static std::vector<uint8_t> DeviceDescriptor();
    static std::vector<uint8_t> ConfigurationDescriptor();
    std::vector<uint8_t> StringDescriptor(uint8_t index) const;

  private:
    void Pull();              // bytes the line delivered into the receive buffer
    bool LineMatches() const; // settings are the line's own 38400 8N1
    uint8_t LineStatus();
    ControlResult Standard(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                           uint16_t length);
    ControlResult Vendor(uint8_t request, uint16_t value, uint16_t index, uint16_t length);

    sim::Wire* wire_;
    const sim::TimeSource* time_;
    std::string serial_;
    ChipSettings settings_;
    ChipCounters counters_;
    std::deque<uint8_t> rx_;
    bool overrun_ = false;
    bool polling_ = false;
    uint64_t timerStartUs_ = 0; // the latency timer restarts with every bulk-in packet
    // Bytes sent at settings the line does not carry: they leave at the configured rate
    // and reach no one.
    uint64_t lostLineFreeUs_ = 0;
    uint16_t eeprom_[64] = {};
};

} // namespace ft232r
