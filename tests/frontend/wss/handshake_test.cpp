// TLS, the upgrade request and its time-outs, against Python's ssl module.
#include "frontend/wss/support/WssTestServer.h"

#include "frontend/wss/KivWsSocketServer.h"
#include "syslib/KivCertificate.h"
#include "syslib/KivSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

using namespace KivWssTest;
using KivSystemLib::CKivSettings;

namespace {

double SecondsOf(const std::string& line) { return std::stod(line.substr(line.find(' ') + 1)); }

} // namespace

TEST(Handshake, AnswersTheRfcSampleKeyInAnyLetterCaseOfTheHeader) {
    EchoServer server;
    const std::string expected =
        "answer 'HTTP/1.1 101 Web Socket Protocol Handshake\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\\r\\n\\r\\n'\n";
    for (const char* name : {"Sec-WebSocket-Key", "sec-websocket-key", "SEC-WEBSOCKET-KEY"}) {
        auto r = RunPeer(server.Port(), {"answer", name});
        EXPECT_EQ(r.Joined(), expected) << name;
    }
}

TEST(Handshake, OnlyTls12WithoutCompression) {
    EchoServer server;
    auto r = RunPeer(server.Port(), {"tls"});
    EXPECT_EQ(r.Joined(), "tls13-only failed\ntls11-max failed\ndefault TLSv1.2 compression None\n");
}

TEST(Handshake, PathPatterns) {
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> paths;
        std::string expected;
    };
    std::vector<Case> cases = {
        // The query string is not part of the path; the pattern must match all of it.
        {{""}, {"/", "/?x=1", "/x", "//"}, "answered\nanswered\ndropped\ndropped\n"},
        // Regular-expression characters in the pattern act as such.
        {{"/ws/[0-9]+"}, {"/ws/42", "/ws/", "/ws/4x", "/ws/7?a=b"}, "answered\ndropped\ndropped\nanswered\n"},
        {{"/a.c"}, {"/abc", "/a.c", "/ac"}, "answered\nanswered\ndropped\n"},
        // Several endpoints: any that matches answers.
        {{"/one", "/two"}, {"/one", "/two", "/three"}, "answered\nanswered\ndropped\n"},
        // A path above the bound is dropped before the pattern sees it.
        {{"/a*"}, {"long:2048", "long:2049"}, "answered\ndropped\n"},
    };
    for (const auto& c : cases) {
        EchoServer server(c.patterns);
        std::vector<std::string> args = {"paths"};
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        EXPECT_EQ(RunPeer(server.Port(), args).Joined(), c.expected) << c.patterns.front();
        EXPECT_EQ(server.Count("open"), static_cast<size_t>(std::count(c.expected.begin(), c.expected.end(), 'a')));
    }
}

TEST(Handshake, RequestWithoutKeyIsDroppedWithoutAnswerOrHandler) {
    EchoServer server;
    EXPECT_EQ(RunPeer(server.Port(), {"nokey"}).Joined(), "dropped\n");
    EXPECT_TRUE(server.Events().empty());
}

TEST(Handshake, RequestAboveItsBoundIsDropped) {
    CKivSettings::SetOverride("wss.max_request_bytes", "200");
    EchoServer server({"/a*"});
    CKivSettings::SetOverride("wss.max_request_bytes", std::nullopt);
    // The request of the peer is about 160 bytes: a path of 20 passes, 100 does not.
    EXPECT_EQ(RunPeer(server.Port(), {"paths", "long:20", "long:100"}).Joined(), "answered\ndropped\n");
}

TEST(Handshake, StepsBeforeOpenTimeOutButAnOpenConnectionDoesNot) {
    CKivSettings::SetOverride("wss.request_timeout_ms", "700");
    EchoServer server;
    CKivSettings::SetOverride("wss.request_timeout_ms", std::nullopt);
    for (const char* mode : {"tcp", "tls", "partial"}) {
        auto r = RunPeer(server.Port(), {"silent", mode});
        ASSERT_EQ(r.lines.size(), 1u) << r.Joined();
        ASSERT_EQ(r.lines[0].rfind("eof ", 0), 0u) << mode << ": " << r.Joined();
        double s = SecondsOf(r.lines[0]);
        EXPECT_GT(s, 0.5) << mode;
        EXPECT_LT(s, 5.0) << mode;
    }
    // Silent for twice the time-out after the upgrade: still answers a ping.
    EXPECT_EQ(RunPeer(server.Port(), {"open_silent", "1.5"}).Joined(), "pong still\n");
    EXPECT_TRUE(server.WaitFor("ping"));
}

