// The host program as a process: it starts the gateway, which a TLS
// WebSocket client reaches on 127.0.0.1, and stops it cleanly on SIGTERM and
// SIGINT; a gateway that cannot start ends the program with the error on
// standard error; a bad command line is refused.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_process.h"

using namespace KivHostTest;

TEST(KivGatewayHost, StartsListensAndStopsOnSignals) {
    struct Case {
        int signal;
        int port;
    } cases[] = {{SIGTERM, 27301}, {SIGINT, 27302}};
    for (const auto& c : cases) {
        // No certificate configured: the gateway starts with a self-signed one.
        HostProcess host({"--port", std::to_string(c.port), "--listen-ip", "127.0.0.1", "--route", "10.0.0.2"});
        ASSERT_TRUE(WaitListening(c.port, true)) << host.Output();
        {
            KivTest::WssClient browser;
            EXPECT_TRUE(browser.Connect(static_cast<unsigned short>(c.port))) << browser.StatusLine();
        }
        host.Signal(c.signal);
        EXPECT_EQ(host.Wait(15000), 0) << c.signal;
        const std::string out = host.Output();
        EXPECT_NE(out.find("listening on port " + std::to_string(c.port)), std::string::npos) << out;
        EXPECT_NE(out.find("stopping"), std::string::npos) << out;
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;  // sanitizer reports
        EXPECT_FALSE(KivTest::TcpConnects(c.port));
    }
}

// The names of the process's threads (/proc/<pid>/task/*/comm), sorted.
static std::vector<std::string> ThreadNames(pid_t pid) {
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(KivGatewayHost, ThreadsAreNamedForWhatTheyDo) {
    HostProcess host({"--port", "27312", "--listen-ip", "127.0.0.1"});
    ASSERT_TRUE(WaitListening(27312, true)) << host.Output();
    // More browsers than session workers: the sessions share the workers.
    constexpr int kBrowsers = 6;
    constexpr long kWorkers = 4;  // the default of "session.workers"
    KivTest::WssClient browsers[kBrowsers];
    for (auto& b : browsers) ASSERT_TRUE(b.Connect(27312));
    auto workers = [](const std::vector<std::string>& names) {
        return std::count_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.rfind("kiv-session-", 0) == 0; });
    };
    std::vector<std::string> names;
    for (int i = 0; i < 250; ++i) {
        names = ThreadNames(host.Pid());
        if (workers(names) == kWorkers) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The program's own thread keeps the program's name; each thread it
    // starts says what it is: the server worker, the WebSocket I/O thread,
    // the session workers, the log's writer; nothing else.
    EXPECT_EQ(std::count(names.begin(), names.end(), "kiv-gateway"), 1) << ::testing::PrintToString(names);
    EXPECT_EQ(std::count(names.begin(), names.end(), "kiv-server"), 1) << ::testing::PrintToString(names);
    EXPECT_EQ(std::count(names.begin(), names.end(), "kiv-wss-io"), 1) << ::testing::PrintToString(names);
    EXPECT_EQ(std::count(names.begin(), names.end(), "kiv-log"), 1) << ::testing::PrintToString(names);
    EXPECT_EQ(workers(names), kWorkers) << ::testing::PrintToString(names);
    EXPECT_EQ(static_cast<long>(names.size()), kWorkers + 4) << ::testing::PrintToString(names);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(15000), 0);
}

TEST(KivGatewayHost, SettingsFileAndCommandLine) {
    char tmpl[] = "/tmp/kiv-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/gateway.conf";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("host.listen_port = 27305\nhost.path = /phone\n", f);
    fclose(f);
    setenv("KIV_SETTINGS_FILE", file.c_str(), 1);
    struct Case {
        std::vector<std::string> args;
        int port;
    } cases[] = {{{}, 27305}, {{"--port", "27306"}, 27306}};
    for (const auto& c : cases) {
        HostProcess host(c.args);
        ASSERT_TRUE(WaitListening(c.port, true)) << host.Output();
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(15000), 0) << c.port;
        EXPECT_NE(host.Output().find("listening on port " + std::to_string(c.port)), std::string::npos);
    }
    unsetenv("KIV_SETTINGS_FILE");
    EXPECT_EQ(std::system(("rm -rf '" + std::string(tmpl) + "'").c_str()), 0);
}

TEST(KivGatewayHost, RegistrationErrorsReachStandardError) {
    // A name service where nothing listens: no reply.
    setenv("KIV_NAMESERVICE_HOST", "127.0.0.1:1", 1);
    setenv("KIV_NAMESERVICE_TAG", std::string(36, 'T').c_str(), 1);
    HostProcess host({"--port", "27307", "--register-with-name-service", "--route", "0.0.0.0"});
    ASSERT_TRUE(WaitListening(27307, true)) << host.Output();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(15000), 0);
    const std::string out = host.Output();
    EXPECT_NE(out.find(" error AddNetworkRouteWebRTC: Unknown Error Code: 0 (0)"), std::string::npos) << out;
    EXPECT_NE(out.find(" error RegisterWebSocketIP: Failed to connect to build WebSocket URL, please re-try! (16)"),
              std::string::npos)
        << out;
    unsetenv("KIV_NAMESERVICE_HOST");
    unsetenv("KIV_NAMESERVICE_TAG");
}

