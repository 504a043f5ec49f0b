// Every integer result of the core in one list: what each value means, which operation
// gives it and what becomes of it. The update cycle passes the first non-zero result of its
// steps up unchanged, so a value here is a diagnosis that reaches the worker (and, through
// the host's cycleEnded, the front end) exactly as its producer gave it.
//
// The link layer includes this list too: it is constants only, shared by every layer.
#pragma once

// ---------------------------------------------------------------------------------------
// UpdateResult: the results of the update cycle's steps, as they reach the worker.
//
// | Value | Given by                                    | Worker's reaction              |
// |-------|---------------------------------------------|--------------------------------|
// |   0   | every step: success                         | "Update done o.k.", unplug wait, question
// | |   1   | SearchDevice: no device found;              | a new cycle at once, silently  | | |
// SendFinalPacket: the last attempt's echo    |                                | |       | was not
// seen                                |                                | |   2   | SendFinalPacket:
// echo seen, no "R6"         | error line, 2 s, unplug wait   | |   7   | GetDeviceInfo: no
// identity in 5 attempts    | error line, 2 s, unplug wait   | |  13   | RequestBridgeMode: refused
// | never reaches it: selects the passes | |  121  | flash_prog: no image for the device         |
// error line (after the box in the main pass) | |  122  | flash_prog: the device is up to date |
// error line, 2 s, unplug wait   | |  201  | flash_prog: a record refused five times     | error
// line, 2 s, unplug wait   | |  202  | UpdateCycle: the device answering before    | error line, 2
// s, unplug wait   | |       | the final packet is not the one programmed  | | |  250  |
// UpdateCycle: the host asked the worker to   | the worker returns (harnesses  | |       | stop
// while it waited for an adapter         | only; never in the programs)   |
// ---------------------------------------------------------------------------------------
constexpr int RESULT_OK = 0;
constexpr int RESULT_NO_DEVICE = 1;
constexpr int RESULT_FINAL_NOT_ACKNOWLEDGED = 2;
constexpr int RESULT_NO_IDENTITY = 7;
constexpr int RESULT_BRIDGE_REFUSED = 13;
constexpr int RESULT_NO_IMAGE = 121;
constexpr int RESULT_UP_TO_DATE = 122;
constexpr int RESULT_RECORD_FAILED = 201;
constexpr int RESULT_DEVICE_CHANGED = 202;
constexpr int RESULT_STOPPED = 250;

// ---------------------------------------------------------------------------------------
// OpenAdapter (link/adapter): never leave AcquireAdapter.
// ---------------------------------------------------------------------------------------
constexpr int OPEN_LIST_FAILED = 101; // the driver could not build its device list
constexpr int OPEN_FAILED = 102;      // no adapter could be opened

// A step of ConfigureAdapterTimings failed (logged; no caller acts on it).
constexpr int TIMING_STEP_FAILED = 2;

// ---------------------------------------------------------------------------------------
// ExchangeStatus: the result of Transact (link/frame). Callers turn it into their own
// results: GetDeviceInfo and flash_prog retry on anything but EXCHANGE_OK, and
// SendFinalPacket maps its last attempt's status onto RESULT_NO_DEVICE or
// RESULT_FINAL_NOT_ACKNOWLEDGED.
// ---------------------------------------------------------------------------------------
enum ExchangeStatus : int {
    EXCHANGE_OK = 0,      // a data reply was accepted: rxBuffer holds it, unscrambled
    EXCHANGE_NO_ECHO = 1, // the echo was not confirmed within 100 ms
    EXCHANGE_NO_REPLY = 2 // no acceptable data reply before the deadline
};

// CheckFrame (link/frame): only 0 against non-zero is used.
constexpr int FRAME_OK = 0;
constexpr int FRAME_TOO_SHORT = 1;    // fewer than 5 bytes
constexpr int FRAME_BAD_START = 2;    // byte 0 is not 0xAD
constexpr int FRAME_BAD_LENGTH = 3;   // the length byte disagrees with the byte count
constexpr int FRAME_BAD_CHECKSUM = 4; // the CRC does not check

// PingDevice and DetectDevice (link/presence).
constexpr int ALIVE_SEEN = 0;     // an alive reply was seen / the device was detected
constexpr int ALIVE_NOT_SEEN = 1; // none was / the run ended without detection

// FindImage (engine/identify): a slot index 0 to 20, or one of these.
constexpr int FIND_NONE = -1;       // no slot fits
constexpr int FIND_UP_TO_DATE = -2; // the first fitting slot brings the device's own level

// The numbers the protocol's design fixes; a change here would change what users and
// scripts see.
static_assert(RESULT_OK == 0 && RESULT_NO_DEVICE == 1 && RESULT_FINAL_NOT_ACKNOWLEDGED == 2);
static_assert(RESULT_NO_IDENTITY == 7 && RESULT_BRIDGE_REFUSED == 13);
static_assert(RESULT_NO_IMAGE == 121 && RESULT_UP_TO_DATE == 122 && RESULT_RECORD_FAILED == 201);
static_assert(OPEN_LIST_FAILED == 101 && OPEN_FAILED == 102 && TIMING_STEP_FAILED == 2);
static_assert(EXCHANGE_OK == 0 && EXCHANGE_NO_ECHO == 1 && EXCHANGE_NO_REPLY == 2);
static_assert(FRAME_OK == 0 && FRAME_TOO_SHORT == 1 && FRAME_BAD_START == 2 &&
              FRAME_BAD_LENGTH == 3 && FRAME_BAD_CHECKSUM == 4);
static_assert(ALIVE_SEEN == 0 && ALIVE_NOT_SEEN == 1);
// SearchDevice passes its last DetectDevice run's result on unchanged as the cycle's.
static_assert(ALIVE_NOT_SEEN == RESULT_NO_DEVICE);
static_assert(FIND_NONE == -1 && FIND_UP_TO_DATE == -2);
