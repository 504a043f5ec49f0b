// Every integer result of the core in one list: what each value means, which operation
// gives it and what becomes of it. The update cycle passes the first non-zero result of its
// steps up unchanged, so a value here is a diagnosis that reaches the worker (and, through
// the host's cycleEnded, the front end) exactly as its producer gave it.
//
// The link layer includes this list too: it is constants only, shared by every layer.
#pragma once

// ---------------------------------------------------------------------------------------
// UpdateResult: the results of the update cycle's steps, as they reach the worker. Each
// value: who gives it, then what the worker does when it reaches it.
// ---------------------------------------------------------------------------------------

// Every step: success. The worker logs "Update done o.k.", waits for the unplug and asks
// whether to update another device.
constexpr int RESULT_OK = 0;
// SearchDevice: no device answered; also SendFinalPacket when its last attempt saw no
// echo. The worker starts a new cycle at once, silently.
constexpr int RESULT_NO_DEVICE = 1;
// SendFinalPacket: the echo came but no "R6" reply. The worker shows the error line,
// pauses 2 s, waits for the unplug and starts a new cycle; so do all results below that
// reach it.
constexpr int RESULT_FINAL_NOT_ACKNOWLEDGED = 2;
// GetDeviceInfo: no identity reply in five attempts ("Error_GetDeviceInfo !!!").
constexpr int RESULT_NO_IDENTITY = 7;
// RequestBridgeMode: bridge mode refused. Never reaches the worker: it only decides that
// the cycle runs the main pass alone.
constexpr int RESULT_BRIDGE_REFUSED = 13;
// flash_prog: no catalogue image fits the device ("Error: No update data found"); in the
// main pass the worker's error line follows the "Unsupported device" box.
constexpr int RESULT_NO_IMAGE = 121;
// flash_prog: the device already runs the image's level ("Device is up to date").
constexpr int RESULT_UP_TO_DATE = 122;
// flash_prog: a record was not acknowledged after five attempts ("Error_flash_prog_1 !!!").
constexpr int RESULT_RECORD_FAILED = 201;
// UpdateCycle: the device identified before the final packet is not the one that was
// programmed ("Error: Device changed during update"); no final packet was sent.
constexpr int RESULT_DEVICE_CHANGED = 202;
// UpdateCycle: the host's keepRunning stopped the wait for an adapter. The worker returns.
// Only harnesses stop the worker; the shipped programs never see this value.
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

// ---------------------------------------------------------------------------------------
// Reports: what the engine tells the host beyond a cycle's result (platform/host.h,
// attemptEnded and stepReached), for front ends that show or record more than the log.
// ---------------------------------------------------------------------------------------

// AttemptReport::what: the exchange an attempt belongs to.
enum AttemptKind : int {
    ATTEMPT_IDENTITY = 1, // GetDeviceInfo: the identity request
    ATTEMPT_BRIDGE = 2,   // RequestBridgeMode: the bridge request (no reply: not granted)
    ATTEMPT_RECORD = 3,   // flash_prog: one image record
    ATTEMPT_FINAL = 4,    // SendFinalPacket: the kept final packet
};

// StepReport::step: where the engine's work has got to.
enum EngineStep : int {
    STEP_SEARCH = 1,      // SearchAndIdentify: the search for the device begins
    STEP_IDENTIFY = 2,    // GetDeviceInfo begins
    STEP_PASS = 3,        // a pass begins; value PASS_BRIDGE or PASS_MAIN
    STEP_IMAGE = 4,       // FindImage has chosen; value the slot, FIND_UP_TO_DATE or FIND_NONE
    STEP_PROGRAMMING = 5, // flash_prog: the image's records begin to go out
    STEP_PROGRESS = 6,    // flash_prog: value the percentage shown, index the stream index
                          // of the record last done (acknowledged, or kept as the final
                          // packet; 0 before the first)
    STEP_FINAL = 7,       // SendFinalPacket: the kept final packet begins to go out
    STEP_UNPLUG_WAIT = 8, // the worker waits for the device to be unplugged
    STEP_UNPLUGGED = 9,   // that wait ended: unplugged, or the host's keepRunning stopped it
};

// StepReport::value of STEP_PASS. A cycle begins with the main device; the bridge pass runs
// for the device behind it when bridge mode is granted, then the main pass.
enum PassKind : int {
    PASS_MAIN = 1,
    PASS_BRIDGE = 2,
};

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
// Reports reach front ends and harnesses as numbers too: the same pinning.
static_assert(ATTEMPT_IDENTITY == 1 && ATTEMPT_BRIDGE == 2 && ATTEMPT_RECORD == 3 &&
              ATTEMPT_FINAL == 4);
static_assert(STEP_SEARCH == 1 && STEP_IDENTIFY == 2 && STEP_PASS == 3 && STEP_IMAGE == 4 &&
              STEP_PROGRAMMING == 5 && STEP_PROGRESS == 6 && STEP_FINAL == 7 &&
              STEP_UNPLUG_WAIT == 8 && STEP_UNPLUGGED == 9);
static_assert(PASS_MAIN == 1 && PASS_BRIDGE == 2);
