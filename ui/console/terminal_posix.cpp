// The terminal on POSIX systems: whether standard input and output are terminals, their
// size and capabilities, the key echo while the screen is drawn, type-ahead, the signals
// that end, finish, suspend, continue or resize the program, and the worker thread.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ui/console/terminal.h"

namespace {

constexpr int READ_POLL_MS = 50;

volatile sig_atomic_t interrupted = 0; // the signal that came, 0 none
volatile sig_atomic_t finishRequested = 0;
volatile sig_atomic_t suspendAsked = 0;
volatile sig_atomic_t continued = 0;
volatile sig_atomic_t resized = 0;
bool savedValid = false;
termios saved{};
bool reading = false;                // an answer is being read: its keys are echoed
std::atomic<bool> outputGone{false}; // standard output's reader has gone

void OnInterrupt(int sig) {
    interrupted = sig;
}

void OnFinish(int) {
    finishRequested = 1;
}

void OnSuspend(int) {
    suspendAsked = 1;
}

void OnContinue(int) {
    continued = 1;
}

void OnResize(int) {
    resized = 1;
}

// The signals that end the program, each with the terminal put back first.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The signals the main thread takes and the worker never does.
constexpr int CAUGHT_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                  SIGUSR1, SIGTSTP, SIGCONT, SIGWINCH};

bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool InForeground() {
    const pid_t group = tcgetpgrp(STDIN_FILENO);
    return group < 0 || group == getpgrp();
}

void SetEcho(bool on) {
    if (!savedValid) {
        return;
    }
    termios t = saved;
    if (!on) {
        t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON));
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

bool Take(volatile sig_atomic_t* flag) {
    if (*flag == 0) {
        return false;
    }
    *flag = 0;
    return true;
}

void Catch(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a blocking read returns, and the program notices
    sigaction(sig, &sa, nullptr);
}

} // namespace

namespace terminal {

bool InputIsTerminal() {
    return isatty(STDIN_FILENO) == 1;
}

bool OutputIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

bool ErrorIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

bool CanDraw() {
    const char* term = std::getenv("TERM");
    return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

int Columns() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return 80;
}

int Rows() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        return ws.ws_row;
    }
    return 0;
}

void Prepare() {
    if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0) {
        savedValid = true;
        SetEcho(false);
    }
}

void Restore() {
    if (savedValid) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
}

void Reapply() {
    // From the background a change of the terminal's settings would stop the program
    // again; it takes them when it is brought to the foreground (a SIGCONT again).
    if (savedValid && InForeground()) {
        SetEcho(reading);
    }
}

void CatchInterrupts() {
    for (int sig : ENDING_SIGNALS) {
        Catch(sig, OnInterrupt);
    }
    Catch(SIGUSR1, OnFinish);
    Catch(SIGTSTP, OnSuspend);
    Catch(SIGCONT, OnContinue);
    Catch(SIGWINCH, OnResize);
    signal(SIGPIPE, SIG_IGN);
}

bool FinishRequested() {
    return finishRequested != 0;
}

bool Interrupted() {
    return interrupted != 0;
}

int InterruptSignal() {
    return interrupted;
}

bool TakeSuspend() {
    return Take(&suspendAsked);
}

bool TakeContinued() {
    return Take(&continued);
}

bool TakeResized() {
    return Take(&resized);
}

void Suspend() {
    // Stopped as the terminal's suspend key stops a program that does not catch it; the
    // handler is back before anything else runs once it is continued.
    signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);
    Catch(SIGTSTP, OnSuspend);
}

void StartWorker(void (*fn)()) {
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    for (int sig : CAUGHT_SIGNALS) {
        sigaddset(&block, sig);
    }
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread(fn).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void DiscardTypeAhead() {
    if (isatty(STDIN_FILENO) == 1) {
        tcflush(STDIN_FILENO, TCIFLUSH);
    }
}

bool ReadLine(std::string* line, bool (*keepWaiting)()) {
    line->clear();
    reading = true;
    SetEcho(true);
    bool got = false;
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, READ_POLL_MS);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            if (!keepWaiting()) {
                break;
            }
            continue;
        }
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (!keepWaiting()) {
                break;
            }
            continue;
        }
        if (n <= 0) {
            break; // end of input
        }
        got = true;
        if (c == '\n') {
            break;
        }
        if (c != '\r') {
            *line += c;
        }
    }
    reading = false;
    SetEcho(false);
    return got;
}

void Write(const std::string& text) {
    if (outputGone.load()) {
        return;
    }
    if (!WriteAll(STDOUT_FILENO, text.data(), text.size()) && errno == EPIPE) {
        outputGone.store(true);
    }
}

void WriteToPerson(const std::string& text) {
    if (isatty(STDERR_FILENO) == 1) {
        WriteAll(STDERR_FILENO, text.data(), text.size());
        return;
    }
    const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        WriteAll(tty, text.data(), text.size());
        close(tty);
    }
}

void Exit(int code) {
    std::fflush(stdout);
    std::_Exit(code);
}

} // namespace terminal
