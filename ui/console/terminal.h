// The terminal the program runs in, on POSIX systems (terminal_posix.cpp): what standard
// input and output are, the terminal's size and whether it can move its cursor, the key
// echo, the signals that end, finish, suspend, continue or resize a run, the worker thread,
// reading answers and writing whole texts.
#pragma once

#include <string>

namespace terminal {
bool InputIsTerminal();
bool OutputIsTerminal();
bool ErrorIsTerminal();
// Whether the terminal on standard output can move its cursor and erase lines: not when
// TERM is unset, empty or "dumb", which promise neither.
bool CanDraw();
int Columns(); // of the terminal; 80 when unknown
int Rows();    // of the terminal; 0 when unknown
// Hides the echo of typed keys while the screen is drawn; Restore puts back what was
// there, and is also what a signal does before the program ends. Reapply takes the
// program's settings again after a suspension (typed keys hidden, or echoed while an answer
// is read), unless the program runs in the background, where it leaves the terminal be.
void Prepare();
void Restore();
void Reapply();
// SIGINT, SIGTERM, SIGHUP and SIGQUIT set a flag instead of killing the program, and so
// does SIGUSR1, which asks the run to finish. SIGTSTP (Ctrl-Z), SIGCONT and SIGWINCH set
// flags of their own for the main thread to act on. SIGPIPE is ignored: a reader of the
// output that went away costs the output, never the update under way or its record.
void CatchInterrupts();
bool Interrupted();
int InterruptSignal();  // the signal that came; 0 none
bool FinishRequested(); // SIGUSR1 came
// Each true once per signal that came since the last call.
bool TakeSuspend();   // SIGTSTP: the user asks to suspend the program
bool TakeContinued(); // SIGCONT: the program goes on after a suspension
bool TakeResized();   // SIGWINCH: the terminal's size changed
// Stops the program as SIGTSTP would have (the terminal put back first by the caller);
// returns once it is continued.
void Suspend();
// Runs fn on a new thread that does not take the signals.
void StartWorker(void (*fn)());
// Throws away what was typed before a question, when the input is a terminal.
void DiscardTypeAhead();
// Reads one line of input without its line end, with the key echo on. Returns false at
// end of input, or when keepWaiting() says to give up.
bool ReadLine(std::string* line, bool (*keepWaiting)());
// Writes to standard output, all of it, unbuffered. Once the reader of standard output
// has gone, nothing more is written there.
void Write(const std::string& text);
// Writes words for the person at the terminal that standard input reads from: on standard
// error when that is a terminal, else on the process's terminal itself; nowhere when there
// is none. For questions whose answer is typed while standard output goes elsewhere.
void WriteToPerson(const std::string& text);
// Ends the process at once, with the worker wherever it stands.
[[noreturn]] void Exit(int code);
} // namespace terminal