TEST(Handshake, UnusableCertificateOrKeyFailsTheStart) {
    KivSystemLib::CKivPemPair a, b;
    ASSERT_TRUE(KivSystemLib::MakeSelfSignedPem("a", 10, a));
    ASSERT_TRUE(KivSystemLib::MakeSelfSignedPem("b", 10, b));
    struct Case {
        const char* name;
        std::string chain, key;
        std::string error; // "" when the start succeeds
    };
    std::string keyBody = a.keyPem.substr(a.keyPem.find('\n') + 1);
    std::vector<Case> cases = {
        {"chain and key in one text", a.certPem + a.keyPem, a.certPem + a.keyPem, ""},
        {"key before chain", a.keyPem + a.certPem, a.keyPem + a.certPem, ""},
        {"empty", "", "", "use_certificate_chain"},
        {"garbage", "not a pem", "not a pem", "use_certificate_chain"},
        {"certificate without key", a.certPem, a.certPem, "use_private_key"},
        {"key of another certificate", a.certPem, b.keyPem, "use_private_key"},
        {"damaged key", a.certPem, "-----BEGIN PRIVATE KEY-----\nAAAA" + keyBody, "use_private_key"},
        {"damaged certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", a.keyPem,
         "use_certificate_chain"},
    };
    for (const auto& c : cases) {
        std::string error;
        auto server = KivWebSocketServer::SocketServer::Create(c.chain, c.key, error);
        EXPECT_EQ(server != nullptr, c.error.empty()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(Handshake, BindFailureIsReported) {
    EchoServer first;
    std::string error;
    auto second = KivWebSocketServer::SocketServer::Create(TestPem(), TestPem(), error);
    ASSERT_TRUE(second);
    second->config.address = "127.0.0.1";
    second->config.port = first.Port();
    second->config.reuseAddress = false;
    EXPECT_FALSE(second->Bind(error));
    EXPECT_NE(error.find("bind"), std::string::npos) << error;
    second->config.address = "not-an-address";
    EXPECT_FALSE(second->Bind(error));
}

TEST(Handshake, AcceptWaitsWhileOutOfDescriptorsAndRecovers) {
    CKivSettings::SetOverride("wss.request_timeout_ms", "300");
    EchoServer server;
    CKivSettings::SetOverride("wss.request_timeout_ms", std::nullopt);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    char byte;
    // One whole accept and time-out first, so that the sanitizer runtime has
    // checked these code paths while it can still open descriptors of its own.
    int warm = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(warm, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    setsockopt(warm, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(recv(warm, &byte, 1, 0), 0);
    close(warm);
    // Its object is gone before descriptors run short (nothing but the
    // connection waiting for the next accept exists): a sanitizer check of
    // an object being destroyed needs a descriptor of its own.
    for (int i = 0; i < 500 && server.Server().ConnectionObjects() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.Server().ConnectionObjects(), 1u);

    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Allow no descriptor above the ones in use, and take every free one below.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);

    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // The pending connection cannot be accepted: the I/O thread must wait, not spin.
    timespec t0{}, t1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    double cpu = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;

    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_LT(cpu, 0.3) << "CPU seconds used in one second while out of descriptors";

    // With descriptors back, the connection is accepted; silent, it is closed at the time-out.
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "expected the server to accept and then close";
    close(client);
}

// A peer that keeps each step inside its time-out but never completes the
// upgrade is closed at the handshake limit.
TEST(Handshake, StalledUpgradeIsClosedAtTheHandshakeLimit) {
    CKivSettings::SetOverride("wss.handshake_timeout_ms", "1500");
    EchoServer server;
    CKivSettings::SetOverride("wss.handshake_timeout_ms", std::nullopt);
    auto r = RunPeer(server.Port(), {"trickle", "0.2"});
    ASSERT_EQ(r.lines.size(), 1u) << r.Joined();
    ASSERT_EQ(r.lines[0].rfind("eof ", 0), 0u) << r.Joined();
    EXPECT_GT(SecondsOf(r.lines[0]), 1.2);
    EXPECT_LT(SecondsOf(r.lines[0]), 6.0) << "the per-step time-out alone would not end it";
    EXPECT_TRUE(server.Events().empty());
}

// Origins: an empty list takes any upgrade; a list takes only its own
// origins (default ports and letter case do not matter) and answers every
// other, and a request without Origin, 403.
TEST(Handshake, AllowedOriginsRefuseOthersWith403) {
    {
        EchoServer any;
        EXPECT_EQ(RunPeer(any.Port(), {"origins", "https://a.example", "-"}).Joined(),
                  "HTTP/1.1 101 Web Socket Protocol Handshake\nHTTP/1.1 101 Web Socket Protocol Handshake\n");
    }
    CKivSettings::SetOverride("wss.allowed_origins", "https://phone.example, http://127.0.0.1:8080 bad-entry");
    EchoServer server;
    CKivSettings::SetOverride("wss.allowed_origins", std::nullopt);
    auto r = RunPeer(server.Port(), {"origins", "https://phone.example", "HTTPS://Phone.Example:443",
                                     "http://127.0.0.1:8080", "https://evil.example", "http://127.0.0.1:8081",
                                     "https://phone.example.evil.example", "null", "-"});
    EXPECT_EQ(r.Joined(),
              "HTTP/1.1 101 Web Socket Protocol Handshake\nHTTP/1.1 101 Web Socket Protocol Handshake\n"
              "HTTP/1.1 101 Web Socket Protocol Handshake\nHTTP/1.1 403 Forbidden\nHTTP/1.1 403 Forbidden\n"
              "HTTP/1.1 403 Forbidden\nHTTP/1.1 403 Forbidden\nHTTP/1.1 403 Forbidden\n");
    EXPECT_EQ(server.Count("open"), 3u);
}

// One address holding 1,400 idle TCP connections, and opening a new one for
// each that is closed, does not keep a client from another address out.
TEST(Handshake, OneAddressCannotTakeTheOthersPlaces) {
    EchoServer server;
    auto r = RunPeer(server.Port(), {"flood", "1400", "15"});
    ASSERT_EQ(r.lines.size(), 2u) << r.Joined();
    int ok = 0, attempts = 0;
    ASSERT_EQ(sscanf(r.lines[0].c_str(), "client %d of %d", &ok, &attempts), 2) << r.Joined();
    EXPECT_GE(attempts, 10) << r.Joined();
    EXPECT_GE(ok * 100, attempts * 95) << r.Joined();
    // The gateway closed the attacker's connections above its bound at once.
    EXPECT_EQ(r.lines[1], "reconnects many");
}
