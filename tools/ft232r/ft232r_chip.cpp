// The FT232R's USB side: descriptors, vendor requests, bulk-in packets, paced bulk-out.
#include "tools/ft232r/ft232r_chip.h"

#include <algorithm>

namespace ft232r {
namespace {

// Used by CharUs to turn bit counts at a baud rate into microseconds.
constexpr uint64_t US_PER_S = 1'000'000;
// A full-speed host polls a bulk-in endpoint once per 1 ms frame at the most useful; the
// chip's packets cannot reach it sooner, so the model need not look more often.
constexpr uint64_t FRAME_US = 1000;
// Each bulk-in packet starts with STATUS_BYTES status bytes, so only this many bytes of received
// data fit in one packet.
constexpr std::size_t DATA_PER_PACKET = MAX_PACKET - STATUS_BYTES;

// Standard requests.
constexpr uint8_t STD_GET_STATUS = 0;
constexpr uint8_t STD_CLEAR_FEATURE = 1;
constexpr uint8_t STD_SET_FEATURE = 3;
constexpr uint8_t STD_SET_ADDRESS = 5;
constexpr uint8_t STD_GET_DESCRIPTOR = 6;
constexpr uint8_t STD_GET_CONFIGURATION = 8;
constexpr uint8_t STD_SET_CONFIGURATION = 9;
constexpr uint8_t STD_GET_INTERFACE = 10;
constexpr uint8_t STD_SET_INTERFACE = 11;

constexpr uint8_t DT_DEVICE = 1;
constexpr uint8_t DT_CONFIG = 2;
constexpr uint8_t DT_STRING = 3;

constexpr uint8_t TYPE_MASK = 0x60;
constexpr uint8_t TYPE_STANDARD = 0x00;
constexpr uint8_t TYPE_VENDOR = 0x40;
constexpr uint8_t DIR_IN = 0x80;

// FT232R EEPROM words the driver reads: the CBUS pin functions (word 0x0A: CBUS0..3,
// word 0x0B: CBUS4), factory defaults TXLED#, RXLED#, TXDEN, PWREN#, SLEEP#: none GPIO.
constexpr uint16_t EEPROM_CBUS_0_3 = 0x1023;
constexpr uint16_t EEPROM_CBUS_4 = 0x0005;

// Reads a little-endian 16-bit field of the setup packet, such as wValue from bytes 2 and 3.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void Put16(std::vector<uint8_t>* v, uint16_t x) {
    v->push_back(static_cast<uint8_t>(x & 0xFF));
    v->push_back(static_cast<uint8_t>(x >> 8));
}

// A result with stall set; Control counts it and the host sees the request refused.
ControlResult Stall() {
    ControlResult r;
    r.stall = true;
    return r;
}

// Cuts a reply to the host's wLength, so a host asking for only the first 8 bytes of the 18-byte
// device descriptor gets just those 8.
ControlResult Bytes(std::vector<uint8_t> data, uint16_t length) {
    ControlResult r;
    if (data.size() > length) {
        data.resize(length);
    }
    r.data = std::move(data);
    return r;
}

// Microseconds one character takes at these settings, rounded up.
uint64_t CharUs(const ChipSettings& s) {
    // One start bit, the data bits, one parity bit when parity is set, and the stop bits; 8N1
    // gives 10 bits.
    const uint64_t bits = 1u + s.dataBits + (s.parity != 0 ? 1u : 0u) + s.stopBits;
    const uint64_t baud = std::max<uint64_t>(s.baud, 1);
    // Rounded up, so 10 bits at 38400 baud give (10,000,000 + 38,399) / 38400 = 261 us, not 260.
    return (bits * US_PER_S + baud - 1) / baud;
}

} // namespace

