// What the station's end-to-end tests share: the station run as a process whose output is
// read line by line (each line's events parsed), signals sent to it and its children, the
// check that no child is left, and the schema check of every event it wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace stationtest {

using Json = nlohmann::ordered_json;

inline double NowS() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Process {
  public:
    // Starts argv with stdout on a pipe; stderr to errPath when given, else inherited.
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            const std::string& errPath = "") {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            for (const std::string& e : env) {
                putenv(const_cast<char*>(e.c_str()));
            }
            dup2(out[1], 1);
            if (!errPath.empty()) {
                const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(err, 2);
            }
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            Wait(10);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }

    // The next line of output; false at its end or after timeoutS.
    bool ReadLine(std::string* line, double timeoutS = 60) {
        const double until = NowS() + timeoutS;
        for (;;) {
            const std::size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                *line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                lines_.push_back(*line);
                return true;
            }
            const double left = until - NowS();
            if (fd_ < 0 || left <= 0) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                close(fd_);
                fd_ = -1;
                if (!pending_.empty()) {
                    pending_ += "\n";
                    continue;
                }
                return false;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Reads events until one satisfies `want`; returns it (null after the time-out or EOF).
    template <typename Want> Json WaitFor(Want want, double timeoutS = 60) {
        std::string line;
        const double until = NowS() + timeoutS;
        while (NowS() < until && ReadLine(&line, until - NowS())) {
            Json e = Json::parse(line, nullptr, false);
            if (!e.is_discarded() && want(e)) {
                return e;
            }
        }
        return Json();
    }

    // Reads to the end, then reaps; the exit code (128 + signal when killed), -1 on time-out.
    int Wait(double timeoutS = 120) {
        std::string line;
        const double until = NowS() + timeoutS;
        while (NowS() < until && ReadLine(&line, until - NowS())) {
        }
        while (!reaped_ && NowS() < until) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                code_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
                break;
            }
            usleep(10'000);
        }
        return reaped_ ? code_ : -1;
    }

    void Signal(int signal) const { kill(pid_, signal); }

    // Every line read so far, and those that are events.
    const std::vector<std::string>& Lines() const { return lines_; }
    std::vector<Json> Events() const {
        std::vector<Json> events;
        for (const std::string& l : lines_) {
            Json e = Json::parse(l, nullptr, false);
            if (!e.is_discarded()) {
                events.push_back(e);
            }
        }
        return events;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    bool reaped_ = false;
    int code_ = -1;
};

// A temporary folder.
class Scratch {
  public:
    Scratch() {
        char pattern[] = "/tmp/kestrel-station-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    ~Scratch() { std::system(("rm -rf '" + root_ + "'").c_str()); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string Path(const std::string& name) const { return root_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name)) << text;
    }
    std::vector<Json> Records(const std::string& name) const {
        std::vector<Json> records;
        std::ifstream in(Path(name));
        std::string line;
        while (std::getline(in, line)) {
            records.push_back(Json::parse(line));
        }
        return records;
    }

  private:
    std::string root_;
};

// True while a process of that pid exists (and is no zombie of ours).
inline bool Alive(pid_t pid) {
    if (kill(pid, 0) != 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || text.size() < close + 3 || text[close + 2] != 'Z';
}

// The pids of the children the station started, from its slot events.
inline std::vector<pid_t> ChildPids(const std::vector<Json>& events) {
    std::vector<pid_t> pids;
    for (const Json& e : events) {
        if (e.value("event", "") == "slot" && e["pid"].is_number_integer()) {
            const pid_t pid = e["pid"].get<pid_t>();
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
                pids.push_back(pid);
            }
        }
    }
    return pids;
}

// Waits up to a few seconds for every one of the pids to be gone.
inline std::vector<pid_t> StillAlive(const std::vector<pid_t>& pids, double timeoutS = 5) {
    const double until = NowS() + timeoutS;
    std::vector<pid_t> alive;
    do {
        alive.clear();
        for (pid_t p : pids) {
            if (Alive(p)) {
                alive.push_back(p);
            }
        }
        if (alive.empty()) {
            break;
        }
        usleep(50'000);
    } while (NowS() < until);
    return alive;
}

// Every line of the file validates against the events schema; skipped (with the reason)
// where the system's python has no jsonschema.
inline void ExpectValidEvents(const std::string& path) {
    const std::string command =
        std::string(SYSTEM_PYTHON) + " " + VALIDATOR + " " + EVENTS_SCHEMA + " " + path + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
        out += buffer;
    }
    const int status = pclose(p);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 77) {
        GTEST_SKIP() << out;
    }
    EXPECT_EQ(code, 0) << out;
}

inline void SaveLines(const std::vector<std::string>& lines, const std::string& path) {
    std::ofstream out(path);
    for (const std::string& l : lines) {
        out << l << "\n";
    }
}

} // namespace stationtest
