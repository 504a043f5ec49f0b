// The Linux adapter driver: the D2XX calls the program makes, carried out on a serial tty.
// It finds the FT232R the way D2XX does, by its USB product string, read from sysfs for
// the kernel's ttyUSB devices (tty_sysfs_linux.h), or uses a tty the user names (any
// USB-serial adapter, or a pseudo-terminal in tests and with the virtual device). It takes
// the port for itself, so a second program cannot talk on the same line, and says through
// its own calls below why a port could not be opened; the words for the user, and the
// fixes, are the front end's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/drivers/tty_sysfs_linux.h"
#include "link/ftd2xx.h"

// The D2XX type code of an FT232R, reported by FT_GetDeviceInfo.
constexpr uint32_t TTY_DEVICE_TYPE_232R = 5;

// Bytes the FT232R keeps in its transmit buffer: FT_Write returns once no more than this is
// still waiting to go out on the line, and a write of more than this once the line could
// have carried all of it.
constexpr uint32_t TTY_TX_BUFFER_BYTES = FT_TX_BUFFER_BYTES;

// The driver's table, for InstallAdapterDriver.
const AdapterDriver* TtyAdapterDriver();

// Uses the tty at `path` for every open instead of looking for the adapter by its product
// string; nullptr or "" goes back to looking. Call while no handle is open.
void SetTtyPort(const char* path);

// Why the last FT_OpenEx failed.
enum TtyOpenProblem : int {
    TTY_OPEN_OK = 0,    // it did not: the port is open
    TTY_NO_ADAPTER,     // no ttyUSB has the adapter's product string
    TTY_NO_SUCH_PORT,   // the named port does not exist (yet, or any more)
    TTY_PORT_BUSY,      // another program holds the port (its lock or exclusive mode)
    TTY_NO_PERMISSION,  // the port may not be opened by this user
    TTY_NOT_A_TERMINAL, // the path is no serial port (not a character device or no tty)
    TTY_OPEN_FAILED,    // any other failure; `error` says which
};

struct TtyOpenStatus {
    TtyOpenProblem problem;
    int error;                 // the errno behind it, 0 when none
    char node[TTY_PATH_BYTES]; // the device node tried or opened; "" when none was found
    // The port named with SetTtyPort was there at some time before this open in this run
    // (installed as a usable port, or reached by an open): one that is missing now has gone,
    // rather than not come yet.
    bool seenBefore;
};

// What the last FT_OpenEx did (TTY_OPEN_OK and the node after a success).
TtyOpenStatus TtyLastOpen();

// The port the driver uses: the node open now or tried last; the port given to SetTtyPort
// when no open has named a node yet; "" while it looks for the adapter and has found none.
// Only reads.
const char* TtyPortPath();

// Things the driver tells the user once per process, for the front end to word: the port
// may not be opened (TTY_NOTICE_PORT_PERMISSION, with the node), or an adapter attribute
// in sysfs may not be written (TTY_NOTICE_SYSFS_PERMISSION, with the attribute's path).
enum TtyNoticeKind : int { TTY_NOTICE_PORT_PERMISSION, TTY_NOTICE_SYSFS_PERMISSION };
struct TtyNotice {
    TtyNoticeKind kind;
    const char* path;
    int error; // the errno
};

// Receives the driver's notices; each kind is given at most once per process. nullptr
// restores the default, which writes the path and the error to stderr.
void SetTtyNoticeSink(void (*sink)(const TtyNotice& notice));

// Forgets which notices were already given (for tests).
void ResetTtyNotices();

// Checks a path given for --port without opening it for good.
enum TtyPortCheck : int {
    TTY_PORT_USABLE,    // a terminal device (or one that cannot be opened now: busy, no rights)
    TTY_PORT_MISSING,   // nothing there yet: waited for like an unplugged adapter
    TTY_PORT_NOT_CHAR,  // a folder, a regular file or another kind of file
    TTY_PORT_NOT_A_TTY, // a character device that is no terminal (/dev/null)
};
TtyPortCheck CheckTtyPort(const char* path);

// The entry the terminal program calls to use this driver: checks the tty at portOrNull
// (when given) once, and installs the table with it unless it can never be a serial port
// (TTY_PORT_NOT_CHAR, TTY_PORT_NOT_A_TTY). Returns the check; TTY_PORT_USABLE when no port
// is named and the adapter is looked for by its product string.
TtyPortCheck InstallTtyDriver(const char* portOrNull);
