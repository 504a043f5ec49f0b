// A slot's child process: the same program, started on the slot's port in the unattended
// JSON mode, its standard output (the events) and standard error (words for people) read
// through pipes. It never outlives the station: it dies with it (the parent-death signal),
// and the station ends and reaps it on every way out that it controls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace station {

// The command line of a slot's child. `port` is a device path or link, or a simulated
// port ("simulated:healthy"); `extra` is added to it as it is.
std::vector<std::string> ChildArguments(const std::string& program, const std::string& port,
                                        bool virtualTime, int64_t stopAfterMs,
                                        const std::vector<std::string>& extra = {});

class Child {
  public:
    Child() = default;
    ~Child(); // kills (SIGKILL) and reaps a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts the child in a process group of its own (so a Ctrl-C on the station's terminal
    // reaches the station alone). False with a reason when it could not be started.
    bool Start(const std::vector<std::string>& argv, std::string* why);

    bool Running() const { return pid_ > 0 && !finished_; }
    int Pid() const { return pid_; }
    int OutFd() const { return out_; }
    int ErrFd() const { return err_; }

    // Reads what the pipes hold; each complete line of standard output goes to onLine.
    // After Reaped, reads to the end.
    void Read(const std::function<void(const std::string&)>& onLine);
    // The wait status, once reaped by the station's SIGCHLD handling.
    void Reaped(int status);
    // Reaped and its output read to the end: Ended() reports once, then the child is idle.
    bool Finished() const { return finished_; }
    bool Signaled() const;
    int CodeOrSignal() const;
    const std::string& LastError() const { return lastError_; }

    void Signal(int signal) const;

    // The station asked it to end (how, for the slot's reason).
    bool asked = false;
    std::string askedWhy;
    int64_t startedMs = 0;
    int64_t killAtMs = -1; // SIGKILL then, if it has not ended

  private:
    void Drain(int* fd, std::string* pending, bool lines,
               const std::function<void(const std::string&)>& onLine);
    void CloseFds();

    int pid_ = 0;
    int out_ = -1;
    int err_ = -1;
    std::string outPending_;
    std::string errPending_;
    std::string lastError_;
    bool reaped_ = false;
    bool finished_ = false;
    int status_ = 0;
};

} // namespace station
