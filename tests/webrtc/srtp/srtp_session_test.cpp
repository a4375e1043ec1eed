// The SRTP side of an end point against libsrtp sessions made directly from
// the exported key material: which key and salt each role and direction
// uses, no keys before the material, markers carried over, replay and
// malformed packets, and the counted start and stop of the library.
#include "webrtc/srtp/KivLibSRTP.h"
#include "webrtc/srtp/KivSrtpLibrary.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

using namespace KivWebRTC;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Rtp(unsigned short seq, unsigned int ssrc, size_t payload = 160, bool marker = false) {
    Bytes p(12 + payload);
    p[0] = 0x80;
    p[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | 0);
    p[2] = seq >> 8, p[3] = seq & 0xFF;
    p[8] = ssrc >> 24, p[9] = ssrc >> 16, p[10] = ssrc >> 8, p[11] = ssrc;
    for (size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<unsigned char>(i ^ seq);
    return p;
}

Bytes Rtcp(unsigned int ssrc) {
    Bytes p = {0x80, 201, 0, 1, 0, 0, 0, 0};
    p[4] = ssrc >> 24, p[5] = ssrc >> 16, p[6] = ssrc >> 8, p[7] = ssrc;
    return p;
}

// Exported material with distinct bytes, so a wrong slice cannot match.
Bytes Material() {
    Bytes m(60);
    for (int i = 0; i < 60; ++i) m[i] = static_cast<unsigned char>(0xA0 + i);
    return m;
}

// A libsrtp session made straight from one side's write key and salt.
class DirectSession {
public:
    DirectSession(const Bytes& material, bool clientWrites, bool inbound) {
        unsigned char key[30];
        std::memcpy(key, material.data() + (clientWrites ? 0 : 16), 16);
        std::memcpy(key + 16, material.data() + (clientWrites ? 32 : 46), 14);
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_rtp_default(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        policy.key = key;
        policy.window_size = 128;
        ok = srtp_create(&session, &policy) == srtp_err_status_ok;
    }
    ~DirectSession() {
        if (session) srtp_dealloc(session);
    }
    bool Unprotect(Bytes& p, bool rtcp) {
        int n = static_cast<int>(p.size());
        const bool good = (rtcp ? srtp_unprotect_rtcp(session, p.data(), &n) : srtp_unprotect(session, p.data(), &n)) ==
                          srtp_err_status_ok;
        if (good) p.resize(n);
        return good;
    }
    Bytes Protect(const Bytes& in, bool rtcp) {
        Bytes p(in);
        p.resize(in.size() + SRTP_MAX_TRAILER_LEN);
        int n = static_cast<int>(in.size());
        EXPECT_EQ(rtcp ? srtp_protect_rtcp(session, p.data(), &n) : srtp_protect(session, p.data(), &n),
                  srtp_err_status_ok);
        p.resize(n);
        return p;
    }
    srtp_t session = nullptr;
    bool ok = false;
};

class Recorder : public CKivLibSRTP {
public:
    void OnDecryptedRTP(unsigned char* p, int n) override { rtp.emplace_back(p, p + n); }
    void OnDecryptRTPFailed() override { ++rtpFailed; }
    void OnDecryptedRTCP(unsigned char* p, int n) override { rtcp.emplace_back(p, p + n); }
    void OnDecryptRTCPFailed() override { ++rtcpFailed; }
    void SendProtectedRTP(const unsigned char* p, int n) override { sentRtp.emplace_back(p, p + n); }
    void OnProtectRTPFailed() override { ++protectRtpFailed; }
    void SendProtectedRTCP(const unsigned char* p, int n) override { sentRtcp.emplace_back(p, p + n); }
    void OnProtectRTCPFailed() override { ++protectRtcpFailed; }

    void Unprotect(Bytes p, int role, bool rtcp) {
        rtcp ? UnprotectRTCP(p.data(), static_cast<int>(p.size()), role)
             : UnprotectRTP(p.data(), static_cast<int>(p.size()), role);
    }

    std::vector<Bytes> rtp, rtcp, sentRtp, sentRtcp;
    int rtpFailed = 0, rtcpFailed = 0, protectRtpFailed = 0, protectRtcpFailed = 0;
};

class SrtpSession : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CKivSrtpLibrary::Start()); }
    void TearDown() override { CKivSrtpLibrary::Stop(); }
};

