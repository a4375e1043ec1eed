// The WebSocket glue between the transport's I/O thread and the server
// worker thread: the connection registry, the certificate input of a start,
// connection events and event texts over TLS, and the keep-alive cycle on the
// test clock, against a real WebSocket client on 127.0.0.1.
#include "frontend/wss/KivConnectionRegistry.h"
#include "frontend/wss/KivWebSocketMain.h"
#include "frontend/wss/KivWebSocketServerLib.h"
#include "frontend/wss/support/WssTestServer.h"
#include "support/wss_client.h"
#include "syslib/worker_fixture.h"

#include "platform/KivClock.h"
#include "syslib/KivCertificate.h"
#include "syslib/KivSettings.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

using namespace KivWebSocketServer;
using KivSystemLib::CKivString;
using KivTest::TestWorker;
using KivTest::WssClient;

namespace {

struct Seen {
    std::string kind;  // "open", "text", "close"
    uint64_t id = 0;
    std::string text;
    int port = 0;
};

// Records what the glue hands to its owner (on the server worker thread).
class RecordingOwner : public CKivWebSocketServerLib {
public:
    std::vector<Seen> seen;
    void OnConnected(uint64_t id, const CKivString& address, int port) override {
        seen.push_back({"open", id, address.GetText(), port});
    }
    void OnText(uint64_t id, const CKivString& text) override { seen.push_back({"text", id, text.GetText(), 0}); }
    void OnDisconnected(uint64_t id) override { seen.push_back({"close", id, "", 0}); }
};

class Glue : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(worker.StartThread());
        worker.Run([&] { owner = new RecordingOwner(); });
    }
    void TearDown() override {
        worker.Run([&] { delete owner; });
        KivPlatform::TestClock::Uninstall();
    }

    bool Start(const std::string& cert, const std::string& path = "/") {
        bool ok = false;
        worker.Run([&] { ok = owner->Start("", 0, cert.c_str(), path.c_str()); });
        if (!ok) return false;
        for (int i = 0; i < 500 && Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Port() != 0;
    }
    unsigned short Port() { return owner->GetMain()->GetBoundPort(); }
    std::vector<Seen> Events() {
        std::vector<Seen> copy;
        worker.Run([&] { copy = owner->seen; });
        return copy;
    }
    size_t Count(const std::string& kind) {
        size_t n = 0;
        for (const Seen& s : Events()) n += s.kind == kind;
        return n;
    }
    // Waits until an event of the kind with this text (any text when empty) is seen.
    bool WaitFor(const std::string& kind, const std::string& text = "", size_t count = 1) {
        for (int i = 0; i < 1000; ++i) {
            size_t n = 0;
            for (const Seen& s : Events()) n += s.kind == kind && (text.empty() || s.text == text);
            if (n >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Moves the test clock on and waits until the worker has served every
    // timer that became due.
    void Advance(int ms) {
        KivPlatform::TestClock::AdvanceMs(ms);
        worker.Run([] {});
    }
    int RegistryCount() { return owner->GetRegistry()->GetCount(); }

    TestWorker worker;
    RecordingOwner* owner = nullptr;
};

std::string TempFile(const std::string& name, const std::string& body) {
    auto path = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << body;
    return path.string();
}

} // namespace

TEST(ConnectionRegistry, GivesIdsInOrderAndWrapsToOnePastTheLargest) {
    struct Case {
        uint64_t last;
        uint64_t next;
    } cases[] = {
        {0, 1},
        {1, 2},
        {41, 42},
        {std::numeric_limits<uint64_t>::max() - 2, std::numeric_limits<uint64_t>::max() - 1},
        {std::numeric_limits<uint64_t>::max() - 1, 1},
        {std::numeric_limits<uint64_t>::max(), 1},
    };
    for (const Case& c : cases) {
        CKivConnectionRegistry registry;
        registry.SetLastId(c.last);
        EXPECT_EQ(registry.Add(nullptr), c.next) << c.last;
        EXPECT_EQ(registry.GetLastId(), c.next);
    }
}

TEST(ConnectionRegistry, EntriesComeAndGoWithTheirFlags) {
    CKivConnectionRegistry registry;
    auto c1 = std::shared_ptr<Connection>();
    EXPECT_EQ(registry.Add(c1), 1u);
    EXPECT_EQ(registry.Add(c1), 2u);
    EXPECT_EQ(registry.Add(c1), 3u);
    EXPECT_EQ(registry.GetCount(), 3);
    for (const auto& e : registry.Snapshot()) EXPECT_EQ(e.alive, 0);
    registry.SetAllAliveFlags(1);
    EXPECT_TRUE(registry.SetAliveFlag(2, 0));
    EXPECT_FALSE(registry.SetAliveFlag(9, 0));
    int waiting = 0;
    for (const auto& e : registry.Snapshot()) waiting += e.alive;
    EXPECT_EQ(waiting, 2);
    EXPECT_TRUE(registry.Remove(2));
    EXPECT_FALSE(registry.Remove(2));
    EXPECT_FALSE(registry.Remove(0));
    std::shared_ptr<Connection> out;
    EXPECT_FALSE(registry.FindConnection(2, out));
    EXPECT_EQ(registry.GetCount(), 2);
    // An id already present (after the counter was set back) gets no second entry.
    registry.SetLastId(0);
    EXPECT_EQ(registry.Add(c1), 1u);
    EXPECT_EQ(registry.GetCount(), 2);
    registry.Lock();
    registry.Clear();
    registry.Unlock();
    EXPECT_EQ(registry.GetCount(), 0);
    EXPECT_EQ(registry.Add(c1), 2u);
}

TEST_F(Glue, CertificateInputDecidesWhetherTheServerStarts) {
    const std::string pem = KivWssTest::TestPem();
    std::string rsaForm = pem;
    rsaForm.replace(rsaForm.find("BEGIN PRIVATE KEY"), 17, "BEGIN RSA PRIVATE KEY");
    rsaForm.replace(rsaForm.find("END PRIVATE KEY"), 15, "END RSA PRIVATE KEY");
    std::string oversized = pem + std::string(16001 - pem.size(), '\n');
    const std::string goodFile = TempFile("kiv_glue_good_", pem);
    const std::string junkFile = TempFile("kiv_glue_junk_", "not a certificate\n");
    // The key first, then padding that cuts the certificate at 16,000 bytes.
    const std::string keyOnly = pem.substr(pem.find("-----BEGIN PRIVATE KEY"));
    const std::string certOnly = pem.substr(0, pem.find("-----BEGIN PRIVATE KEY"));
    const std::string cutFile = TempFile("kiv_glue_cut_", keyOnly + std::string(16000 - keyOnly.size() - 10, '\n') + certOnly);
    struct Case {
        const char* what;
        std::string input;
        bool starts;
    } cases[] = {
        {"empty: the installation's default", "", true},
        {"PEM text with a PKCS #8 key and a certificate", pem, true},
        {"an RSA-form key makes the text a path, which does not exist", rsaForm, false},
        {"PEM text longer than the buffer", oversized, false},
        {"a readable PEM file", goodFile, true},
        {"a file that does not exist", "/nonexistent/kiv-cert.pem", false},
        {"a file without a certificate and key", junkFile, false},
        {"a file cut at 16,000 bytes inside its certificate", cutFile, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Start(c.input), c.starts) << c.what;
        if (c.starts) {
            WssClient client;
            EXPECT_TRUE(client.Connect(Port())) << c.what;
        }
        worker.Run([&] { owner->GetMain()->Stop(); });
        EXPECT_FALSE(owner->GetMain()->IsRunning());
    }
    std::remove(goodFile.c_str());
    std::remove(junkFile.c_str());
    std::remove(cutFile.c_str());
}

// A port that can't be bound and a path that is no valid pattern fail the
// start: nothing listens and the glue is not running.
TEST_F(Glue, UnbindablePortsAndInvalidPatternsFailTheStart) {
    std::string pem = KivWssTest::TestPem();
    std::string error;
    auto holder = KivWebSocketServer::SocketServer::Create(pem, pem, error);
    ASSERT_TRUE(holder);
    holder->config.port = 0;
    holder->config.reuseAddress = false;
    ASSERT_TRUE(holder->Bind(error)) << error;
    const int taken = holder->LocalPort();
    using E = CKivWebSocketMain::StartError;
    struct Case {
        int port;
        const char* path;
        E error;
    } cases[] = {{-1, "/", E::Listen}, {65536, "/", E::Listen}, {70000, "/", E::Listen},
                 {taken, "/", E::Listen}, {0, "/a(b", E::Pattern}};
    for (const Case& c : cases) {
        bool ok = true;
        worker.Run([&] { ok = owner->Start("", c.port, pem.c_str(), c.path); });
        EXPECT_FALSE(ok) << c.port << " " << c.path;
        EXPECT_EQ(owner->GetMain()->GetStartError(), c.error) << c.port << " " << c.path;
        EXPECT_FALSE(owner->GetMain()->IsRunning()) << c.port;
        EXPECT_EQ(Port(), 0) << c.port;
    }
    // The same glue starts again once the port is free.
    ASSERT_TRUE(Start(pem));
    EXPECT_EQ(owner->GetMain()->GetStartError(), E::None);
}

// Upgrades above the cap are refused; once one session goes, the next is
// served.
TEST_F(Glue, UpgradesAboveTheCapAreRefused) {
    KivSystemLib::CKivSettings::SetOverride("wss.max_connections", "2");
    ASSERT_TRUE(Start(KivWssTest::TestPem()));
    KivSystemLib::CKivSettings::SetOverride("wss.max_connections", std::nullopt);
    WssClient a, b, over;
    ASSERT_TRUE(a.Connect(Port()));
    ASSERT_TRUE(b.Connect(Port()));
    EXPECT_FALSE(over.Connect(Port(), "/", 3000));
    a.Disconnect();
    ASSERT_TRUE(WaitFor("close"));
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        WssClient next;
        served = next.Connect(Port(), "/", 3000);
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
}

// The empty certificate text: the installation's chain and key when both are
// set, one self-signed pair made once per process when neither is.
TEST_F(Glue, EmptyCertificateTextUsesTheInstallationsPair) {
    KivSystemLib::CKivPemPair pair;
    ASSERT_TRUE(KivSystemLib::MakeSelfSignedPem("installation", 30, pair));
    KivSystemLib::CKivSettings::SetOverride("wss.cert_pem", pair.certPem);
    KivSystemLib::CKivSettings::SetOverride("wss.key_pem", pair.keyPem);
    ASSERT_TRUE(Start(""));
    WssClient client;
    ASSERT_TRUE(client.Connect(Port()));
    EXPECT_EQ(client.PeerFingerprint(), KivSystemLib::CertificateFingerprintSha256(pair.certPem));
    client.Disconnect();

    // Only one of the two set is refused.
    KivSystemLib::CKivSettings::SetOverride("wss.key_pem", std::nullopt);
    EXPECT_FALSE(Start(""));
    KivSystemLib::CKivSettings::SetOverride("wss.cert_pem", std::nullopt);
    KivSystemLib::CKivSettings::SetOverride("wss.key_pem", pair.keyPem);
    EXPECT_FALSE(Start(""));

    KivSystemLib::CKivSettings::SetOverride("wss.cert_pem", std::nullopt);
    KivSystemLib::CKivSettings::SetOverride("wss.key_pem", std::nullopt);
    std::string generated[2];
    for (std::string& fingerprint : generated) {
        ASSERT_TRUE(Start(""));
        WssClient other;
        ASSERT_TRUE(other.Connect(Port()));
        fingerprint = other.PeerFingerprint();
    }
    EXPECT_FALSE(generated[0].empty());
    EXPECT_NE(generated[0], KivSystemLib::CertificateFingerprintSha256(pair.certPem));
    EXPECT_EQ(generated[0], generated[1]);
}

TEST_F(Glue, PathPatternAndRestart) {
    ASSERT_TRUE(Start(KivWssTest::TestPem(), ""));
    EXPECT_EQ(owner->GetMain()->GetPathPattern(), "/");
    {
        WssClient root, other;
        EXPECT_TRUE(root.Connect(Port(), "/"));
        EXPECT_FALSE(other.Connect(Port(), "/other"));
    }
    // A second start stops the first and listens again.
    ASSERT_TRUE(Start(KivWssTest::TestPem(), "/phone/[0-9]+"));
    WssClient a, b;
    EXPECT_TRUE(a.Connect(Port(), "/phone/12"));
    EXPECT_FALSE(b.Connect(Port(), "/phone/x"));
}

TEST_F(Glue, ConnectionEventsTextsAndSendsOverTls) {
    ASSERT_TRUE(Start(KivWssTest::TestPem()));
    WssClient client;
    ASSERT_TRUE(client.Connect(Port()));
    ASSERT_TRUE(WaitFor("open"));
    Seen open = Events()[0];
    EXPECT_EQ(open.id, 1u);
    EXPECT_EQ(open.text, "127.0.0.1");
    EXPECT_EQ(open.port, client.LocalPort());
    EXPECT_EQ(RegistryCount(), 1);

    // What the owner receives of each text: the word is consumed, other
    // letter case is an ordinary text, a zero byte ends it, a binary frame
    // counts as text.
    ASSERT_TRUE(client.SendText(kKeepAliveWord));
    ASSERT_TRUE(client.SendText("kivwebphonealive"));
    ASSERT_TRUE(client.SendText(std::string("before\0after", 12)));
    ASSERT_TRUE(client.SendFrame(0x82, "binary"));
    ASSERT_TRUE(client.SendText("{\"FuncName\":\"x\"}"));
    ASSERT_TRUE(WaitFor("text", "{\"FuncName\":\"x\"}"));
    std::vector<std::string> texts;
    for (const Seen& s : Events())
        if (s.kind == "text") {
            texts.push_back(s.text);
            EXPECT_EQ(s.id, 1u);
        }
    EXPECT_EQ(texts, (std::vector<std::string>{"kivwebphonealive", "before", "binary", "{\"FuncName\":\"x\"}"}));

    // Event texts go out as one text frame; ids that are not registered drop them.
    bool sent = false, unknown = true;
    worker.Run([&] {
        sent = owner->GetMain()->SendTextTo(1, "event one");
        unknown = owner->GetMain()->SendTextTo(7, "nobody");
    });
    EXPECT_TRUE(sent);
    EXPECT_FALSE(unknown);
    uint8_t first = 0;
    std::string payload;
    ASSERT_TRUE(client.ReadFrame(first, payload));
    EXPECT_EQ(first, 0x81);
    EXPECT_EQ(payload, "event one");

    // The browser's close: one disconnection, the entry gone.
    ASSERT_TRUE(client.SendClose(1000));
    ASSERT_TRUE(WaitFor("close"));
    EXPECT_EQ(RegistryCount(), 0);
    worker.Run([&] { sent = owner->GetMain()->SendTextTo(1, "late"); });
    EXPECT_FALSE(sent);

    // A second connection gets the next id; a TCP drop without a close frame
    // ends it as a close does.
    WssClient second;
    ASSERT_TRUE(second.Connect(Port()));
    ASSERT_TRUE(WaitFor("open", "", 2));
    EXPECT_EQ(Events().back().id, 2u);
    second.Disconnect();
    ASSERT_TRUE(WaitFor("close", "", 2));
    EXPECT_EQ(Events().back().id, 2u);
    EXPECT_EQ(RegistryCount(), 0);
}

TEST_F(Glue, CloseConnectionSendsStatus1000AndTheAnswerIsNoSecondDisconnection) {
    ASSERT_TRUE(Start(KivWssTest::TestPem()));
    WssClient client;
    ASSERT_TRUE(client.Connect(Port()));
    ASSERT_TRUE(WaitFor("open"));
    worker.Run([&] { owner->GetMain()->CloseConnection(1); });
    EXPECT_EQ(RegistryCount(), 0);
    std::string text;
    EXPECT_FALSE(client.ReadText(text));
    EXPECT_EQ(client.closeStatus, 1000);
    ASSERT_TRUE(client.SendClose(1000));
    // The glue itself reports nothing for a close it started; the answer
    // finds no entry either.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Count("close"), 0u);
}

TEST_F(Glue, StopClosesEveryConnectionAndEmptiesTheRegistry) {
    ASSERT_TRUE(Start(KivWssTest::TestPem()));
    WssClient a, b;
    ASSERT_TRUE(a.Connect(Port()));
    ASSERT_TRUE(b.Connect(Port()));
    ASSERT_TRUE(WaitFor("open", "", 2));
    EXPECT_EQ(RegistryCount(), 2);
    bool sent = true;
    worker.Run([&] {
        owner->GetMain()->Stop();
        sent = owner->GetMain()->SendTextTo(1, "after stop");
    });
    EXPECT_FALSE(sent);
    EXPECT_EQ(RegistryCount(), 0);
    EXPECT_FALSE(owner->GetMain()->IsRunning());
    std::string text;
    EXPECT_FALSE(a.ReadText(text));
    WssClient c;
    EXPECT_FALSE(c.Connect(Port() ? Port() : 1));
}

TEST_F(Glue, KeepAlivePeriods) {
    struct Case {
        bool enable;
        int seconds;
        int periodMs;
    } cases[] = {{true, 0, 4000}, {true, 3, 4000}, {true, -5, 4000}, {true, 4, 4000}, {true, 30, 30000}};
    for (const Case& c : cases) {
        bool result = false;
        int period = 0;
        worker.Run([&] {
            result = owner->GetMain()->KeepAlive(c.enable, c.seconds);
            period = owner->GetMain()->GetKeepAlivePeriodMs();
        });
        EXPECT_TRUE(result);
        EXPECT_EQ(period, c.periodMs) << c.seconds;
    }
    bool result = false;
    worker.Run([&] { result = owner->GetMain()->KeepAlive(false, 10); });
    EXPECT_TRUE(result);
}

// With the default 20-second period: a browser that answers between checks
// stays; one that never answers (or answers in the wrong letter case) is
// closed with status 1000 at the second check after its opening, and its
// owner hears of it once.
TEST_F(Glue, KeepAliveCycleClosesSilentConnections) {
    KivPlatform::TestClock::Install();
    ASSERT_TRUE(Start(KivWssTest::TestPem()));
    WssClient answering, silent, wrongCase;
    ASSERT_TRUE(answering.Connect(Port()));
    ASSERT_TRUE(silent.Connect(Port()));
    ASSERT_TRUE(wrongCase.Connect(Port()));
    ASSERT_TRUE(WaitFor("open", "", 3));
    auto expectWord = [](WssClient& c, const char* who) {
        std::string text;
        ASSERT_TRUE(c.ReadText(text)) << who;
        EXPECT_EQ(text, kKeepAliveWord) << who;
    };
    int sync = 0;
    // Both answers reach the worker before the clock moves on.
    auto answer = [&](bool wrongCaseOpen) {
        ASSERT_TRUE(answering.SendText(kKeepAliveWord));
        if (wrongCaseOpen) ASSERT_TRUE(wrongCase.SendText("KIVWEBPHONEALIVE"));
        const std::string marker = "sync" + std::to_string(++sync);
        ASSERT_TRUE(answering.SendText(marker));
        ASSERT_TRUE(WaitFor("text", marker));
    };
    for (int cycle = 0; cycle < 3; ++cycle) {
        Advance(19999);
        Advance(1);  // step 2001
        expectWord(answering, "answering");
        if (cycle < 2) expectWord(silent, "silent");
        if (cycle < 2) expectWord(wrongCase, "wrong case");
        answer(cycle < 2);
        Advance(20000);  // step 2002
        expectWord(answering, "answering");
        if (cycle < 2) expectWord(silent, "silent");
        if (cycle < 2) expectWord(wrongCase, "wrong case");
        answer(cycle < 2);
        Advance(20000);  // step 2012: the check
        if (cycle == 0) {
            EXPECT_EQ(Count("close"), 0u) << "new connections are judged at the second check";
            EXPECT_EQ(RegistryCount(), 3);
        }
        if (cycle == 1) {
            ASSERT_TRUE(WaitFor("close", "", 2));
            std::string text;
            EXPECT_FALSE(silent.ReadText(text));
            EXPECT_EQ(silent.closeStatus, 1000);
            EXPECT_FALSE(wrongCase.ReadText(text));
            EXPECT_EQ(wrongCase.closeStatus, 1000);
            silent.SendClose(1000);
            wrongCase.SendClose(1000);
            EXPECT_EQ(RegistryCount(), 1);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<uint64_t> closed;
    for (const Seen& s : Events())
        if (s.kind == "close") closed.push_back(s.id);
    EXPECT_EQ(closed, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(RegistryCount(), 1);
}

TEST_F(Glue, DisabledKeepAliveSendsNothingAndEnablingArmsTheFirstStep) {
    KivPlatform::TestClock::Install();
    ASSERT_TRUE(Start(KivWssTest::TestPem()));
    WssClient client;
    ASSERT_TRUE(client.Connect(Port()));
    ASSERT_TRUE(WaitFor("open"));
    worker.Run([&] { owner->GetMain()->KeepAlive(false, 0); });
    for (int i = 0; i < 9; ++i) Advance(20000);
    EXPECT_EQ(RegistryCount(), 1);
    client.SetReadTimeout(300);
    std::string text;
    EXPECT_FALSE(client.ReadText(text)) << "no word while disabled: " << text;
    client.SetReadTimeout(10000);
    worker.Run([&] { owner->GetMain()->KeepAlive(true, 5); });
    Advance(4999);
    Advance(1);
    ASSERT_TRUE(client.ReadText(text));
    EXPECT_EQ(text, kKeepAliveWord);
}

// KeepAlive called in the middle of a cycle restarts it: one chain of steps
// runs, so a browser that answers once between checks is never closed, and
// the word goes out twice per cycle.
TEST_F(Glue, KeepAliveMidCycleKeepsOneChain) {
    KivPlatform::TestClock::Install();
    ASSERT_TRUE(Start(KivWssTest::TestPem()));
    WssClient client;
    ASSERT_TRUE(client.Connect(Port()));
    ASSERT_TRUE(WaitFor("open"));
    Advance(20000);  // step 2001 of the first chain: 2002 is armed now
    std::string text;
    ASSERT_TRUE(client.ReadText(text));
    worker.Run([&] { owner->GetMain()->KeepAlive(true, 10); });
    client.SetReadTimeout(200);
    int words = 0;
    int sync = 0;
    for (int period = 0; period < 12; ++period) {
        Advance(10000);
        while (client.ReadText(text)) {
            if (text != kKeepAliveWord) continue;
            ++words;
            ASSERT_TRUE(client.SendText(kKeepAliveWord));
            const std::string marker = "sync" + std::to_string(++sync);
            ASSERT_TRUE(client.SendText(marker));
            ASSERT_TRUE(WaitFor("text", marker));
        }
    }
    EXPECT_EQ(words, 8);  // four cycles of three periods, two words each
    EXPECT_EQ(Count("close"), 0u);
    EXPECT_EQ(RegistryCount(), 1);
}

namespace {

// The pair with its key in the traditional form ("BEGIN EC PRIVATE KEY").
std::string TraditionalKeyPem(const KivSystemLib::CKivPemPair& pair) {
    BIO* in = BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    BIO* out = BIO_new(BIO_s_mem());
    std::string text;
    if (key && PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(out, &data);
        text.assign(data, static_cast<size_t>(n));
    }
    BIO_free(out);
    EVP_PKEY_free(key);
    return text;
}

} // namespace

// A reloaded certificate is the one of every connection that opens after it;
// an open connection goes on with its own; input that is no usable pair
// leaves the current one.
TEST_F(Glue, ReloadedCertificateServesNewConnectionsWhileOpenOnesGoOn) {
    KivSystemLib::CKivPemPair first, second;
    ASSERT_TRUE(KivSystemLib::MakeSelfSignedPem("first", 30, first));
    ASSERT_TRUE(KivSystemLib::MakeSelfSignedPem("second", 30, second));
    const std::string secondPem = second.certPem + TraditionalKeyPem(second);
    ASSERT_NE(secondPem.find("BEGIN EC PRIVATE KEY"), std::string::npos);
    bool reloaded = true;
    worker.Run([&] { reloaded = owner->GetMain()->ReloadCertificate(CKivString(secondPem.c_str())); });
    EXPECT_FALSE(reloaded) << "reloaded before any start";
    ASSERT_TRUE(Start(first.certPem + first.keyPem));
    WssClient open;
    ASSERT_TRUE(open.Connect(Port()));
    EXPECT_EQ(open.PeerFingerprint(), KivSystemLib::CertificateFingerprintSha256(first.certPem));
    ASSERT_TRUE(WaitFor("open"));

    worker.Run([&] { reloaded = owner->GetMain()->ReloadCertificate(CKivString(secondPem.c_str())); });
    ASSERT_TRUE(reloaded);
    const std::string secondPrint = KivSystemLib::CertificateFingerprintSha256(second.certPem);
    {
        WssClient next;
        ASSERT_TRUE(next.Connect(Port()));
        EXPECT_EQ(next.PeerFingerprint(), secondPrint);
    }
    ASSERT_TRUE(open.SendText("still here"));
    EXPECT_TRUE(WaitFor("text", "still here"));

    const std::string mismatched = first.certPem + second.keyPem;
    for (const std::string& bad : {std::string("not a certificate"), mismatched, TempFile("kiv-reload-bad", "x")}) {
        worker.Run([&] { reloaded = owner->GetMain()->ReloadCertificate(CKivString(bad.c_str())); });
        EXPECT_FALSE(reloaded) << bad;
        WssClient next;
        ASSERT_TRUE(next.Connect(Port()));
        EXPECT_EQ(next.PeerFingerprint(), secondPrint);
    }
    ASSERT_TRUE(open.SendText("and here"));
    EXPECT_TRUE(WaitFor("text", "and here"));
    // The four connections made after the start have closed; the first is still registered.
    EXPECT_TRUE(WaitFor("close", "", 4));
    EXPECT_EQ(Count("close"), 4u);
    EXPECT_EQ(RegistryCount(), 1);
}

// The bind address: that address only; one that is no address of this
// machine fails the start as a listen failure.
TEST_F(Glue, BindAddressIsTheOnlyOneListenedOn) {
    worker.Run([&] { owner->GetMain()->SetBindAddress("127.0.0.2"); });
    ASSERT_TRUE(Start(KivWssTest::TestPem()));
    EXPECT_FALSE(KivTest::TcpConnects(Port()));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port());
    a.sin_addr.s_addr = htonl(0x7F000002);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
    worker.Run([&] { owner->GetMain()->Stop(); });
    for (const char* address : {"192.0.2.77", "not-an-address"}) {
        worker.Run([&] { owner->GetMain()->SetBindAddress(address); });
        EXPECT_FALSE(Start(KivWssTest::TestPem())) << address;
        EXPECT_EQ(owner->GetMain()->GetStartError(), CKivWebSocketMain::StartError::Listen) << address;
    }
}
