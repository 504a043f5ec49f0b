// Child processes: fork, the parent-death signal, exec; pipes read without blocking.
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ui/console/station/child.h"

namespace station {
namespace {

// Each read takes at most this many bytes into a buffer on the stack; Drain keeps reading until
// the pipe is empty, so a larger burst only takes more reads.
constexpr std::size_t READ_CHUNK = 16384;
constexpr std::size_t MAX_LINE = 1 << 20; // a longer "line" is cut: no event is that long

// With O_NONBLOCK an empty pipe makes read fail with EAGAIN instead of waiting, which is how Drain
// knows to stop and return to the station's loop.
void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Between fork and exec only async-signal-safe calls.
void WriteError(const char* a, const char* b) {
    const ssize_t ignoredA = write(2, a, std::strlen(a));
    const ssize_t ignoredB = write(2, b, std::strlen(b));
    const ssize_t ignoredC = write(2, "\n", 1);
    (void)ignoredA;
    (void)ignoredB;
    (void)ignoredC;
}

// In the forked child, up to exec: only async-signal-safe calls.
[[noreturn]] void BecomeChild(int out, int err, pid_t parent, char* const* args) {
    setpgid(0, 0);
    // Dies with the station, whatever ends it; a station gone before this took effect has
    // already left the child to init.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent's pid was taken before fork; a different parent now means the station ended
    // before the death signal was set, so the child quits with 127 instead of running orphaned.
    if (getppid() != parent) {
        _exit(127);
    }
    // The mask and any ignored signals would otherwise pass through exec, so the program run here
    // starts with nothing blocked and every listed signal at its default.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGCHLD, SIGWINCH}) {
        signal(s, SIG_DFL);
    }
    // Standard input reads nothing; dup2 puts the pipes' write ends on 1 and 2 without the
    // close-on-exec flag, so only these copies survive exec.
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(127);
    }
    // execv returns only on failure; the message then goes to the error pipe, where the station
    // reads it as the child's last error, and 127 is the exit code.
    execv(args[0], args);
    WriteError("cannot run ", args[0]);
    _exit(127);
}

} // namespace

// Example: port "simulated:healthy", virtual time, stop after 5000 gives program
// --simulate=healthy --virtual-time --stop-after=5000 --json --continuous; a real port gives only
// --port=PORT before --json --continuous.
std::vector<std::string> ChildArguments(const std::string& program, const std::string& port,
                                        bool virtualTime, int64_t stopAfterMs,
                                        const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {program};
    const std::string simulated = "simulated:";
    if (port.rfind(simulated, 0) == 0) {
        argv.push_back("--simulate=" + port.substr(simulated.size()));
        if (virtualTime) {
            argv.emplace_back("--virtual-time");
        }
        if (stopAfterMs >= 0) {
            argv.push_back("--stop-after=" + std::to_string(stopAfterMs));
        }
    } else {
        argv.push_back("--port=" + port);
    }
    argv.emplace_back("--json");
    argv.emplace_back("--continuous");
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    CloseFds();
}

void Child::CloseFds() {
    for (int* fd : {&out_, &err_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

bool Child::Start(const std::vector<std::string>& argv, std::string* why) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these descriptors out of every exec'd program, including other slots'
    // children; the child's own copies reach 1 and 2 through dup2.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    // The pointer array is built before fork, so the child only calls async-signal-safe functions
    // and allocates nothing.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            close(fd);
        }
        return false;
    }
    if (pid == 0) {
        BecomeChild(outPipe[1], errPipe[1], parent, args.data());
    }
    // The parent drops its write ends so that reading returns end of file once the child and
    // anything it started have closed theirs.
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
    SetNonBlocking(out_);
    SetNonBlocking(err_);
    // Every field is reset, so the same Child can be started again after an earlier child
    // finished.
    pid_ = pid;
    reaped_ = false;
    finished_ = false;
    asked = false;
    askedWhy.clear();
    killAtMs = -1;
    outPending_.clear();
    errPending_.clear();
    lastError_.clear();
    return true;
}

void Child::Drain(int* fd, std::string* pending, bool lines,
                  const std::function<void(const std::string&)>& onLine) {
    if (*fd < 0) {
        return;
    }
    char buffer[READ_CHUNK];
    for (;;) {
        const ssize_t n = read(*fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a real error closes the descriptor and sets it to -1, so later calls
        // return at once; EAGAIN only ends this round.
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN) {
                close(*fd);
                *fd = -1;
            }
            break;
        }
        pending->append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl = pending->find('\n'); nl != std::string::npos;
             nl = pending->find('\n', start)) {
            std::string line = pending->substr(start, nl - start);
            start = nl + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // Standard output lines go to the caller; of standard error only the last non-empty
            // line is kept.
            if (lines) {
                onLine(line);
            } else if (!line.empty()) {
                lastError_ = line;
            }
        }
        pending->erase(0, start);
        // A partial line that grows past MAX_LINE is dropped whole, and reading goes on from the
        // next bytes.
        if (pending->size() > MAX_LINE) {
            pending->clear();
        }
    }
}

void Child::Read(const std::function<void(const std::string&)>& onLine) {
    Drain(&out_, &outPending_, true, onLine);
    Drain(&err_, &errPending_, false, onLine);
    if (reaped_) {
        // The child is gone: what it wrote is all in the pipes now; a last line without its
        // line end still counts.
        if (!outPending_.empty()) {
            onLine(outPending_);
            outPending_.clear();
        }
        if (!errPending_.empty()) {
            lastError_ = errPending_;
            errPending_.clear();
        }
        CloseFds();
        finished_ = true;
    }
}

void Child::Reaped(int status) {
    reaped_ = true;
    status_ = status;
}

bool Child::Signaled() const {
    return WIFSIGNALED(status_);
}

// Killed by SIGKILL gives 9; exiting with 127 gives 127; Signaled tells the two apart.
int Child::CodeOrSignal() const {
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : WEXITSTATUS(status_);
}

// After reaping, the pid may belong to another process, so nothing is sent.
void Child::Signal(int signal) const {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, signal);
    }
}

} // namespace station
