// The host program started as a process by its tests, with its output
// (standard output and error together) on a pipe. Every start keeps its
// generated certificate in a state directory of the test run, never in the
// machine's own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/wss_client.h"

extern char** environ;

namespace KivHostTest {

bool WaitListening(int port, bool listening) {
    for (int i = 0; i < 500; ++i) {
        if (KivTest::TcpConnects(port) == listening) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class HostProcess {
public:
    explicit HostProcess(std::vector<std::string> args) {
        static char stateDir[] = "/tmp/kiv-host-state-XXXXXX";
        static const bool stateDirSet = [] {
            if (std::getenv("KIV_HOST_STATE_DIR") || !mkdtemp(stateDir)) return false;
            std::atexit([] { (void)std::system(("rm -rf '" + std::string(stateDir) + "'").c_str()); });
            return setenv("KIV_HOST_STATE_DIR", stateDir, 1) == 0;
        }();
        (void)stateDirSet;
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        args.insert(args.begin(), KIV_HOST_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The test client ignores SIGPIPE; the program starts with the default
        // disposition all the same, as it would outside the test.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, KIV_HOST_PROGRAM, &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        out_ = p[0];
    }
    ~HostProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // The exit status, or -1 when it has not ended within the limit.
    int Wait(int ms) {
        for (int i = 0; i < ms / 10; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void Signal(int sig) { kill(pid_, sig); }
    pid_t Pid() const { return pid_; }
    // Everything written so far (after the program ended: everything).
    std::string Output() {
        pollfd f{out_, POLLIN, 0};
        char buf[4096];
        while (poll(&f, 1, 100) > 0) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            output_.append(buf, static_cast<size_t>(n));
        }
        return output_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

} // namespace KivHostTest