uint32_t BaudFromDivisor(uint16_t value, uint16_t index) {
    // The fraction's code (two bits of wValue and one of wIndex) in eighths.
    static const uint32_t EIGHTHS[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    // The two special divisor values 0 and 1 stand for 3 and 2 Mbaud, the rates DivisorForBaud
    // encodes as these values.
    if (value == 0 && (index & 1) == 0) {
        return 3'000'000;
    }
    if (value == 1 && (index & 1) == 0) {
        return 2'000'000;
    }
    // The top two bits of wValue and bit 0 of wIndex form a three-bit code that EIGHTHS turns into
    // the fraction. For 0xC04E the code is 3, which EIGHTHS makes 1 eighth.
    const uint32_t code = static_cast<uint32_t>(value >> 14) | ((index & 1u) << 2);
    const uint32_t eighths = (value & 0x3FFFu) * 8u + EIGHTHS[code];
    // The rate is 3 MHz over the divisor, that is 24,000,000 over eighths, rounded to nearest;
    // 0xC04E gives 78 * 8 + 1 = 625 eighths and (24,000,000 + 312) / 625 = 38400.
    return eighths == 0 ? 0 : (24'000'000u + eighths / 2) / eighths;
}

void DivisorForBaud(uint32_t baud, uint16_t* value, uint16_t* index) {
    static const uint32_t CODE[8] = {0, 3, 2, 4, 1, 5, 6, 7};
    // 24,000,000 / baud in eighths, rounded to nearest: 38400 gives 48,038,400 / 76,800 = 625.
    const uint32_t eighths = (48'000'000u + baud) / (2u * baud);
    // The whole part goes in the low 14 bits and the fraction's code in the bits above; CODE is
    // the inverse of EIGHTHS, so 625 becomes 78 | 3 << 14 = 0xC04E.
    uint32_t divisor = (eighths >> 3) | (CODE[eighths & 7u] << 14);
    // 3 Mbaud (8 eighths gives divisor 1) and 2 Mbaud (12 eighths gives 0x4001) get the special
    // values that BaudFromDivisor maps back to those rates.
    if (divisor == 1) {
        divisor = 0;
    } else if (divisor == 0x4001) {
        divisor = 1;
    }
    *value = static_cast<uint16_t>(divisor & 0xFFFF);
    *index = static_cast<uint16_t>(divisor >> 16);
}

// The EEPROM words are set before PowerUp, and PowerUp leaves eeprom_ alone, so EEPROM writes
// outlast a power cycle while settings and buffers do not.
Chip::Chip(sim::Wire* wire, const sim::TimeSource* time, std::string serial)
    : wire_(wire), time_(time), serial_(std::move(serial)) {
    eeprom_[1] = VENDOR_ID;
    eeprom_[2] = PRODUCT_ID;
    eeprom_[3] = DEVICE_RELEASE;
    eeprom_[0x0A] = EEPROM_CBUS_0_3;
    eeprom_[0x0B] = EEPROM_CBUS_4;
    PowerUp();
}

void Chip::PowerUp() {
    // The reset below would clear breakOn, so a break still held on the wire must be released
    // first or the line would stay in break.
    if (settings_.breakOn) {
        wire_->HostBreak(false);
    }
    settings_ = ChipSettings{};
    rx_.clear();
    overrun_ = false;
    polling_ = false;
    timerStartUs_ = time_->nowUs();
    // Zero means the model of a line at mismatched settings is idle.
    lostLineFreeUs_ = 0;
    // What the line delivered while the chip was away reaches no one.
    uint8_t sink[256];
    // Draining the host side of the wire here keeps bytes sent before the power-up out of rx_.
    while (wire_->HostRead(sink, sizeof sink) > 0) {
    }
}

std::vector<uint8_t> Chip::DeviceDescriptor() {
    std::vector<uint8_t> d = {18, DT_DEVICE};
    Put16(&d, 0x0200); // USB 2.0
    // Class, subclass and protocol come from the interface; 8 is endpoint 0's maximum packet size.
    d.insert(d.end(), {0x00, 0x00, 0x00, 8});
    Put16(&d, VENDOR_ID);
    Put16(&d, PRODUCT_ID);
    Put16(&d, DEVICE_RELEASE);
    d.insert(d.end(), {1, 2, 3, 1}); // manufacturer, product, serial; one configuration
    return d;
}

std::vector<uint8_t> Chip::ConfigurationDescriptor() {
    std::vector<uint8_t> d = {9, DT_CONFIG};
    // The total length counts the configuration (9), the interface (9) and the two endpoint
    // descriptors (7 each), 32 bytes.
    Put16(&d, 9 + 9 + 7 + 7);
    // 0xA0 sets the always-required bit and remote wakeup with bus power; the power field counts 2
    // mA units, so 45 means 90 mA.
    d.insert(d.end(), {1, 1, 0, 0xA0, 45}); // one interface; bus powered, remote wakeup; 90 mA
    // The interface: vendor-specific, two endpoints, named by the product string.
    d.insert(d.end(), {9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2});
    // Attribute 0x02 makes both endpoints bulk; the trailing 0 is the polling interval, unused for
    // bulk.
    d.insert(d.end(), {7, 5, static_cast<uint8_t>(0x80 | EP_IN), 0x02});
    Put16(&d, MAX_PACKET);
    d.push_back(0);
    d.insert(d.end(), {7, 5, EP_OUT, 0x02});
    Put16(&d, MAX_PACKET);
    d.push_back(0);
    return d;
}

// Strings are UTF-16LE with each byte of the text widened to one 16-bit unit. An index above 3
// returns an empty vector, which Standard turns into a stall.
std::vector<uint8_t> Chip::StringDescriptor(uint8_t index) const {
    std::string text;
    switch (index) {
    case 0:
        return {4, DT_STRING, 0x09, 0x04}; // English (United States)
    case 1:
        text = MANUFACTURER;
        break;
    case 2:
        text = PRODUCT;
        break;
    case 3:
        text = serial_;
        break;
    default:
        return {};
    }
    // The length byte counts itself, the type byte and two bytes per character; "AB" gives 6.
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), DT_STRING};
    for (char c : text) {
        Put16(&d, static_cast<uint8_t>(c));
    }
    return d;
}

