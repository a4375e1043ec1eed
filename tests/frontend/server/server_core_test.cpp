// The server core through its facade, with the real WebSocket front
// listening on 127.0.0.1: the start and stop sequences seen by a TLS
// WebSocket client, the synchronous error reports and their texts, the
// requests that only post, the port ranges, the route requests, the
// registration with a local name service, dispatcher errors through the
// event window, and waited requests once the worker accepts no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frontend/server/KivServerErrors.h"
#include "frontend/server/KivServerRTCLib.h"
#include "platform/KivMessageWindow.h"
#include "support/recording_http_server.h"
#include "support/wss_client.h"
#include "syslib/KivCertificate.h"
#include "syslib/KivDispatcherError.h"
#include "syslib/KivPortPoolUDP.h"
#include "syslib/KivSettings.h"
#include "webrtc/route/KivNetworkRouteLib.h"
#include "webrtc/session/KivBridgeSettings.h"
#include "webrtc/srtp/KivSrtpLibrary.h"

using namespace KivWebRTC;
using KivSystemLib::CKivSettings;

namespace {

struct SReport {
    std::string funcName, errorMsg;
    int code;
};

class RecordingServer : public CKivServerRTCLibEx {
public:
    void OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) override {
        reports.push_back({funcName, errorMsg, errorCode});
    }
    std::vector<SReport> reports;
};

// Dispatches what waits in the calling thread's queue.
void Pump() {
    KivPlatform::Message m;
    while (KivPlatform::PeekNextMessage(m)) KivPlatform::DispatchWindowMessage(m);
}

std::string TestPem() {
    static const std::string pem = [] {
        KivSystemLib::CKivPemPair pair;
        if (!KivSystemLib::MakeSelfSignedPem("gateway.test", 2, pair)) return std::string();
        return pair.certPem + pair.keyPem;
    }();
    return pem;
}

