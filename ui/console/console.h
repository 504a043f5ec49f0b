// The terminal front end of the updater: the same worker and status log as the window
// program, with the ten lines redrawn in place on a terminal, or written as a transcript
// when the output is not a terminal, and the message boxes turned into prompts. Beyond the
// window program it runs one device and exits with its outcome's code (--once), identifies
// without programming (--identify), appends a record per device (--record) and says what
// stands in the way (notes under the log, in the transcript and on stderr).
#pragma once

#include <cstdint>
#include <string>

#include "ui/console/options.h"
#include "ui/console/outcome.h"
#include "ui/console/port_diagnostics.h"
#include "ui/status_log.h"

// A text with its control characters written out: CR as \r, LF as \n, other bytes below
// 0x20 and 0x7F as \xHH, so one text is one line. Other bytes stay as they are.
std::string EscapeText(const char* text);

// One transcript line (with its newline): "<ms> append|live|clear <text>".
std::string TranscriptLogLine(uint64_t ms, LogOp op, const char* text);
// "<ms> note <text>" and "<ms> result <code> <outcome>".
std::string TranscriptNoteLine(uint64_t ms, const std::string& text);
std::string TranscriptResultLine(uint64_t ms, int code, Outcome outcome);

// Reads an answer to a yes/no question: ANSWER_YES for y or yes, ANSWER_NO for n or no
// (in any case, blanks around ignored), ANSWER_NONE for anything else.
int ParseYesNo(const std::string& line);

// Runs the program; returns the process's exit code.
int RunConsole(int argc, const char* const* argv);

// What the platform provides (console_posix.cpp).
namespace terminal {
bool OutputIsTerminal();
bool ErrorIsTerminal();
int Columns(); // of the terminal; 80 when unknown
// Hides the cursor and the echo of typed keys while the screen is drawn; Restore puts
// back what was there, and is also what a signal does before the program ends.
void Prepare();
void Restore();
// SIGINT, SIGTERM, SIGHUP and SIGQUIT set a flag instead of killing the program.
void CatchInterrupts();
bool Interrupted();
int InterruptSignal(); // the signal that came; 0 none
// Runs fn on a new thread that does not take the signals.
void StartWorker(void (*fn)());
// Throws away what was typed before a question, when the input is a terminal.
void DiscardTypeAhead();
// Reads one line of input without its line end, with the key echo on. Returns false at
// end of input, or when keepWaiting() says to give up.
bool ReadLine(std::string* line, bool (*keepWaiting)());
// Writes to standard output and flushes.
void Write(const std::string& text);
// Ends the process at once, with the worker wherever it stands.
[[noreturn]] void Exit(int code);
} // namespace terminal

// The real adapter (console_adapter_linux.cpp). Installs its driver, on the serial port
// `port` when it is not empty. Returns false with a one-line reason when the port can never
// be a serial port (a folder, a regular file, a device that is no terminal).
bool InstallRealAdapter(const std::string& port, std::string* why);
// Why the last open of the adapter failed, with the facts for the note.
PortFailure LastPortFailure();
// The port open now or last tried; the named port when none was.
std::string OpenedPortPath();
// --list-ports.
std::string ListPortsText();

// Shows a lasting notice (an adapter setting that may not be made, another product on
// --port): under the log lines on a terminal, as a note in the transcript, and on stderr.
// Safe from the worker.
void ConsoleNotice(const char* text);
