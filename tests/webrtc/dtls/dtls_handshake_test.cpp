// Two end points over loopback UDP: the handshake in both role pairings with
// the cookie exchange, the same key material on both sides, SRTP and SRTCP
// both ways, the mandatory fingerprint check and retransmission of lost flights.
#include "webrtc/dtls/DtlsTestPeer.h"

#include "syslib/KivCertificate.h"
#include "webrtc/dtls/KivContextDTLS.h"
#include "webrtc/srtp/KivSrtpLibrary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace KivWebRTC;
using KivTest::Bytes;
using KivTest::TestEndPoint;

namespace {

class DtlsHandshake : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CKivSrtpLibrary::Start());
        ASSERT_TRUE(CreateServerContextDTLS());
        ASSERT_TRUE(CreateClientContextDTLS());
        ASSERT_TRUE(GetLocalFingerprintDTLS(KIV_DTLS_ROLE_SERVER, serverHash, serverFp));
        ASSERT_TRUE(GetLocalFingerprintDTLS(KIV_DTLS_ROLE_CLIENT, clientHash, clientFp));
    }
    void TearDown() override {
        FreeContextsDTLS();
        CKivSrtpLibrary::Stop();
    }

    // Each side expects the other's certificate, as the two SDPs would say.
    void ExpectEachOther(TestEndPoint& server, TestEndPoint& client) {
        ASSERT_TRUE(server.SetPeerFingerprintDTLS(clientHash, clientFp));
        ASSERT_TRUE(client.SetPeerFingerprintDTLS(serverHash, serverFp));
    }
    void StartBoth(TestEndPoint& server, TestEndPoint& client) {
        ASSERT_TRUE(server.Start(client.addr));
        ASSERT_TRUE(client.Start(server.addr));
    }

    std::string serverHash, serverFp, clientHash, clientFp;
};

// Media both ways for two SSRCs; each packet must come out as it went in.
void ExpectMediaBothWays(TestEndPoint& a, TestEndPoint& b) {
    struct Sent {
        TestEndPoint* from;
        TestEndPoint* to;
        std::vector<Bytes> rtp, rtcp;
    } ways[2] = {{&a, &b, {}, {}}, {&b, &a, {}, {}}};
    for (Sent& w : ways) {
        for (unsigned int ssrc : {0x11111111u, 0x22222222u}) {
            for (unsigned short seq = 1; seq <= 3; ++seq) {
                w.rtp.push_back(KivTest::MakeRtp(ssrc == 0x11111111u ? 0 : 96, seq, ssrc, 160));
                w.from->ProtectRTP(w.rtp.back().data(), static_cast<int>(w.rtp.back().size()), w.from->role);
            }
            w.rtcp.push_back(KivTest::MakeRtcp(ssrc));
            w.from->ProtectRTCP(w.rtcp.back().data(), static_cast<int>(w.rtcp.back().size()), w.from->role);
        }
    }
    ASSERT_TRUE(KivTest::Pump(
        {&a, &b},
        [&] { return a.rtp.size() + a.rtcp.size() >= 8 && b.rtp.size() + b.rtcp.size() >= 8; }, 3000));
    for (Sent& w : ways) {
        EXPECT_EQ(w.to->rtp, w.rtp);
        EXPECT_EQ(w.to->rtcp, w.rtcp);
        EXPECT_EQ(w.to->rtpFailures, 0);
        EXPECT_EQ(w.to->rtcpFailures, 0);
    }
    // What went over the wire was protected, not the plain packet.
    EXPECT_NE(b.received.back(), ways[0].rtcp.back());
}

