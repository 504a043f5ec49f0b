// Our own declarations of the FTDI D2XX calls the program makes, written from what the
// program needs of them. The link layer calls functions with the D2XX names; each one
// forwards to the installed adapter driver: FTD2XX.dll on Windows, the kernel's
// ftdi_sio tty on Linux, or the simulated FT232R in tests.
#pragma once

#include <cstdint>

// D2XX entry points use the stdcall convention on 32-bit Windows.
#if defined(_WIN32) && !defined(_WIN64)
#define FT_API __stdcall
#else
#define FT_API
#endif

typedef uint32_t FT_STATUS;
typedef void* FT_HANDLE;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INVALID_PARAMETER = 6,
    FT_OTHER_ERROR = 18,
};

// FT_OpenEx: the first argument is the USB description string.
constexpr uint32_t FT_OPEN_BY_DESCRIPTION = 2;

// FT_SetDataCharacteristics and FT_SetFlowControl values the program uses.
constexpr uint8_t FT_BITS_8 = 8;
constexpr uint8_t FT_STOP_BITS_1 = 0;
constexpr uint8_t FT_PARITY_NONE = 0;
constexpr uint16_t FT_FLOW_NONE = 0x0000;

// Size of each text area FT_GetDeviceInfo fills (serial number, description).
constexpr uint32_t FT_INFO_TEXT_BYTES = 260;

// The FT232R's transmit buffer: FT_Write returns once no more than this many bytes of the
// write are still waiting to go out on the line.
constexpr uint32_t FT_TX_BUFFER_BYTES = 256;

// The calls the link layer makes, with the D2XX names. Each forwards to the installed
// driver's entry of the same name; the contract of each is written on that entry below.
FT_STATUS FT_Close(FT_HANDLE handle);
FT_STATUS FT_CreateDeviceInfoList(uint32_t* deviceCount);
FT_STATUS FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle);
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flowControl, uint8_t xon, uint8_t xoff);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits,
                                    uint8_t parity);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baudRate);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t latencyMs);
FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t eventChar, uint8_t eventCharEnabled,
                      uint8_t errorChar, uint8_t errorCharEnabled);
FT_STATUS FT_SetBreakOn(FT_HANDLE handle);
FT_STATUS FT_SetBreakOff(FT_HANDLE handle);
FT_STATUS FT_GetStatus(FT_HANDLE handle, uint32_t* rxQueued, uint32_t* txQueued, uint32_t* events);
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* bytesRead);
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, uint32_t length, uint32_t* bytesWritten);
FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, uint32_t* deviceType, uint32_t* deviceId,
                           char* serialNumber, char* description, void* reserved);

