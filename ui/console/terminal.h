// The terminal the program runs in, on POSIX systems (terminal_posix.cpp): what standard
// output is, its width, the key echo, the signals that end or finish a run, the worker
// thread, reading answers and writing whole texts.
#pragma once

#include <string>

namespace terminal {
bool OutputIsTerminal();
bool ErrorIsTerminal();
int Columns(); // of the terminal; 80 when unknown
// Hides the echo of typed keys while the screen is drawn; Restore puts back what was
// there, and is also what a signal does before the program ends.
void Prepare();
void Restore();
// SIGINT, SIGTERM, SIGHUP and SIGQUIT set a flag instead of killing the program, and so
// does SIGUSR1, which asks the run to finish.
void CatchInterrupts();
bool Interrupted();
int InterruptSignal();  // the signal that came; 0 none
bool FinishRequested(); // SIGUSR1 came
// Runs fn on a new thread that does not take the signals.
void StartWorker(void (*fn)());
// Throws away what was typed before a question, when the input is a terminal.
void DiscardTypeAhead();
// Reads one line of input without its line end, with the key echo on. Returns false at
// end of input, or when keepWaiting() says to give up.
bool ReadLine(std::string* line, bool (*keepWaiting)());
// Writes to standard output, all of it, unbuffered.
void Write(const std::string& text);
// Ends the process at once, with the worker wherever it stands.
[[noreturn]] void Exit(int code);
} // namespace terminal