TEST_F(DtlsHandshake, BothRolePairingsAgreeOnKeysAndCarryMedia) {
    for (bool firstIsServer : {true, false}) {
        SCOPED_TRACE(firstIsServer ? "first end point is the server" : "first end point is the client");
        TestEndPoint first(firstIsServer ? KIV_DTLS_ROLE_SERVER : KIV_DTLS_ROLE_CLIENT);
        TestEndPoint second(firstIsServer ? KIV_DTLS_ROLE_CLIENT : KIV_DTLS_ROLE_SERVER);
        TestEndPoint& server = firstIsServer ? first : second;
        TestEndPoint& client = firstIsServer ? second : first;
        ExpectEachOther(server, client);
        StartBoth(server, client);
        ASSERT_TRUE(KivTest::Pump({&first, &second}, [&] { return BothSettled(server, client); }, 5000));
        ASSERT_FALSE(server.failed);
        ASSERT_FALSE(client.failed);
        ASSERT_EQ(server.keys.size(), 60u);
        EXPECT_EQ(server.keys, client.keys);
        EXPECT_TRUE(server.IsFinishedDTLS());
        EXPECT_TRUE(client.IsFinishedDTLS());

        // Cookie exchange: the first ClientHello has no cookie and is answered
        // with a HelloVerifyRequest; the second carries a 32-byte cookie.
        ASSERT_GE(client.sent.size(), 2u);
        ASSERT_EQ(KivTest::HandshakeType(server.sent[0]), 3); // hello_verify_request
        ASSERT_EQ(KivTest::HandshakeType(client.sent[0]), 1);
        ASSERT_EQ(KivTest::HandshakeType(client.sent[1]), 1);
        const size_t cookieLengthAt = 13 + 12 + 2 + 32 + 1; // after version, random, empty session id
        ASSERT_GT(client.sent[1].size(), cookieLengthAt);
        EXPECT_EQ(client.sent[0][cookieLengthAt], 0);
        EXPECT_EQ(client.sent[1][cookieLengthAt], 32);

        ExpectMediaBothWays(first, second);
    }
}