// Waits until the transport's I/O thread listens on the port.
bool WaitListening(int port, bool listening) {
    for (int i = 0; i < 200; ++i) {
        if (KivTest::TcpConnects(port) == listening) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Each test listens on ports of its own: tests run in parallel in one
// network namespace.
constexpr int kPortStartStop = 27101;
constexpr int kPortFirst = 27102;
constexpr int kPortSecond = 27103;
constexpr int kPortRoutes = 27104;
constexpr int kPortFailed = 27105;
constexpr int kPortRegister = 27106;
constexpr int kPortWindow = 27107;
constexpr int kPortOlder = 27108;
constexpr int kPortNewer = 27109;
constexpr int kPortEnded = 27110;
constexpr int kPortReload = 27111;

} // namespace

TEST(KivServerCore, BeforeInitialize) {
    RecordingServer server;
    EXPECT_EQ(server.GetClientCount(), 0);
    EXPECT_FALSE(server.AddNetworkRouteWebRTC("192.168.1.5", "203.0.113.7"));
    ASSERT_EQ(server.reports.size(), 1u);
    EXPECT_EQ(server.reports[0].funcName, "AddNetworkRouteWebRTC");
    EXPECT_EQ(server.reports[0].errorMsg, "KivVoIP is not initialized.");
    EXPECT_EQ(server.reports[0].code, 10);
    EXPECT_EQ(server.GetKivErrorCode(), 10);
    EXPECT_STREQ(server.GetKivErrorMsg().GetText(), "KivVoIP is not initialized.");
    EXPECT_FALSE(server.RegisterWebSocketIP());
    ASSERT_EQ(server.reports.size(), 2u);
    EXPECT_EQ(server.reports[1].funcName, "RegisterWebSocketIP");
    EXPECT_EQ(server.reports[1].code, 10);
    // No window yet: dispatcher errors are dropped.
    KivSystemLib::PostDispatcherError(KivSystemLib::kDispatcherErrTimer);
    Pump();
    EXPECT_EQ(server.reports.size(), 2u);
}

TEST(KivServerCore, PostedRequestsAndPortRanges) {
    RecordingServer server;
    struct Case {
        int mode;
        bool accepted;
        int after;
    } modes[] = {{2, false, 1}, {-1, false, 1}, {0, true, 0}, {5, false, 0}, {1, true, 1}};
    ASSERT_EQ(GetVideoFlowMode(), 1);
    for (const auto& c : modes) {
        EXPECT_EQ(server.AdjustVideoFlowMode(c.mode), c.accepted) << c.mode;
        server.GetKivErrorCode();  // a waited request runs after the posted one
        EXPECT_EQ(GetVideoFlowMode(), c.after) << c.mode;
    }
    const int code = server.GetKivErrorCode();
    EXPECT_TRUE(server.DiagnosticLog(true));
    EXPECT_TRUE(server.DiagnosticLog(false));
    EXPECT_EQ(server.GetKivErrorCode(), code);
    EXPECT_TRUE(server.reports.empty());

    // The SIP range rebuilds the same pool after the browser range.
    EXPECT_TRUE(server.SetListenPortRangeRTP(10000, 20000, 30000, 40000));
    std::vector<uint16_t> ports = KivSocketLib::CKivPortPoolUDP::Process().Ports();
    std::sort(ports.begin(), ports.end());
    ASSERT_EQ(ports.size(), 5001u);
    EXPECT_EQ(ports.front(), 30000);
    EXPECT_EQ(ports.back(), 40000);
    for (uint16_t p : ports) EXPECT_EQ(p % 2, 0);
    EXPECT_TRUE(server.SetListenPortRangeRTP(30001, 30001, 30001, 30001));
    EXPECT_TRUE(KivSocketLib::CKivPortPoolUDP::Process().Ports().empty());
    KivSocketLib::CKivPortPoolUDP::Process().Set(KivSocketLib::kPortPoolDefaultMin, KivSocketLib::kPortPoolDefaultMax);
}

TEST(KivServerCore, StartAndStopSeenByABrowser) {
    RecordingServer server;
    ASSERT_FALSE(TestPem().empty());
    ASSERT_FALSE(KivTest::TcpConnects(kPortStartStop));
    ASSERT_TRUE(server.Initialize("203.0.113.7", kPortStartStop, TestPem().c_str(), "/"));
    EXPECT_TRUE(server.reports.empty());
    EXPECT_STREQ(GetListenAddressWebRTC().GetText(), "203.0.113.7");
    EXPECT_EQ(CKivSrtpLibrary::Users(), 1);
    EXPECT_TRUE(ProcessRouteTable().RouteTable().IsPresent());
    ASSERT_TRUE(WaitListening(kPortStartStop, true));
    {
        KivTest::WssClient browser;
        ASSERT_TRUE(browser.Connect(kPortStartStop)) << browser.StatusLine();
        int count = 0;
        for (int i = 0; i < 200 && (count = server.GetClientCount()) != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(server.KeepAlive(true, 30));
        EXPECT_TRUE(server.KeepAlive(false, 0));
        EXPECT_FALSE(browser.EndedByServer(200));
        server.UnInitialize();
        EXPECT_TRUE(browser.EndedByServer(3000));
        EXPECT_EQ(server.GetClientCount(), 0);
        EXPECT_EQ(CKivSrtpLibrary::Users(), 0);
        EXPECT_FALSE(ProcessRouteTable().RouteTable().IsPresent());
        server.UnInitialize();  // a second stop changes nothing
        EXPECT_EQ(CKivSrtpLibrary::Users(), 0);
    }
    EXPECT_TRUE(WaitListening(kPortStartStop, false));
    KivTest::WssClient late;
    EXPECT_FALSE(late.Connect(kPortStartStop));
    EXPECT_TRUE(server.reports.empty());
}

TEST(KivServerCore, SecondInitializeMovesToTheNewPort) {
    RecordingServer server;
    ASSERT_TRUE(server.Initialize("", kPortFirst, TestPem().c_str(), ""));
    ASSERT_TRUE(WaitListening(kPortFirst, true));
    KivTest::WssClient first;
    ASSERT_TRUE(first.Connect(kPortFirst)) << first.StatusLine();
    ASSERT_TRUE(server.Initialize("", kPortSecond, TestPem().c_str(), ""));
    EXPECT_TRUE(first.EndedByServer(3000));  // the first server's connections went with it
    ASSERT_TRUE(WaitListening(kPortSecond, true));
    EXPECT_TRUE(WaitListening(kPortFirst, false));
    KivTest::WssClient second;
    EXPECT_TRUE(second.Connect(kPortSecond)) << second.StatusLine();
    EXPECT_FALSE(first.Connect(kPortFirst));
}

// A reload reaches the front only while it runs; a bad certificate is the
// parameter error and leaves the served one; the bind address of the
// WebSocket server is set apart from the reported listen address.
TEST(KivServerCore, ReloadCertificateAndBindAddress) {
    RecordingServer server;
    KivSystemLib::CKivPemPair renewed;
    ASSERT_TRUE(KivSystemLib::MakeSelfSignedPem("renewed.test", 2, renewed));
    const std::string renewedPem = renewed.certPem + renewed.keyPem;
    EXPECT_FALSE(server.ReloadCertificate(renewedPem.c_str()));
    ASSERT_EQ(server.reports.size(), 1u);
    EXPECT_EQ(server.reports[0].funcName, "ReloadCertificate");
    EXPECT_EQ(server.reports[0].code, kServerErrNotInitialized);

    EXPECT_TRUE(server.SetListenAddressWSS("127.0.0.1"));
    ASSERT_TRUE(server.Initialize("203.0.113.7", kPortReload, TestPem().c_str(), "/"));
    EXPECT_STREQ(GetListenAddressWebRTC().GetText(), "203.0.113.7");
    ASSERT_TRUE(WaitListening(kPortReload, true));
    KivTest::WssClient open;
    ASSERT_TRUE(open.Connect(kPortReload));
    EXPECT_EQ(open.PeerFingerprint(), KivSystemLib::CertificateFingerprintSha256(TestPem()));

    EXPECT_FALSE(server.ReloadCertificate("-----BEGIN CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\n"));
    ASSERT_EQ(server.reports.size(), 2u);
    EXPECT_EQ(server.reports[1].code, kServerErrParameter);
    ASSERT_TRUE(server.ReloadCertificate(renewedPem.c_str()));
    EXPECT_EQ(server.reports.size(), 2u);
    KivTest::WssClient next;
    ASSERT_TRUE(next.Connect(kPortReload));
    EXPECT_EQ(next.PeerFingerprint(), KivSystemLib::CertificateFingerprintSha256(renewed.certPem));
    EXPECT_FALSE(open.EndedByServer(200));
    int count = 0;
    for (int i = 0; i < 200 && (count = server.GetClientCount()) != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count, 2);
    server.UnInitialize();
    EXPECT_TRUE(server.SetListenAddressWSS(""));
}

TEST(KivServerCore, RoutesOnAStartedServer) {
    RecordingServer server;
    ASSERT_TRUE(server.Initialize("", kPortRoutes, TestPem().c_str(), "/"));
    struct Case {
        const char* assigned;
        const char* router;
        bool ok;
    } cases[] = {
        {"192.168.1.5", "203.0.113.7", true},
        {"10.0.0.2", "", true},
        {"0.0.0.0", "203.0.113.7", false},
        {"", "203.0.113.7", false},
        {"192.168.1.6", "0.0.0.0", false},
    };
    for (const auto& c : cases) {
        server.reports.clear();
        EXPECT_EQ(server.AddNetworkRouteWebRTC(c.assigned, c.router), c.ok) << c.assigned << " " << c.router;
        if (c.ok) {
            EXPECT_TRUE(server.reports.empty());
            continue;
        }
        ASSERT_EQ(server.reports.size(), 1u);
        EXPECT_EQ(server.reports[0].code, 0);
        EXPECT_EQ(server.reports[0].errorMsg, "Unknown Error Code: 0");
        EXPECT_EQ(server.GetKivErrorCode(), 0);
        EXPECT_STREQ(server.GetKivErrorMsg().GetText(), "Unknown Error Code: 0");
    }
    CNetworkRouteEntry entry;
    ASSERT_TRUE(ProcessRouteTable().RouteTable().Find("192.168.1.5", entry));
    EXPECT_STREQ(entry.routerIP.GetText(), "203.0.113.7");
    EXPECT_EQ(ProcessRouteTable().RouteTable().GetCount(), 2);
    server.UnInitialize();
    EXPECT_FALSE(ProcessRouteTable().RouteTable().IsPresent());
    server.reports.clear();
    EXPECT_FALSE(server.AddNetworkRouteWebRTC("192.168.1.5", "203.0.113.7"));
    ASSERT_EQ(server.reports.size(), 1u);
    EXPECT_EQ(server.reports[0].code, 10);
}

TEST(KivServerCore, FailedStartReportsTheFrontsCode) {
    RecordingServer server;
    struct Case {
        const char* cert;
    } cases[] = {
        {"/nonexistent/gateway.pem"},
        // A certificate with a key that is not PKCS #8 counts as a path.
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n-----BEGIN RSA PRIVATE KEY-----\nAAAA\n"
         "-----END RSA PRIVATE KEY-----\n"},
    };
    for (const auto& c : cases) {
        server.reports.clear();
        EXPECT_FALSE(server.Initialize("", kPortFailed, c.cert, "/"));
        ASSERT_EQ(server.reports.size(), 1u);
        EXPECT_EQ(server.reports[0].funcName, "Initialize");
        EXPECT_EQ(server.reports[0].code, kServerErrParameter);
        EXPECT_EQ(server.reports[0].errorMsg, "One of the provided parameter(s) value is not correct");
        EXPECT_EQ(server.GetKivErrorCode(), kServerErrParameter);
        EXPECT_FALSE(ProcessRouteTable().RouteTable().IsPresent());
        EXPECT_EQ(CKivSrtpLibrary::Users(), 0);
        EXPECT_FALSE(server.RegisterWebSocketIP());  // not running
        EXPECT_EQ(server.GetKivErrorCode(), 10);
    }
    EXPECT_FALSE(KivTest::TcpConnects(kPortFailed));
}

TEST(KivServerCore, RegistrationKeepsTheCodeOfAnEarlierFailure) {
    const std::string tag(36, 'T');
    CKivSettings::SetOverride("nameservice.tag", tag);
    // Nothing listens on port 1: no reply (16).
    CKivSettings::SetOverride("nameservice.host", std::string("127.0.0.1:1"));
    RecordingServer server;
    ASSERT_TRUE(server.Initialize("203.0.113.7", kPortRegister, TestPem().c_str(), "/"));
    EXPECT_FALSE(server.RegisterWebSocketIP());
    ASSERT_EQ(server.reports.size(), 1u);
    EXPECT_EQ(server.reports[0].funcName, "RegisterWebSocketIP");
    EXPECT_EQ(server.reports[0].code, 16);
    EXPECT_EQ(server.reports[0].errorMsg, "Failed to connect to build WebSocket URL, please re-try!");

    // A service that answers with the tag: success, and the code of the
    // failure stays.
    KivTest::RecordingHttpServer service(tag + "wss://gw.example.net/");
    CKivSettings::SetOverride("nameservice.host", service.Host());
    EXPECT_TRUE(server.RegisterWebSocketIP());
    EXPECT_EQ(server.reports.size(), 1u);
    EXPECT_EQ(server.GetKivErrorCode(), 16);
    ASSERT_EQ(service.Requests().size(), 1u);
    EXPECT_EQ(service.Requests()[0], "GET /KivDomainWebRTC/KivDomainWebRTC.ashx?I1=203.0.113.7&Ver=2.0 HTTP/1.1");

    // Stopped: not initialised (10), nothing sent.
    server.UnInitialize();
    EXPECT_FALSE(server.RegisterWebSocketIP());
    EXPECT_EQ(server.reports.back().code, 10);
    EXPECT_EQ(service.Requests().size(), 1u);
    CKivSettings::SetOverride("nameservice.host", std::nullopt);
    CKivSettings::SetOverride("nameservice.tag", std::nullopt);
}

TEST(KivServerCore, DispatcherErrorsThroughTheEventWindow) {
    RecordingServer server;
    ASSERT_TRUE(server.Initialize("", kPortWindow, TestPem().c_str(), "/"));
    server.AddNetworkRouteWebRTC("0.0.0.0", "");  // lastReportedCode 0
    server.reports.clear();
    std::thread worker([] { KivSystemLib::PostDispatcherError(KivSystemLib::kDispatcherErrWait); });
    worker.join();
    EXPECT_TRUE(server.reports.empty());  // arrives only when this thread pumps
    Pump();
    ASSERT_EQ(server.reports.size(), 1u);
    EXPECT_EQ(server.reports[0].funcName, "DispatcherFunc");
    EXPECT_EQ(server.reports[0].code, KivSystemLib::kDispatcherErrWait);
    EXPECT_STREQ(server.reports[0].errorMsg.c_str(),
                 KivSystemLib::GetDispatcherErrorText(KivSystemLib::kDispatcherErrWait).GetText());
    EXPECT_STREQ(server.GetKivErrorMsg().GetText(), "Unknown Error Code: 0");
    EXPECT_EQ(server.GetKivErrorCode(), 0);

    // A second Initialize first delivers what is queued for the old window.
    server.reports.clear();
    KivSystemLib::PostDispatcherError(KivSystemLib::kDispatcherErrSelect);
    ASSERT_TRUE(server.Initialize("", kPortWindow, TestPem().c_str(), "/"));
    ASSERT_EQ(server.reports.size(), 1u);
    EXPECT_EQ(server.reports[0].code, KivSystemLib::kDispatcherErrSelect);
    KivSystemLib::PostDispatcherError(KivSystemLib::kDispatcherErrProcess);
    Pump();
    ASSERT_EQ(server.reports.size(), 2u);
    EXPECT_EQ(server.reports[1].code, KivSystemLib::kDispatcherErrProcess);

    // After UnInitialize there is no window: dropped.
    server.UnInitialize();
    KivSystemLib::PostDispatcherError(KivSystemLib::kDispatcherErrProcess);
    Pump();
    EXPECT_EQ(server.reports.size(), 2u);
}

TEST(KivServerCore, DispatcherErrorsGoToTheNewestServer) {
    RecordingServer first;
    ASSERT_TRUE(first.Initialize("", kPortOlder, TestPem().c_str(), "/"));
    {
        RecordingServer second;
        // The newest server has no window yet: nothing is delivered.
        KivSystemLib::PostDispatcherError(KivSystemLib::kDispatcherErrTimer);
        Pump();
        EXPECT_TRUE(first.reports.empty());
        EXPECT_TRUE(second.reports.empty());
        ASSERT_TRUE(second.Initialize("", kPortNewer, TestPem().c_str(), "/"));
        KivSystemLib::PostDispatcherError(KivSystemLib::kDispatcherErrTimer);
        Pump();
        EXPECT_TRUE(first.reports.empty());
        ASSERT_EQ(second.reports.size(), 1u);
        EXPECT_EQ(second.reports[0].code, KivSystemLib::kDispatcherErrTimer);
        // Two servers, two workers: each answers for its own state.
        second.AddNetworkRouteWebRTC("0.0.0.0", "");
        EXPECT_EQ(second.GetKivErrorCode(), 0);
        EXPECT_EQ(first.GetKivErrorCode(), 0);
    }
    // Destroying either ends the delivery.
    KivSystemLib::PostDispatcherError(KivSystemLib::kDispatcherErrTimer);
    Pump();
    EXPECT_TRUE(first.reports.empty());
}

TEST(KivServerCore, WaitedRequestsOnceTheWorkerHasEnded) {
    RecordingServer server;
    server.AddNetworkRouteWebRTC("", "");
    ASSERT_EQ(server.GetKivErrorCode(), 10);
    server.GetMain()->StopThread(true);
    // Nothing waits: every request answers its initial result.
    EXPECT_EQ(server.GetKivErrorCode(), 0);
    EXPECT_EQ(server.GetClientCount(), 0);
    EXPECT_FALSE(server.KeepAlive(true, 10));
    EXPECT_FALSE(server.DiagnosticLog(true));
    EXPECT_TRUE(server.AdjustVideoFlowMode(1));
    server.reports.clear();
    EXPECT_FALSE(server.Initialize("", kPortEnded, TestPem().c_str(), "/"));
    ASSERT_EQ(server.reports.size(), 1u);
    EXPECT_EQ(server.reports[0].funcName, "Initialize");
    EXPECT_EQ(server.reports[0].code, 0);
}