ControlResult Chip::Control(const uint8_t setup[8], const uint8_t* out, std::size_t outLen) {
    (void)out;
    (void)outLen;
    ++counters_.controlRequests;
    const uint8_t type = setup[0];
    const uint8_t request = setup[1];
    const uint16_t value = Le16(setup + 2);
    const uint16_t index = Le16(setup + 4);
    const uint16_t length = Le16(setup + 6);
    ControlResult r;
    // Standard requests go to Standard. A vendor request is served only when its direction bit is
    // IN exactly for the four requests that return data, so a reading request sent as OUT, or the
    // reverse, stalls like any other unknown request.
    if ((type & TYPE_MASK) == TYPE_STANDARD) {
        r = Standard(type, request, value, index, length);
    } else if ((type & TYPE_MASK) == TYPE_VENDOR &&
               ((type & DIR_IN) != 0) ==
                   (request == REQ_GET_MODEM_STATUS || request == REQ_GET_LATENCY_TIMER ||
                    request == REQ_READ_PINS || request == REQ_READ_EEPROM)) {
        r = Vendor(request, value, index, length);
    } else {
        r = Stall();
    }
    // Stalled vendor requests are counted apart from the total, which also takes standard and
    // class stalls.
    if (r.stall && (type & TYPE_MASK) == TYPE_VENDOR) {
        ++counters_.stalledVendorRequests;
    }
    counters_.stalledRequests += r.stall ? 1 : 0;
    return r;
}

ControlResult Chip::Standard(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                             uint16_t length) {
    (void)index;
    switch (request) {
    case STD_GET_DESCRIPTOR: {
        if ((type & DIR_IN) == 0) {
            return Stall();
        }
        // The high byte of wValue names the descriptor type and the low byte its index; a
        // configuration other than index 0 stays empty and stalls.
        const uint8_t kind = static_cast<uint8_t>(value >> 8);
        std::vector<uint8_t> d;
        if (kind == DT_DEVICE) {
            d = DeviceDescriptor();
        } else if (kind == DT_CONFIG && (value & 0xFF) == 0) {
            d = ConfigurationDescriptor();
        } else if (kind == DT_STRING) {
            d = StringDescriptor(static_cast<uint8_t>(value & 0xFF));
        }
        // A full-speed-only device has no device qualifier, no BOS, no other speed.
        return d.empty() ? Stall() : Bytes(d, length);
    }
    case STD_GET_STATUS:
        // Status is two zero bytes whatever the recipient or index.
        return Bytes({0, 0}, length);
    case STD_GET_CONFIGURATION:
        return Bytes({settings_.configuration}, length);
    // Only 0 (unconfigured) and 1 are valid configuration values; the value is kept for
    // GET_CONFIGURATION.
    case STD_SET_CONFIGURATION:
        if (value > 1) {
            return Stall();
        }
        settings_.configuration = static_cast<uint8_t>(value);
        return {};
    case STD_GET_INTERFACE:
        return Bytes({0}, length);
    case STD_SET_INTERFACE:
        return value == 0 ? ControlResult{} : Stall();
    case STD_CLEAR_FEATURE:
    case STD_SET_FEATURE:
    // These are acknowledged without changing anything in the model.
    case STD_SET_ADDRESS:
        return {};
    default:
        return Stall();
    }
}