TEST_F(DtlsHandshake, WrongOrMissingFingerprintGivesNoKeys) {
    std::string otherFp; // a valid certificate that neither side presents
    {
        KivSystemLib::CKivPemPair other;
        ASSERT_TRUE(KivSystemLib::MakeSelfSignedPem("other", 30, other));
        otherFp = KivSystemLib::CertificateFingerprintSha256(other.certPem);
    }
    struct Case {
        const char* name;
        bool serverSide; // whose expectation is wrong
        std::string hash, value;
    } cases[] = {
        {"server expects none", true, "", ""},
        {"client expects none", false, "", ""},
        {"server expects another certificate", true, "sha-256", otherFp},
        {"client expects another certificate", false, "sha-256", otherFp},
        {"unknown hash name", false, "md5", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF"},
        {"hash name of a different length", true, "sha-1", clientFp},
        {"malformed value", false, "sha-256", "not a fingerprint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEndPoint server(KIV_DTLS_ROLE_SERVER), client(KIV_DTLS_ROLE_CLIENT);
        if (c.serverSide) {
            if (!c.hash.empty()) server.SetPeerFingerprintDTLS(c.hash, c.value);
            ASSERT_TRUE(client.SetPeerFingerprintDTLS(serverHash, serverFp));
        } else {
            ASSERT_TRUE(server.SetPeerFingerprintDTLS(clientHash, clientFp));
            if (!c.hash.empty()) client.SetPeerFingerprintDTLS(c.hash, c.value);
        }
        StartBoth(server, client);
        KivTest::Pump({&server, &client}, [&] { return server.failed && client.failed; }, 2500);
        EXPECT_TRUE(server.keys.empty());
        EXPECT_TRUE(client.keys.empty());
        EXPECT_TRUE(c.serverSide ? server.failed : client.failed);
        EXPECT_FALSE(server.IsFinishedDTLS() || client.IsFinishedDTLS());
    }
}

TEST_F(DtlsHandshake, LostFlightsAreRetransmitted) {
    // Which datagrams each side loses, the first time it sends one of the kind.
    struct Case {
        const char* name;
        std::function<bool(const Bytes&)> clientLoses, serverLoses;
    };
    auto firstOf = [](std::function<bool(const Bytes&)> kind, int count = 1) {
        auto left = std::make_shared<int>(count);
        return [kind, left](const Bytes& d) {
            if (*left > 0 && kind(d)) {
                --*left;
                return true;
            }
            return false;
        };
    };
    auto any = [](const Bytes&) { return true; };
    auto serverHello = [](const Bytes& d) { return KivTest::HandshakeType(d) == 2; };
    // The server's last flight: the datagram with its ChangeCipherSpec and Finished.
    auto lastFlight = [](const Bytes& d) { return KivTest::HasRecordType(d, 20); };
    const Case cases[] = {
        {"first ClientHello and first HelloVerifyRequest", firstOf(any), firstOf(any)},
        {"ClientHello with the cookie", firstOf([](const Bytes& d) { return KivTest::HandshakeType(d) == 1; }, 2),
         nullptr},
        {"server's first flight after the cookie", nullptr, firstOf(serverHello)},
        {"server's last flight", nullptr, firstOf(lastFlight)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEndPoint server(KIV_DTLS_ROLE_SERVER), client(KIV_DTLS_ROLE_CLIENT);
        client.drop = c.clientLoses;
        server.drop = c.serverLoses;
        ExpectEachOther(server, client);
        StartBoth(server, client);
        ASSERT_TRUE(KivTest::Pump({&server, &client}, [&] { return BothSettled(server, client); }, 12000));
        EXPECT_GT(client.dropped + server.dropped, 0);
        EXPECT_FALSE(server.failed || client.failed);
        ASSERT_EQ(client.keys.size(), 60u);
        EXPECT_EQ(server.keys, client.keys);
    }
}

TEST_F(DtlsHandshake, CookieIsBoundToTheClientsAddress) {
    // A ClientHello with a valid cookie, taken from a handshake.
    Bytes helloWithCookie;
    {
        TestEndPoint server(KIV_DTLS_ROLE_SERVER), client(KIV_DTLS_ROLE_CLIENT);
        ExpectEachOther(server, client);
        StartBoth(server, client);
        ASSERT_TRUE(KivTest::Pump({&server, &client}, [&] { return client.sent.size() >= 2; }, 3000));
        helloWithCookie = client.sent[1];
    }
    // Replayed from another address it only earns a HelloVerifyRequest, and
    // the server does not get past the listen.
    TestEndPoint server(KIV_DTLS_ROLE_SERVER), stranger(KIV_DTLS_ROLE_CLIENT);
    ASSERT_TRUE(server.SetPeerFingerprintDTLS(clientHash, clientFp));
    ASSERT_TRUE(server.Start(stranger.addr));
    server.DoHandshakeStep(KIV_DTLS_ROLE_SERVER, helloWithCookie.data(), helloWithCookie.size(), stranger.addr);
    ASSERT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(KivTest::HandshakeType(server.sent[0]), 3);
    EXPECT_EQ(server.GetTimeoutDTLS(), -1);
}

TEST_F(DtlsHandshake, GarbageAndStrayDatagramsLeaveTheHandshakeIntact) {
    TestEndPoint server(KIV_DTLS_ROLE_SERVER), client(KIV_DTLS_ROLE_CLIENT), stranger(KIV_DTLS_ROLE_CLIENT);
    ExpectEachOther(server, client);
    StartBoth(server, client);
    const Bytes junk[] = {
        {22},                                                     // a record header cut short
        {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},     // length far past the end
        {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}, // application data of a later epoch
        {22, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4}, // encrypted handshake too short to decrypt
        Bytes(9000, 22),                                          // longer than any datagram taken
    };
    for (const Bytes& j : junk) {
        server.DoHandshakeStep(KIV_DTLS_ROLE_SERVER, j.data(), j.size(), client.addr);
        client.DoHandshakeStep(KIV_DTLS_ROLE_CLIENT, j.data(), j.size(), server.addr);
        // Not the peer: the client role takes nothing from other sources.
        client.DoHandshakeStep(KIV_DTLS_ROLE_CLIENT, j.data(), j.size(), stranger.addr);
    }
    ASSERT_TRUE(KivTest::Pump({&server, &client}, [&] { return BothSettled(server, client); }, 5000));
    EXPECT_FALSE(server.failed || client.failed);
    EXPECT_EQ(server.keys, client.keys);
    // After the keys, more junk and the client's old ClientHellos again
    // change nothing and are not answered, not even with an alert.
    const size_t sentBefore = server.sent.size();
    for (const Bytes& j : junk) {
        server.DoHandshakeStep(KIV_DTLS_ROLE_SERVER, j.data(), j.size(), client.addr);
        EXPECT_EQ(server.sent.size(), sentBefore) << "junk " << (&j - junk);
    }
    for (size_t i = 0; i < 2; ++i)
        server.DoHandshakeStep(KIV_DTLS_ROLE_SERVER, client.sent[i].data(), client.sent[i].size(), client.addr);
    EXPECT_EQ(server.sent.size(), sentBefore);
    EXPECT_TRUE(server.IsFinishedDTLS());
    EXPECT_FALSE(server.failed);
}

TEST_F(DtlsHandshake, ASlotMayReleaseTheConnection) {
    // The end point may drop its DTLS side as soon as it has the keys, or on failure.
    struct Releasing : TestEndPoint {
        using TestEndPoint::TestEndPoint;
        void OnKeyMaterial(const unsigned char* b, int n) override {
            TestEndPoint::OnKeyMaterial(b, n);
            ReleaseDTLS();
        }
        void OnHandshakeFailed() override {
            TestEndPoint::OnHandshakeFailed();
            ReleaseDTLS();
        }
    };
    for (bool goodFingerprint : {true, false}) {
        SCOPED_TRACE(goodFingerprint ? "keys" : "failure");
        Releasing server(KIV_DTLS_ROLE_SERVER), client(KIV_DTLS_ROLE_CLIENT);
        ExpectEachOther(server, client);
        if (!goodFingerprint) server.SetPeerFingerprintDTLS("sha-256", serverFp);
        StartBoth(server, client);
        KivTest::Pump({&server, &client}, [&] { return !server.HasConnectionDTLS() && !client.HasConnectionDTLS(); },
                      5000);
        EXPECT_FALSE(server.HasConnectionDTLS());
        EXPECT_FALSE(client.HasConnectionDTLS());
        EXPECT_EQ(server.keys.empty(), !goodFingerprint);
        EXPECT_EQ(server.keys, client.keys);
    }
}

TEST_F(DtlsHandshake, NoContextOrWrongRoleMakesNothing) {
    TestEndPoint server(KIV_DTLS_ROLE_SERVER);
    EXPECT_FALSE(server.DoHandshakeStep(KIV_DTLS_ROLE_SERVER, nullptr, 0, server.addr));
    FreeContextsDTLS();
    EXPECT_FALSE(server.SetupConnectionDTLS(KIV_DTLS_ROLE_SERVER, server.fd, server.addr));
    EXPECT_FALSE(server.HasConnectionDTLS());
    ASSERT_TRUE(CreateServerContextDTLS());
    ASSERT_TRUE(server.SetupConnectionDTLS(KIV_DTLS_ROLE_SERVER, server.fd, server.addr));
    EXPECT_FALSE(server.SetupConnectionDTLS(KIV_DTLS_ROLE_SERVER, server.fd, server.addr)); // once per call
    EXPECT_FALSE(server.DoHandshakeStep(KIV_DTLS_ROLE_CLIENT, nullptr, 0, server.addr));
    EXPECT_EQ(GetContextDTLS(99), nullptr);
}

} // namespace
