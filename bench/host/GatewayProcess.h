// The host program as the benchmarks run it: a process group of its own,
// started with the benchmark's environment plus the settings it is given
// (KIV_<KEY>=VALUE), its output in a log file, and ended by group: SIGTERM,
// then SIGKILL after a bounded wait. A benchmark that is killed or crashes
// takes it along (the parent-death signal; SIGINT, SIGTERM and SIGHUP kill
// its group first). Also the process limits that the benchmarks raise
// before they start it (the program inherits them).
#pragma once

#include "bench/host/BenchClock.h"

#include "tests/support/wss_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace HostBench {

// One KEY=VALUE of the program's environment.
using EnvSetting = std::pair<std::string, std::string>;

// "KEY=VALUE" with a non-empty KEY; false otherwise.
inline bool ParseEnvSetting(const std::string& text, EnvSetting& out) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    out = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

// Raises this process's descriptor limit to at least wanted (the hard limit
// too, which root may raise up to fs.nr_open), else as far as the hard limit
// allows. Returns the soft limit in force.
inline rlim_t RaiseDescriptorLimit(rlim_t wanted) {
    if (std::ifstream nrOpen("/proc/sys/fs/nr_open"); nrOpen) {
        unsigned long long n = 0;
        if (nrOpen >> n && n > 0 && n < wanted) wanted = static_cast<rlim_t>(n);
    }
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < wanted) {
        const rlimit raised{wanted, wanted};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
        r.rlim_cur = r.rlim_max;  // not root: as far as the hard limit goes
    } else if (r.rlim_cur < wanted) {
        r.rlim_cur = wanted;
    }
    (void)setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
}

// The media and SIP ports of the gateway (setting host.media_ports): those
// below the ports the kernel picks for sockets bound to port 0
// (net.ipv4.ip_local_port_range, 40000 up in scripts/isolated.sh), which the
// benchmark's own sockets take, when they hold evenPorts even ports (each
// call takes four: five UDP sockets, one pair of them RTP and RTCP; each idle
// session one); else every port from 1024 up, shared with the benchmark's
// sockets: the kernel picks only free ones, and the gateway draws another
// port when one is taken (and logs error 1002 for each such draw).
inline std::string MediaPortRange(int evenPorts) {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    in >> low;
    if (low > 1026 && (low - 1024) / 2 >= evenPorts) return "1024-" + std::to_string(low - 1);
    return "1024-65535";
}

// A TCP port that was free on 127.0.0.1 a moment ago.
inline uint16_t FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// The process group of the program that runs now, for the signal handler.
inline std::atomic<pid_t>& RunningGroup() {
    static std::atomic<pid_t> group{0};
    return group;
}

// A benchmark ended by SIGINT, SIGTERM or SIGHUP (Ctrl-C, timeout(1)) first
// kills the program's process group, which is not its own and would outlive it.
inline void EndGatewayOnSignals() {
    struct sigaction a {};
    a.sa_handler = [](int sig) {
        const pid_t group = RunningGroup().load();
        if (group > 0) ::kill(-group, SIGKILL);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    };
    sigemptyset(&a.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &a, nullptr);
}

// A log path of this benchmark process's own: runs side by side never share one.
inline std::string LogPathFor(const std::string& name) {
    return "/tmp/" + name + "-" + std::to_string(::getpid()) + ".log";
}