ControlResult Chip::Vendor(uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    switch (request) {
    case REQ_RESET:
        // 0: reset the port (both buffers emptied), 1: purge receive, 2: purge transmit.
        // Bytes already handed to the line go on; the chip has nothing else queued.
        if (value == 0 || value == 1) {
            // Pulling first moves bytes already on the wire into rx_, so the clear below drops
            // them as well instead of leaving them to show up later. Value 2 changes nothing,
            // because the chip holds no transmit queue of its own.
            Pull();
            rx_.clear();
            overrun_ = false;
        }
        return value <= 2 ? ControlResult{} : Stall();
    case REQ_MODEM_CTRL:
        // The high byte is a mask: 0x0101 turns DTR on and leaves RTS as it was, while 0x0001
        // changes nothing.
        if ((value & 0x0100) != 0) {
            settings_.dtr = (value & 0x01) != 0;
        }
        if ((value & 0x0200) != 0) {
            settings_.rts = (value & 0x02) != 0;
        }
        return {};
    case REQ_SET_FLOW_CTRL:
        // The flow-control mode comes from the high byte of wIndex.
        settings_.flow = static_cast<uint8_t>(index >> 8);
        return {};
    case REQ_SET_BAUD_RATE: {
        // Divisors decode through BaudFromDivisor; a result of 0 is refused rather than stored,
        // since CharUs would then run at a rate of 1.
        const uint32_t baud = BaudFromDivisor(value, index);
        if (baud == 0) {
            return Stall();
        }
        settings_.baud = baud;
        return {};
    }
    case REQ_SET_DATA: {
        const uint8_t bits = static_cast<uint8_t>(value & 0xFF);
        // wValue holds the data bits in the low byte, parity in bits 8 to 10 (0 to 4 valid) and
        // the stop code in bits 11 to 12 (0 to 2 valid); 0x0008 is 8N1.
        const uint8_t parity = static_cast<uint8_t>((value >> 8) & 0x7);
        const uint8_t stop = static_cast<uint8_t>((value >> 11) & 0x3);
        if (parity > 4 || stop > 2) {
            return Stall();
        }
        // The chip runs 7 or 8 data bits; other counts fall back to 8.
        settings_.dataBits = bits == 7 ? 7 : 8;
        settings_.parity = parity;
        // Stop code 1 (one and a half bits) and code 2 are both kept as 2 stop bits.
        settings_.stopBits = stop == 0 ? 1 : 2;
        // The wire hears only changes of the break bit, and only turning it on is counted, so
        // repeating the same SET_DATA sends nothing twice.
        const bool breakOn = (value & DATA_BREAK) != 0;
        if (breakOn != settings_.breakOn) {
            settings_.breakOn = breakOn;
            counters_.breaks += breakOn ? 1 : 0;
            wire_->HostBreak(breakOn);
        }
        return {};
    }
    case REQ_GET_MODEM_STATUS:
        // The modem status byte is fixed; the line status reflects the transmit state and any
        // overrun, which is cleared only by TakeIn.
        return Bytes({MSR_BASE, LineStatus()}, length);
    case REQ_SET_EVENT_CHAR:
        settings_.eventChar = static_cast<uint8_t>(value & 0xFF);
        settings_.eventCharOn = (value & 0x0100) != 0;
        return {};
    case REQ_SET_ERROR_CHAR:
        settings_.errorChar = static_cast<uint8_t>(value & 0xFF);
        settings_.errorCharOn = (value & 0x0100) != 0;
        return {};
    case REQ_SET_LATENCY_TIMER:
        // The timer runs from 1 to 255 ms; 0 is taken as 1.
        settings_.latencyMs = static_cast<uint8_t>(std::max<uint16_t>(value & 0xFF, 1));
        return {};
    case REQ_GET_LATENCY_TIMER:
        return Bytes({settings_.latencyMs}, length);
    case REQ_SET_BITMODE:
        return {};
    case REQ_READ_PINS:
        return Bytes({0xFF}, length);
    case REQ_READ_EEPROM: {
        // Words at index 64 and above read as 0xFFFF, and writes to them are ignored.
        const uint16_t word = index < 64 ? eeprom_[index] : 0xFFFF;
        return Bytes({static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)}, length);
    }
    case REQ_WRITE_EEPROM:
        if (index < 64) {
            eeprom_[index] = value;
        }
        return {};
    case REQ_ERASE_EEPROM:
        // Erasing sets every word to 0xFFFF, including the IDs and CBUS words written by the
        // constructor.
        std::fill(std::begin(eeprom_), std::end(eeprom_), 0xFFFF);
        return {};
    default:
        return Stall();
    }
}