TEST(KivGatewayHost, GatewayThatCannotStartEndsTheProgram) {
    HostProcess host({"--port", "27303", "--cert", "/nonexistent/gateway.pem"});
    EXPECT_EQ(host.Wait(15000), 1);
    const std::string out = host.Output();
    EXPECT_NE(out.find(" error certificate file /nonexistent/gateway.pem: missing"), std::string::npos) << out;
    EXPECT_EQ(out.find("listening on port"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

// A listen that fails makes Initialize fail: the program prints the reason
// and ends with status 1 instead of claiming to listen.
TEST(KivGatewayHost, ListenFailuresEndTheProgramWithTheReason) {
    HostProcess first({"--port", "27308"});
    ASSERT_TRUE(WaitListening(27308, true)) << first.Output();
    const std::string listen = " error Initialize: Failed to allocate listen port or provided listen IP is incorrect (13)";
    const std::string parameter = " error Initialize: One of the provided parameter(s) value is not correct (14)";
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"--port", "27308"}, listen},                     // in use
        {{"--port", "0"}, listen},                         // no port anybody could be told
        {{"--port", "27309", "--path", "/a(b"}, parameter},  // no valid pattern
    };
    for (const Case& c : cases) {
        HostProcess host(c.args);
        EXPECT_EQ(host.Wait(15000), 1) << c.args.back();
        const std::string out = host.Output();
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_EQ(out.find("listening on port"), std::string::npos) << out;
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    }
    EXPECT_FALSE(KivTest::TcpConnects(27309));
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(15000), 0);
}

// The program raises its soft descriptor limit to the hard one.
TEST(KivGatewayHost, RaisesTheSoftDescriptorLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 2048) GTEST_SKIP() << "hard limit too low to tell";
    rlimit low = saved;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);  // the child inherits it
    HostProcess host({"--port", "27310"});
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(WaitListening(27310, true)) << host.Output();
    rlimit seen{};
    ASSERT_EQ(prlimit(host.Pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
    EXPECT_EQ(seen.rlim_cur, saved.rlim_max);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(15000), 0);
}

// The program runs as it was started: it does not start itself again with
// allocator tunables of its own, and leaves the user's as they are.
TEST(KivGatewayHost, LeavesTheAllocatorsTunablesAsGiven) {
    const char* saved = std::getenv("GLIBC_TUNABLES");
    const std::string restore = saved ? saved : "";
    struct Case {
        const char* given;  // null: not set
        std::vector<std::string> seen;
    } cases[] = {
        {nullptr, {}},
        {"glibc.malloc.tcache_max=64", {"glibc.malloc.tcache_max=64"}},
    };
    for (const Case& c : cases) {
        if (c.given)
            setenv("GLIBC_TUNABLES", c.given, 1);
        else
            unsetenv("GLIBC_TUNABLES");
        HostProcess host({"--port", "27311", "--listen-ip", "127.0.0.1"});
        ASSERT_TRUE(WaitListening(27311, true)) << host.Output();
        std::ifstream in("/proc/" + std::to_string(host.Pid()) + "/environ");
        std::vector<std::string> tunables;
        for (std::string entry; std::getline(in, entry, '\0');)
            if (entry.rfind("GLIBC_TUNABLES=", 0) == 0) tunables.push_back(entry.substr(15));
        EXPECT_EQ(tunables, c.seen) << (c.given ? c.given : "unset");
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(15000), 0);
        WaitListening(27311, false);
    }
    if (saved)
        setenv("GLIBC_TUNABLES", restore.c_str(), 1);
    else
        unsetenv("GLIBC_TUNABLES");
}

TEST(KivGatewayHost, BadCommandLines) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port"}, {"--port", "70000"}, {"--port", "12x"}, {"--port", "-1"}, {"--bogus"}, {"--key"},
    };
    for (const auto& args : cases) {
        HostProcess host(args);
        EXPECT_EQ(host.Wait(15000), 2) << args.back();
        EXPECT_NE(host.Output().find("usage:"), std::string::npos);
    }
    // A media port range must hold an even port and the next, within 1024..65535.
    for (const char* range : {"20000", "20000-", "-20000", "30000-20000", "20001-20002", "1000-2000", "60000-70000",
                              "2x-30", "20000-20000"}) {
        HostProcess host({"--port", "27313", "--media-ports", range});
        EXPECT_EQ(host.Wait(15000), 2) << range;
        const std::string out = host.Output();
        EXPECT_NE(out.find(std::string(" error media ports ") + range + ": not a range LOW-HIGH"),
                  std::string::npos)
            << out;
    }
    HostProcess help({"--help"});
    EXPECT_EQ(help.Wait(15000), 0);
    EXPECT_NE(help.Output().find("usage:"), std::string::npos);
    HostProcess missing({"--module", "/nonexistent/module.so", "--port", "27304"});
    EXPECT_EQ(missing.Wait(15000), 1);
    EXPECT_NE(missing.Output().find("cannot load /nonexistent/module.so"), std::string::npos);
}

