// Chat, presence and busy lamp against sipp peers on 127.0.0.1: the
// managers send and receive over a real UDP socket, and each sipp scenario
// (tests/interop/scenarios) checks what arrives on the wire. Ticks are given
// by the test, so retransmissions come exactly where a scenario expects them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sip/blf/BusyLampManager.h"
#include "sip/chat/ChatManager.h"
#include "tests/sip/chat/ServiceTestHost.h"

namespace KivPhoneSDK {
namespace {

// An absolute path, because execv does not search PATH. SetUp tests the same path before anything
// is started.
constexpr const char* kSipp = "/usr/bin/sipp";

// Binds a UDP socket on loopback to port 0, so the kernel picks a free port, and reads the number
// back with getsockname. Returns the descriptor, which the caller must close, or -1 with port left
// as it was.
int BoundSocket(int& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Keeps the record that the base host makes and also puts each message on the wire, so a test can
// check events and counts here while sipp checks the datagrams.
class CUdpHost : public Test::CServiceTestHost {
public:
    void SendSIP(const char* text, const char* host, int port) override {
        Test::CServiceTestHost::SendSIP(text, host, port);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        // inet_pton takes only dotted IPv4 and resolves no names. Any other host is recorded but
        // not sent.
        if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return;
        sendto(fd, text, std::char_traits<char>::length(text), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    int fd = -1;
};

// Runs two managers on one host, and so on one socket and one event list, against a sipp child
// process. A test starts a scenario, acts on a manager and lets Pump carry the datagrams. The sipp
// exit status tells whether the wire matched, and host.events whether the reports did.
class ChatSippTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves out the test body, but TearDown still runs. That is why fd and child
        // start at -1 and are tested there.
        if (access(kSipp, X_OK) != 0) GTEST_SKIP() << "sipp is not installed";
        host.fd = BoundSocket(ourPort);
        ASSERT_GE(host.fd, 0);
        // Binds only to learn a free port number and lets it go again, since sipp must bind that
        // port itself. Our own socket stays open, so the two numbers differ.
        const int probe = BoundSocket(sippPort);
        ASSERT_GE(probe, 0);
        close(probe);
        account = KivPhoneSDK::Test::TestAccount();
        account.localPort = ourPort;
        account.server = ("127.0.0.1:" + std::to_string(sippPort)).c_str();
        ASSERT_TRUE(chat.Setup(account));
        ASSERT_TRUE(lamp.Setup(account));
    }
    void TearDown() override {
        // WaitSipp sets child back to -1 once it has collected the exit, so a process that already
        // ended is not signalled here.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (host.fd >= 0) close(host.fd);
        std::error_code ignored;
        std::filesystem::remove_all(logDir, ignored);
    }

    // Starts sipp with a scenario; client scenarios send to our socket.
    void StartSipp(const std::string& scenario, bool client) {
        const std::string file = std::string(KIV_SOURCE_DIR) + "/tests/interop/scenarios/" + scenario;
        // With -m 1 sipp ends after one call. -timeout together with -timeout_error makes a
        // scenario that hangs end as a failure after 15 seconds instead of passing.
        std::vector<std::string> args = {kSipp,         "-sf",      file,       "-i",     "127.0.0.1",
                                         "-p",          std::to_string(sippPort), "-m",   "1",
                                         "-timeout",    "15s",      "-timeout_error", "-nostdin",
                                         "-trace_err",  "-error_file", logDir + "/errors.log"};
        if (client) {
            args.push_back("-s");
            args.push_back("1001");
            args.push_back("127.0.0.1:" + std::to_string(ourPort));
        }
        child = fork();
        if (child == 0) {
            // The child changes into the log directory, so files that sipp writes by relative name
            // land there too.
            if (chdir(logDir.c_str()) != 0) _exit(127);
            const int out = open((logDir + "/sipp.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            // The pointers lead into the strings of args, which must therefore stay unchanged
            // until execv.
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(kSipp, argv.data());
            // Reached only if execv fails. _exit ends the child without running the parent's exit
            // handlers or destructors a second time, and WaitSipp then sees 127.
            _exit(127);
        }
        ASSERT_GT(child, 0);
        // Give a server scenario time to bind before we send to it.
        if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }

    // Receives and routes datagrams as the user-agent core does, for up to
    // ms milliseconds or until done() holds.
    void Pump(int ms, const std::function<bool()>& done = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (done && done()) return;
            pollfd p{host.fd, POLLIN, 0};
            // Waits at most 20 ms at a time, so done() is asked again soon even when nothing
            // arrives.
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // One byte is held back for the terminating zero, since the parser is given a C
            // string.
            const ssize_t n = recvfrom(host.fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            buf[n] = '\0';
            CMessageSIP msg;
            if (getenv("KIV_CHAT_SIPP_TRACE") != nullptr) fprintf(stderr, "<<< %s\n", buf);
            if (!msg.Parse(buf)) continue;
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            const int port = ntohs(from.sin_port);
            if (msg.IsRequest()) {
                // The chat manager is asked first, and what it does not take goes to the lamp
                // manager. Its return value must therefore be false for messages that are not its
                // own.
                if (!chat.OnSipRequest(msg, ip, port)) lamp.OnSipRequest(msg, ip, port);
            } else if (!chat.OnSipResponse(msg)) {
                lamp.OnSipResponse(msg);
            }
        }
    }
    bool Has(const std::string& event) const {
        return std::find(host.events.begin(), host.events.end(), event) != host.events.end();
    }
    // Pumps until sipp ends; its exit status (0 when every step passed).
    int WaitSipp(int ms = 15000) {
        int status = -1;
        // No ticks are given while waiting, so nothing is retransmitted unless a test calls
        // OnTick.
        Pump(ms, [&] {
            const pid_t r = waitpid(child, &status, WNOHANG);
            return r == child;
        });
        // If the lambda has already collected the child, this waitpid fails and the status it left
        // decides. The starting value of -1 does not read as a normal exit, so a time-out falls
        // through to -1 with child kept for TearDown to kill.
        if (waitpid(child, &status, WNOHANG) == child || WIFEXITED(status)) {
            child = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return -1;
    }
    // Joins both logs and keeps the last 6000 characters, where the failing step is most likely
    // found. Streamed into EXPECT_EQ, it runs only when the check fails.
    std::string SippLog() const {
        std::string out;
        for (const char* name : {"/sipp.out", "/errors.log"}) {
            FILE* f = fopen((logDir + name).c_str(), "r");
            if (f == nullptr) continue;
            char buf[4096];
            size_t n = 0;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            fclose(f);
        }
        return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
    }

    // Declared before the managers, which hold a reference to it, so it is built first and
    // destroyed last.
    CUdpHost host;
    SSipServiceAccount account;
    CChatManager chat{host};
    CBusyLampManager lamp{host};
    int ourPort = 0;
    int sippPort = 0;
    pid_t child = -1;
    std::string logDir = [] {
        char tmpl[] = "/tmp/kiv-chat-sipp-XXXXXX";
        const char* dir = mkdtemp(tmpl);
        return std::string(dir != nullptr ? dir : "/tmp");
    }();
};

TEST_F(ChatSippTest, PresenceSubscriptionNotifiesAndRemoval) {
    StartSipp("chat_presence_uas.xml", false);
    ASSERT_TRUE(chat.ChatAddContact("alice", true));
    // Removal must wait for the last status the scenario sends, or the unsubscribe would cut in
    // before both NOTIFYs were seen.
    Pump(5000, [&] { return Has("status alice 1"); });
    ASSERT_TRUE(chat.ChatRemoveContact("alice"));
    EXPECT_EQ(WaitSipp(), 0) << SippLog();
    EXPECT_EQ(host.events, (std::vector<std::string>{"status alice 4", "status alice 1"}));
    // Eleven ticks go past the ten-tick limit, so the list is empty whether or not the answer to
    // the unsubscribe was read before sipp ended.
    for (int i = 0; i < 11; ++i) chat.OnTick();
    EXPECT_EQ(chat.GetRemovedCount(), 0);
}

TEST_F(ChatSippTest, MessageRetriedOnSilenceAndChallengedOnce) {
    StartSipp("chat_message_uas.xml", false);
    ASSERT_TRUE(chat.ChatSendMessageText("alice", "hello over sip", 101, 77));
    // Time passes here without a tick, so the first copy reaches sipp alone and the retransmission
    // is the one given on the next line.
    Pump(300);
    chat.OnTick(); // the first retransmission
    Pump(5000, [&] { return Has("text-ok alice hello over sip 77"); });
    ASSERT_TRUE(chat.ChatSendMessageTyping("alice", 5));
    EXPECT_EQ(WaitSipp(), 0) << SippLog();
    EXPECT_EQ(host.events, (std::vector<std::string>{"text-ok alice hello over sip 77", "typing-ok alice 5"}));
}

TEST_F(ChatSippTest, UnansweredMessageFailsAfterItsLastRetry) {
    StartSipp("chat_message_silent.xml", false);
    ASSERT_TRUE(chat.ChatSendMessageText("alice", "nobody home", 101, 3));
    // The scenario ends first and the ticks start after it, so the repeats meet no peer and only
    // their number and the final report are checked.
    EXPECT_EQ(WaitSipp(), 0) << SippLog();
    for (int tick = 1; tick <= 14; ++tick) {
        chat.OnTick();
        Pump(20);
        // The failure may come on tick 14 and no sooner. Up to then one MESSAGE and five repeats
        // have gone out, which makes the six counted below.
        if (tick < 14) {
            EXPECT_TRUE(host.events.empty()) << tick;
        }
    }
    EXPECT_EQ(host.Count("MESSAGE"), 6);
    EXPECT_EQ(host.events, (std::vector<std::string>{"text-fail alice -1 Fail to send msg (time out) nobody home 3"}));
}

TEST_F(ChatSippTest, ReceivedMessagesAreAnsweredAndReportedOnce) {
    // Added without the watch flag, so no SUBSCRIBE goes to the sipp port, and before sipp starts,
    // so the sender is already a contact when its text arrives.
    ASSERT_TRUE(chat.ChatAddContact("alice", false));
    StartSipp("chat_message_uac.xml", true);
    EXPECT_EQ(WaitSipp(), 0) << SippLog();
    EXPECT_EQ(host.events, (std::vector<std::string>{"recv alice see you at noon known", "typing-start alice",
                                                     "typing-stop alice"}));
}

TEST_F(ChatSippTest, WatcherGetsOurStatus) {
    // Keeps our own SUBSCRIBE off the wire, so the scenario meets only traffic that belongs to its
    // subscription. A watcher is accepted all the same.
    host.registered = false;
    ASSERT_TRUE(chat.ChatAddContact("alice", true));
    // Set while nobody watches yet, so the status is in place before the watcher subscribes.
    ASSERT_TRUE(chat.ChatSetMyStatus(3));
    StartSipp("chat_watcher_uac.xml", true);
    EXPECT_EQ(WaitSipp(), 0) << SippLog();
    EXPECT_TRUE(chat.FindContact("alice")->watcher);
}

TEST_F(ChatSippTest, BusyLampStatesAndRemoval) {
    StartSipp("busy_lamp_uas.xml", false);
    ASSERT_TRUE(lamp.BusyLampAddContact("1002"));
    // 0 is the last state in the list below, so all earlier NOTIFYs are in before the removal.
    Pump(5000, [&] { return Has("lamp 1002 0"); });
    ASSERT_TRUE(lamp.BusyLampRemoveContact("1002"));
    EXPECT_EQ(WaitSipp(), 0) << SippLog();
    // The state 2 appears twice, since a lamp state is reported for each NOTIFY and not only when
    // it changes.
    EXPECT_EQ(host.events,
              (std::vector<std::string>{"lamp-ok 1002", "lamp 1002 2", "lamp 1002 2", "lamp 1002 0"}));
}

} // namespace
} // namespace KivPhoneSDK