TEST_F(SrtpSession, EachRoleUsesItsOwnWriteKeyOutAndThePeersIn) {
    const Bytes m = Material();
    for (int role : {1, 0}) {
        SCOPED_TRACE(role == 1 ? "DTLS server" : "DTLS client");
        const bool clientWritesOut = role == 0;
        Recorder r;
        ASSERT_TRUE(r.SetKeyMaterialSRTP(m.data(), 60));

        DirectSession peerIn(m, clientWritesOut, true);
        DirectSession peerOut(m, !clientWritesOut, false);
        ASSERT_TRUE(peerIn.ok && peerOut.ok);

        // Out: what we protect, the peer reads with our role's write key.
        for (bool rtcp : {false, true}) {
            const Bytes plain = rtcp ? Rtcp(0x1234) : Rtp(7, 0x1234);
            rtcp ? r.ProtectRTCP(plain.data(), static_cast<int>(plain.size()), role)
                 : r.ProtectRTP(plain.data(), static_cast<int>(plain.size()), role);
            Bytes wire = rtcp ? r.sentRtcp.at(0) : r.sentRtp.at(0);
            EXPECT_NE(wire, plain);
            ASSERT_TRUE(peerIn.Unprotect(wire, rtcp));
            EXPECT_EQ(wire, plain);
        }
        // In: what the peer protects with its write key, we read.
        r.Unprotect(peerOut.Protect(Rtp(9, 0x5678), false), role, false);
        r.Unprotect(peerOut.Protect(Rtcp(0x5678), true), role, true);
        ASSERT_EQ(r.rtp.size(), 1u);
        ASSERT_EQ(r.rtcp.size(), 1u);
        EXPECT_EQ(r.rtp[0], Rtp(9, 0x5678));
        EXPECT_EQ(r.rtcp[0], Rtcp(0x5678));
    }
}