// One adapter driver: a pointer per call, with the D2XX argument shapes, so the Windows
// driver can store the entry points of FTD2XX.dll in it as they are. Fill a table with
// designated initialisers (`.Close = MyClose, ...`, in this order), so that two entries of
// the same type cannot change places unseen. The arguments are those of the FT_* function
// of the same name above.
//
// What every entry owes the link layer:
// - It returns FT_OK (0) on success and any other FT_STATUS on failure. The link layer
//   tells only zero from non-zero; which failure it was is the driver's to choose.
// - All calls come from the update worker, one at a time. Those that take a handle get the
//   one FT_OpenEx gave; after an unplug or a failed open it may be stale or null, and the
//   call must then fail, not crash.
// - Out arguments may be written on failure too; the link layer reads them only after
//   FT_OK, except where an entry says otherwise.
// - An entry returns promptly unless its comment says it may wait. The frame exchange and
//   presence detection keep their deadlines with the clock seam between calls, so a read
//   or status call that waited would stretch every time-out.
// An entry left out (null) behaves as the null driver's: it fails.
struct AdapterDriver {
    // Closes the handle; the link layer forgets it whatever the status. Only while a handle
    // is open, and before every new open. Returns: status, not examined.
    FT_STATUS(FT_API* Close)(FT_HANDLE) = nullptr;
    // Builds the driver's list of attached adapters; *deviceCount gets their number, which
    // the program does not use. A failure means the driver cannot enumerate at all
    // (reported as "Error USB adapter invalid"). Returns: status.
    FT_STATUS(FT_API* CreateDeviceInfoList)(uint32_t*) = nullptr;
    // Opens the adapter whose USB description is the text at `arg` ("FT232R USB UART",
    // flags FT_OPEN_BY_DESCRIPTION); the text is not written. One handle at a time: a second
    // open of the same adapter fails. Returns: status, and in *handle the handle (non-null
    // on success; an FT_OK with a null handle counts as a failed open).
    FT_STATUS(FT_API* OpenEx)(void*, uint32_t, FT_HANDLE*) = nullptr;
    // The three line settings of every open: no flow control (FT_FLOW_NONE, xon and xoff
    // unused), 8 data bits, one stop bit, no parity, 38400 baud. Each takes effect before it
    // returns. Returns: status (a failure is logged; the open goes on).
    FT_STATUS(FT_API* SetFlowControl)(FT_HANDLE, uint16_t, uint8_t, uint8_t) = nullptr;
    FT_STATUS(FT_API* SetDataCharacteristics)(FT_HANDLE, uint8_t, uint8_t, uint8_t) = nullptr;
    FT_STATUS(FT_API* SetBaudRate)(FT_HANDLE, uint32_t) = nullptr;
    // Hands received bytes to the host after at most latencyMs (4) of quiet on the line.
    // Returns: status (a failure is logged, nothing else).
    FT_STATUS(FT_API* SetLatencyTimer)(FT_HANDLE, uint8_t) = nullptr;
    // Event character 0x0D on (a packet ending in it is handed over at once), error
    // character off. A driver without the feature may count the step as met when the
    // latency timer already hands bytes over as soon. Returns: status (logged, nothing else).
    FT_STATUS(FT_API* SetChars)(FT_HANDLE, uint8_t, uint8_t, uint8_t, uint8_t) = nullptr;
    // Starts and ends a break on the line; the program holds it 20 ms between the two by the
    // clock seam. Each returns at once. Returns: status, not examined.
    FT_STATUS(FT_API* SetBreakOn)(FT_HANDLE) = nullptr;
    FT_STATUS(FT_API* SetBreakOff)(FT_HANDLE) = nullptr;
    // How many received bytes are queued (*rxQueued), how many written bytes have not left
    // yet (*txQueued) and the event flags. Never waits. Only *rxQueued is used, and only to
    // tell an empty queue from a non-empty one: a failed status call counts as an empty
    // queue (the link layer reads none, and a lost adapter shows in the probe and in writes).
    FT_STATUS(FT_API* GetStatus)(FT_HANDLE, uint32_t*, uint32_t*, uint32_t*) = nullptr;
    // Moves up to `count` queued bytes into `buffer`; *bytesRead gets how many. Never
    // waits: the link layer asks for no more than GetStatus has just reported queued, and a
    // driver given more takes what is there. No read or write time-outs are set, and queues
    // are emptied by reading, never purged. Returns: status; a failure or 0 bytes means
    // nothing was read.
    FT_STATUS(FT_API* Read)(FT_HANDLE, void*, uint32_t, uint32_t*) = nullptr;
    // Queues `length` bytes for the line and returns once no more than FT_TX_BUFFER_BYTES
    // of them are still waiting to go out: a write of 256 bytes or fewer returns at once, a
    // longer one waits for the line time of all but its last 256 bytes. The echo deadline
    // of every exchange starts when it returns. Returns: status (a failure raises
    // adapterLost in the frame exchange); *bytesWritten is not examined.
    FT_STATUS(FT_API* Write)(FT_HANDLE, const void*, uint32_t, uint32_t*) = nullptr;
    // The presence probe: fails once the adapter behind the handle is gone (unplugged,
    // hung up), succeeds while it is there. On success fills the type, the id and the two
    // FT_INFO_TEXT_BYTES text areas when they are not null; `reserved` is null. Returns at
    // once. Returns: status only is used.
    FT_STATUS(FT_API* GetDeviceInfo)
    (FT_HANDLE, uint32_t*, uint32_t*, char*, char*, void*) = nullptr;
};

// Installs a driver; nullptr restores the null driver, in which every call fails with
// FT_DEVICE_NOT_FOUND. A table with a missing entry behaves as the null driver for that
// call. Install before the worker thread starts.
void InstallAdapterDriver(const AdapterDriver* driver);

// The driver now installed (the null driver when none is).
const AdapterDriver* InstalledAdapterDriver();

// The null driver itself, for drivers that fall back on it.
const AdapterDriver* NullAdapterDriver();

// Whether every entry of the table is filled (a driver made from a library's entry points
// is usable only when it is).
bool AdapterDriverComplete(const AdapterDriver& driver);