// Bytes pass through the wire only when all four settings equal the device's own line; any
// difference makes the model treat the traffic as lost.
bool Chip::LineMatches() const {
    return settings_.baud == sim::LINE_BAUD && settings_.dataBits == 8 && settings_.parity == 0 &&
           settings_.stopBits == 1;
}

void Chip::Pull() {
    uint8_t buf[256];
    for (;;) {
        const std::size_t n = wire_->HostRead(buf, sizeof buf);
        if (n == 0) {
            return;
        }
        // The bytes are still read off the wire so that they are gone, but at mismatched settings
        // none reach rx_.
        if (!LineMatches()) {
            continue; // the device's 38400 8N1 at other settings: framing garbage, dropped
        }
        for (std::size_t i = 0; i < n; ++i) {
            // While the host polls, the buffer grows without bound; otherwise it stops at
            // RX_BUFFER, later bytes are dropped and the overrun flag is set for LineStatus.
            if (polling_ || rx_.size() < RX_BUFFER) {
                rx_.push_back(buf[i]);
            } else {
                overrun_ = true;
                ++counters_.overruns;
            }
        }
    }
}

// Bytes already on the wire are judged by the rule in force before the change, not by the new one.
void Chip::SetHostPolling(bool polling) {
    Pull(); // what came before the change, at the rule that held then
    polling_ = polling;
}

bool Chip::TxEmpty() {
    if (LineMatches()) {
        return wire_->HostTxQueued() == 0;
    }
    // At mismatched settings the transmitter counts as empty once the modelled line time of the
    // lost bytes has run out.
    return lostLineFreeUs_ <= time_->nowUs();
}

// THRE and TEMT are reported together, both set when TxEmpty holds and both clear otherwise.
uint8_t Chip::LineStatus() {
    uint8_t lsr = TxEmpty() ? (LSR_THRE | LSR_TEMT) : 0;
    if (overrun_) {
        lsr |= LSR_OVERRUN;
    }
    return lsr;
}

// Returns how many bytes were accepted, possibly 0, and the caller keeps the rest. Only whole
// packets of MAX_PACKET bytes, or a final shorter one, are taken, and only while they fit in the
// room left in TX_BUFFER.
std::size_t Chip::TakeOut(const uint8_t* bytes, std::size_t n) {
    const uint64_t now = time_->nowUs();
    std::size_t queued = 0;
    const uint64_t charUs = CharUs(settings_);
    if (LineMatches()) {
        queued = wire_->HostTxQueued();
    } else if (lostLineFreeUs_ > now) {
        // Queued characters at mismatched settings are the remaining line time over the character
        // time, rounded up: 700 us left at 9600 8N1 (1042 us a character) counts as 1.
        queued = static_cast<std::size_t>((lostLineFreeUs_ - now + charUs - 1) / charUs);
    }
    const std::size_t room = queued < TX_BUFFER ? TX_BUFFER - queued : 0;
    std::size_t take = 0;
    while (take < n) {
        const std::size_t packet = std::min(MAX_PACKET, n - take);
        if (take + packet > room) {
            break;
        }
        take += packet;
    }
    // With no room for even the first packet, nothing is taken, written or counted.
    if (take == 0) {
        return 0;
    }
    counters_.bytesOut += take;
    if (LineMatches()) {
        wire_->HostWrite(bytes, take);
    } else {
        // Lost bytes are not written; instead the modelled line stays busy for take character
        // times after the later of now and its previous end, so TxEmpty and the queue estimate see
        // them leave at the real rate.
        lostLineFreeUs_ = std::max(lostLineFreeUs_, now) + take * charUs;
        counters_.lostBytes += take;
    }
    return take;
}