TEST(KivGatewayHost, HelpExplainsEachOptionOnItsOwnLine) {
    HostProcess help({"--help"});
    EXPECT_EQ(help.Wait(15000), 0);
    const std::string out = help.Output();
    for (const char* option : {"--port N ", "--listen-ip IP ", "--cert FILE ", "--key FILE ", "--state-dir DIR ",
                               "--media-ports LOW-HIGH ", "--path PATH ", "--route ASSIGNED[=ROUTER] ",
                               "--register-with-name-service ", "--reported-ip IP ", "--module FILE ", "--help "})
        EXPECT_NE(out.find(std::string("\n  ") + option), std::string::npos) << option << "\n" << out;
}

// --version prints the program's version; a level --log-level does not know
// is refused like any bad option.
TEST(KivGatewayHost, VersionAndLogLevelOptions) {
    {
        HostProcess host({"--version"});
        EXPECT_EQ(host.Wait(15000), 0);
        const std::string out = host.Output();
        EXPECT_EQ(out.rfind("kiv-gateway ", 0), 0u) << out;
        EXPECT_NE(out.find(" 0."), std::string::npos) << out;
        EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    }
    {
        HostProcess host({"--port", "27313", "--log-level", "loud"});
        EXPECT_EQ(host.Wait(15000), 2);
        EXPECT_NE(host.Output().find("usage: kiv-gateway"), std::string::npos);
    }
}

// The settings are checked at start: a settings file that cannot be read and
// a malformed value end it with status 2 and say what is wrong; an unknown
// key is a warning; an allow-list of SIP servers without one valid entry ends
// the start too (the gateway refuses to start with it).
TEST(KivGatewayHost, SettingsErrorsEndTheStartAndUnknownKeysWarn) {
    char tmpl[] = "/tmp/kiv-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/gateway.conf";
    struct Case {
        const char* name;
        const char* fileText;  // null: KIV_SETTINGS_FILE names a file that does not exist
        std::vector<std::pair<std::string, std::string>> env;
        int status;            // -1: it starts (and is stopped)
        std::vector<std::string> expected;
    } cases[] = {
        {"missing file", nullptr, {}, 2,
         {" error cannot read the settings file " + file + ".missing (KIV_SETTINGS_FILE): No such file or directory"}},
        {"malformed value", "", {{"KIV_WSS_MAX_PENDING_TEXTS", "3x"}}, 2,
         {" error setting wss.max_pending_texts = \"3x\" (from KIV_WSS_MAX_PENDING_TEXTS): not a whole number"}},
        {"malformed value in the file", "host.listen_port = 27314x\n", {}, 2,
         {" error setting host.listen_port = \"27314x\" (from " + file + "): not a whole number"}},
        {"unknown keys", "wss.max_pendin_texts = 4\n", {{"KIV_HOST_PORT", "27314"}}, -1,
         {" warning unknown setting wss.max_pendin_texts in " + file + " (ignored)",
          " warning unknown setting variable KIV_HOST_PORT (ignored)", "listening on port 27314"}},
        {"empty allow-list", "sip.allowed_servers = 192.0.2.1/33, bad/name\n", {}, 1,
         {" error Initialize: the setting sip.allowed_servers holds no valid entry (14)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fileText) {
            std::ofstream(file) << c.fileText;
            setenv("KIV_SETTINGS_FILE", file.c_str(), 1);
        } else {
            setenv("KIV_SETTINGS_FILE", (file + ".missing").c_str(), 1);
        }
        for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
        HostProcess host({"--port", "27314"});
        for (const auto& [name, value] : c.env) unsetenv(name.c_str());
        if (c.status < 0) {
            ASSERT_TRUE(WaitListening(27314, true)) << host.Output();
            host.Signal(SIGTERM);
            EXPECT_EQ(host.Wait(15000), 0);
        } else {
            EXPECT_EQ(host.Wait(15000), c.status);
        }
        const std::string out = host.Output();
        for (const auto& e : c.expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
        if (c.status >= 0) {
            EXPECT_EQ(out.find("listening on port"), std::string::npos) << out;
        }
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        std::remove(file.c_str());
    }
    unsetenv("KIV_SETTINGS_FILE");
    EXPECT_EQ(std::system(("rm -rf '" + std::string(tmpl) + "'").c_str()), 0);
}
