// Headless Chromium for tests: a page written to a fresh temporary directory,
// opened by /usr/bin/chromium with a profile of its own, no background
// network traffic, no name resolution but for 127.0.0.1 and localhost, and
// the test servers' self-signed certificates accepted. Chromium runs in a
// process group of its own so that its helper processes end with it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace KivTest {

class HeadlessChromium {
public:
    // Writes page to <temp>/<dirName>-<pid>/page.html and starts Chromium on it.
    HeadlessChromium(const std::string& dirName, const std::string& page)
        : dir_(std::filesystem::temp_directory_path() / (dirName + "-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir_ / "profile");
        std::ofstream(dir_ / "page.html") << page;
        std::vector<std::string> args = {"/usr/bin/chromium",
                                         "--headless",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--disable-extensions",
                                         "--disable-default-apps",
                                         "--disable-breakpad",
                                         "--disable-domain-reliability",
                                         "--disable-client-side-phishing-detection",
                                         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                                         "--ignore-certificate-errors",
                                         "--user-data-dir=" + (dir_ / "profile").string(),
                                         "file://" + (dir_ / "page.html").string()};
        if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: the helpers end with it
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, argv[0], nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~HeadlessChromium() { Stop(); }
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    bool Started() const { return pid_ > 0; }

    // Ends Chromium and its helpers and removes the directory; again is a no-op.
    void Stop() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            kill(-pid_, SIGKILL);
            pid_ = -1;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

} // namespace KivTest