// Gives the earliest time at which a packet of up to MAX_PACKET bytes from n could fit, using the
// same queue count as TakeOut; now when it fits already.
uint64_t Chip::OutRoomUs(std::size_t n) {
    const uint64_t now = time_->nowUs();
    const std::size_t packet = std::min(n, MAX_PACKET);
    std::size_t queued = 0;
    if (LineMatches()) {
        queued = wire_->HostTxQueued();
    } else if (lostLineFreeUs_ > now) {
        queued = static_cast<std::size_t>((lostLineFreeUs_ - now + CharUs(settings_) - 1) /
                                          CharUs(settings_));
    }
    if (queued + packet <= TX_BUFFER) {
        return now;
    }
    // At least this many characters must leave first; the line may be busy with the
    // device's bytes as well, so this is a lower bound that the caller checks again.
    const uint64_t mustLeave = queued + packet - TX_BUFFER;
    const uint64_t charUs = LineMatches() ? sim::BurstByteEndUs(0) : CharUs(settings_);
    // The wait is never shorter than a quarter frame (250 us), so a caller that checks again does
    // not spin on tiny intervals.
    return now + std::max<uint64_t>(mustLeave * charUs, FRAME_US / 4);
}

// A bulk-in packet is due when a full packet of data is waiting, when the enabled event character
// is in the buffer, or when the latency timer has run out since the last TakeIn.
bool Chip::InDue() {
    Pull();
    if (rx_.size() >= DATA_PER_PACKET) {
        return true;
    }
    if (settings_.eventCharOn &&
        std::find(rx_.begin(), rx_.end(), settings_.eventChar) != rx_.end()) {
        return true;
    }
    return time_->nowUs() >= timerStartUs_ + uint64_t{settings_.latencyMs} * 1000u;
}

std::vector<uint8_t> Chip::TakeIn(std::size_t maxLen) {
    Pull();
    std::vector<uint8_t> out;
    const uint8_t msr = MSR_BASE;
    // Each packet spends STATUS_BYTES on status, so a maxLen below that gives an empty result,
    // though the timer still restarts.
    while (out.size() + STATUS_BYTES <= maxLen) {
        const uint8_t lsr = LineStatus();
        // An overrun is reported in the first packet that carries the status and cleared at once,
        // so later packets show it only after a new overrun.
        overrun_ = false;
        out.push_back(msr);
        out.push_back(lsr);
        // Data per packet is limited by the packet size, the bytes waiting and what is left of
        // maxLen.
        const std::size_t n = std::min({DATA_PER_PACKET, rx_.size(), maxLen - out.size()});
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(rx_.front());
            rx_.pop_front();
        }
        ++counters_.inPackets;
        counters_.bytesIn += n;
        // A short packet ends the transfer; so does an empty receive buffer.
        if (n < DATA_PER_PACKET || rx_.empty()) {
            break;
        }
    }
    // Every transfer, even one with status only, restarts the latency timer that InDue and
    // NextInUs measure from.
    timerStartUs_ = time_->nowUs();
    return out;
}

// Gives the next time worth asking InDue. It is never later than the latency timer; when a byte
// will arrive it is the arrival or, without an event character, the arrival of the byte that
// completes a packet, but never sooner than one frame from now.
uint64_t Chip::NextInUs() {
    const uint64_t now = time_->nowUs();
    const uint64_t timer = timerStartUs_ + uint64_t{settings_.latencyMs} * 1000u;
    const uint64_t arrival = wire_->NextHostArrivalUs();
    if (arrival == sim::NEVER_US) {
        return timer;
    }
    uint64_t look = arrival;
    if (!settings_.eventCharOn) {
        // Nothing but a full packet can come before the timer: wait for its last byte.
        const std::size_t missing = DATA_PER_PACKET > rx_.size() ? DATA_PER_PACKET - rx_.size() : 1;
        // missing - 1 more byte times follow the first arrival; with rx_ already holding a full
        // packet, missing is 1 and the arrival itself is used.
        look = arrival + (missing - 1) * sim::BurstByteEndUs(0);
    }
    // A timer that has already run out is returned as it stands, even when it lies in the past.
    return std::min(timer, std::max(look, now + FRAME_US));
}

} // namespace ft232r