TEST_F(SrtpSession, WithoutKeysNothingIsProtectedOrUnprotected) {
    const Bytes m = Material();
    DirectSession peerOut(m, true, false);
    const Bytes wire = peerOut.Protect(Rtp(1, 1), false);
    struct Case {
        const char* name;
        int length; // of the key material handed over, -1 for none
    } cases[] = {{"no key material", -1}, {"59 bytes", 59}, {"61 bytes", 61}, {"empty", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        Bytes longer(m);
        longer.push_back(0);
        if (c.length >= 0) {
            EXPECT_FALSE(r.SetKeyMaterialSRTP(longer.data(), c.length));
        }
        EXPECT_FALSE(r.IsKeysReadySRTP());
        const Bytes plain = Rtp(1, 1), report = Rtcp(1);
        r.ProtectRTP(plain.data(), static_cast<int>(plain.size()), 1);
        r.ProtectRTCP(report.data(), static_cast<int>(report.size()), 1);
        r.Unprotect(wire, 1, false);
        r.Unprotect(peerOut.Protect(Rtcp(1), true), 1, true);
        EXPECT_TRUE(r.sentRtp.empty() && r.sentRtcp.empty() && r.rtp.empty() && r.rtcp.empty());
        EXPECT_EQ(r.protectRtpFailed + r.protectRtcpFailed + r.rtpFailed + r.rtcpFailed, 4);
    }
}

TEST_F(SrtpSession, MarkersBeforeTheKeysGoOnTheFirstPacketsSent) {
    const Bytes m = Material();
    Recorder r;
    for (int i = 0; i < 3; ++i) r.AddPendingMarkerRTP();
    const Bytes early = Rtp(1, 42);
    r.ProtectRTP(early.data(), static_cast<int>(early.size()), 1); // no keys: dropped, marker kept
    EXPECT_EQ(r.protectRtpFailed, 1);
    EXPECT_EQ(r.GetPendingMarkerCountRTP(), 3);

    ASSERT_TRUE(r.SetKeyMaterialSRTP(m.data(), 60));
    DirectSession peerIn(m, false, true);
    for (unsigned short seq = 2; seq <= 5; ++seq) {
        const Bytes p = Rtp(seq, 42);
        r.ProtectRTP(p.data(), static_cast<int>(p.size()), 1);
    }
    ASSERT_EQ(r.sentRtp.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        Bytes p = r.sentRtp[i];
        ASSERT_TRUE(peerIn.Unprotect(p, false));
        EXPECT_EQ((p[1] & 0x80) != 0, i < 3) << "packet " << i;
    }
    EXPECT_EQ(r.GetPendingMarkerCountRTP(), 0);

    r.AddPendingMarkerRTP();
    r.ResetSRTP();
    EXPECT_EQ(r.GetPendingMarkerCountRTP(), 0);
    EXPECT_FALSE(r.IsKeysReadySRTP());
    const Bytes late = Rtp(6, 42);
    r.ProtectRTP(late.data(), static_cast<int>(late.size()), 1);
    EXPECT_EQ(r.protectRtpFailed, 2);
}

TEST_F(SrtpSession, OneInboundSessionServesEverySsrcAndRefusesReplays) {
    const Bytes m = Material();
    Recorder r;
    ASSERT_TRUE(r.SetKeyMaterialSRTP(m.data(), 60));
    DirectSession peerOut(m, true, false); // the browser as DTLS client
    std::vector<Bytes> audio, video;
    for (unsigned short seq = 1; seq <= 200; ++seq) {
        audio.push_back(peerOut.Protect(Rtp(seq, 0xAAAA), false));
        video.push_back(peerOut.Protect(Rtp(seq, 0xBBBB, 1000), false));
    }
    r.Unprotect(audio[199], 1, false); // seq 200
    r.Unprotect(video[0], 1, false);   // another SSRC has its own window
    EXPECT_EQ(r.rtp.size(), 2u);
    r.Unprotect(audio[199], 1, false); // replayed
    EXPECT_EQ(r.rtpFailed, 1);
    r.Unprotect(audio[72], 1, false); // seq 73: 127 behind, inside the window of 128
    EXPECT_EQ(r.rtp.size(), 3u);
    r.Unprotect(audio[71], 1, false); // seq 72: 128 behind, outside it
    EXPECT_EQ(r.rtpFailed, 2);
    r.Unprotect(video[1], 1, false);
    EXPECT_EQ(r.rtp.size(), 4u);
}

TEST_F(SrtpSession, MalformedPacketsAreDropped) {
    const Bytes m = Material();
    Recorder r;
    ASSERT_TRUE(r.SetKeyMaterialSRTP(m.data(), 60));
    DirectSession peerOut(m, true, false);
    Bytes tampered = peerOut.Protect(Rtp(3, 9), false);
    tampered[20] ^= 1;
    Bytes cutTag = peerOut.Protect(Rtp(4, 9), false);
    cutTag.resize(cutTag.size() - 5);
    Bytes badExtension = peerOut.Protect(Rtp(5, 9), false);
    badExtension[0] |= 0x10; // claims a header extension that runs past the end
    badExtension[12] = 0xBE, badExtension[13] = 0xDE, badExtension[14] = 0xFF, badExtension[15] = 0xFF;
    const std::vector<Bytes> rtpCases = {{}, {0x80}, Bytes(11, 0x80), Bytes(12, 0x80), tampered, cutTag,
                                         badExtension, Bytes(70000, 0x80)};
    for (const Bytes& p : rtpCases) r.Unprotect(p, 1, false);
    const std::vector<Bytes> rtcpCases = {{}, {0x80, 201}, Bytes(8, 0x80), Bytes(17, 0x80),
                                          peerOut.Protect(Rtcp(1), true)};
    for (Bytes p : rtcpCases) {
        if (p.size() > 8 && p == rtcpCases.back()) p[9] ^= 1;
        r.Unprotect(p, 1, true);
    }
    EXPECT_TRUE(r.rtp.empty());
    EXPECT_TRUE(r.rtcp.empty());
    EXPECT_EQ(r.rtpFailed, static_cast<int>(rtpCases.size()));
    EXPECT_EQ(r.rtcpFailed, static_cast<int>(rtcpCases.size()));

    // Short packets for the browser are refused, not read past their end.
    const Bytes shortRtp(11, 0x80), shortRtcp(7, 0x80);
    r.ProtectRTP(shortRtp.data(), 11, 1);
    r.ProtectRTCP(shortRtcp.data(), 7, 1);
    r.ProtectRTP(nullptr, 0, 1);
    EXPECT_EQ(r.protectRtpFailed, 2);
    EXPECT_EQ(r.protectRtcpFailed, 1);
    EXPECT_TRUE(r.sentRtp.empty());
}

TEST(SrtpLibrary, StartsAndStopsOnceForAllItsUsers) {
    const Bytes m = Material();
    auto protects = [&] {
        Recorder r;
        r.SetKeyMaterialSRTP(m.data(), 60);
        const Bytes p = Rtp(1, 1);
        r.ProtectRTP(p.data(), static_cast<int>(p.size()), 1);
        return r.sentRtp.size() == 1;
    };
    ASSERT_EQ(CKivSrtpLibrary::Users(), 0);
    ASSERT_TRUE(CKivSrtpLibrary::Start()); // first server
    ASSERT_TRUE(CKivSrtpLibrary::Start()); // second server
    CKivSrtpLibrary::Stop();               // the first stops
    EXPECT_EQ(CKivSrtpLibrary::Users(), 1);
    EXPECT_TRUE(protects()); // the second still has a working library
    CKivSrtpLibrary::Stop();
    EXPECT_EQ(CKivSrtpLibrary::Users(), 0);
    EXPECT_FALSE(protects()); // shut down: no session can be made
    CKivSrtpLibrary::Stop();  // unmatched: nothing happens
    EXPECT_EQ(CKivSrtpLibrary::Users(), 0);
}

} // namespace