class GatewayProcess {
public:
    // Starts program on 127.0.0.1:port. env: settings in order, a later one
    // replacing an earlier one of the same key and both replacing what this
    // process's environment holds; drop: variables not passed on at all.
    GatewayProcess(const std::string& program, uint16_t port, const std::vector<EnvSetting>& env,
                   const std::string& logPath, const std::vector<std::string>& drop = {})
        : logPath_(logPath) {
        std::vector<std::string> all;
        auto named = [](const std::string& entry, const std::string& key) {
            return entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=';
        };
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool skip = false;
            for (const std::string& d : drop) skip = skip || named(entry, d);
            for (const EnvSetting& s : env) skip = skip || named(entry, s.first);
            if (!skip) all.push_back(entry);
        }
        for (size_t i = 0; i < env.size(); ++i) {
            bool later = false;
            for (size_t j = i + 1; j < env.size(); ++j) later = later || env[j].first == env[i].first;
            if (!later) all.push_back(env[i].first + "=" + env[i].second);
        }
        std::vector<char*> envp;
        for (auto& e : all) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {program, "--listen-ip", "127.0.0.1", "--port", std::to_string(port)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        // Everything is made before the fork: the child of a process with
        // threads may only make async-signal-safe calls until it execs.
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // Killed when the thread that started it ends (the benchmarks'
            // main thread), however that happens, a crash too; this survives
            // the exec and the program's exec of itself.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            // Started as from a shell: SIGPIPE (ignored here) at its default,
            // no signal blocked.
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (log >= 0) ::close(log);
        if (pid_ > 0) {
            ::setpgid(pid_, pid_);  // set on both sides: no window without it
            RunningGroup().store(pid_);
        } else {
            pid_ = -1;
        }
        // Up to 10 s for the program to listen, unless it ends before.
        for (int i = 0; pid_ > 0 && i < 500 && Alive() && !KivTest::TcpConnects(port); ++i) SleepSeconds(0.02);
        listening_ = pid_ > 0 && Alive() && KivTest::TcpConnects(port);
    }
    ~GatewayProcess() {
        Stop();
        if (discardLog_) ::unlink(logPath_.c_str());
    }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    int Pid() const { return pid_; }
    bool Listening() const { return listening_; }

    // False once the program has ended (its status then in EndText()).
    bool Alive() {
        if (pid_ <= 0 || reaped_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        reaped_ = true;
        status_ = status;
        return false;
    }
    // How the program ended, "" while it runs.
    std::string EndText() {
        if (Alive()) return "";
        if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
        return "exited with status " + std::to_string(WEXITSTATUS(status_));
    }

    // SIGTERM to the group, up to 10 s for the program to end, then SIGKILL to
    // the group; the group is killed in the end either way, so nothing it
    // started outlives the benchmark.
    void Stop() {
        if (pid_ <= 0) return;
        if (Alive()) {
            ::kill(-pid_, SIGTERM);
            for (int i = 0; i < 1000 && Alive(); ++i) SleepSeconds(0.01);
        }
        ::kill(-pid_, SIGKILL);
        for (int i = 0; i < 1000 && Alive(); ++i) SleepSeconds(0.01);
        RunningGroup().store(0);
        pid_ = -1;
    }

    // The lines of the log that hold text (at most max of them).
    std::vector<std::string> LogLines(const std::string& text, size_t max = 5) const {
        std::vector<std::string> out;
        std::ifstream in(logPath_);
        for (std::string line; out.size() < max && std::getline(in, line);)
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    // The log's errors and warnings, alike ones counted as one (without
    // their time and the connection they name), most frequent first.
    std::vector<std::string> LogProblems(size_t max) const {
        std::map<std::string, int> count;
        std::ifstream in(logPath_);
        for (std::string line; std::getline(in, line);) {
            if (line.find(" error ") == std::string::npos && line.find(" warning ") == std::string::npos) continue;
            line.erase(0, line.find(' ') + 1);  // the time
            const size_t open = line.find(" [#");
            const size_t close = open == std::string::npos ? open : line.find("] ", open);
            if (close != std::string::npos) line.erase(open, close + 1 - open);
            ++count[line.substr(0, 160)];
        }
        std::vector<std::pair<int, std::string>> sorted;
        for (auto& [text, n] : count) sorted.emplace_back(n, text);
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string> out;
        for (size_t i = 0; i < sorted.size() && i < max; ++i)
            out.push_back(std::to_string(sorted[i].first) + " x " + sorted[i].second);
        return out;
    }
    const std::string& LogPath() const { return logPath_; }
    // The log goes with the process (a run that went well keeps none).
    void DiscardLog() { discardLog_ = true; }

private:
    std::string logPath_;
    pid_t pid_ = -1;
    bool listening_ = false;
    bool discardLog_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

} // namespace HostBench
