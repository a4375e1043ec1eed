// The demultiplexer's phases on a real session thread against a browser made
// of the project's engines over loopback: what is dropped before the media
// checks and before the first accepted check, the handshake in both roles
// with lost flights resent, checks in the SRTP phase, and empty and
// over-long datagrams in every phase.
#include "EndpointFixture.h"

#include <set>

using namespace EndpointTest;

namespace {

class EndPointPhases : public EndPointFixture {};

TEST_F(EndPointPhases, TheMediaSocketTakesAPoolPortOnAllInterfacesOrReportsThatNoneIsFree) {
    // A pool of one port, taken by another socket first.
    const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(47000);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    KivSocketLib::SetPortPoolUDP(47000, 47001);
    RecordingOwner local;
    bool opened = true;
    int port = 0;
    uint32_t boundTo = 1;
    thread.Run([&] {
        CKivMainWebRTC point(local);
        point.ResetSession(KIV_DTLS_ROLE_SERVER);
        opened = point.OpenMediaSocket("127.0.0.1");
        EXPECT_FALSE(point.IsSocketOpen());
    });
    EXPECT_FALSE(opened);
    ::close(taken);
    thread.Run([&] {
        CKivMainWebRTC point(local);
        point.ResetSession(KIV_DTLS_ROLE_SERVER);
        opened = point.OpenMediaSocket("127.0.0.1");
        port = point.GetBoundPort();
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(point.GetSocket(), reinterpret_cast<sockaddr*>(&a), &len);
        boundTo = a.sin_addr.s_addr;
    });
    KivSocketLib::SetPortPoolUDP(-1, -1);
    EXPECT_TRUE(opened);
    EXPECT_EQ(port, 47000);
    EXPECT_EQ(boundTo, htonl(INADDR_ANY));  // whatever address was given
}

TEST_F(EndPointPhases, ACheckBeforeTheMediaChecksStartIsDroppedUnanswered) {
    Make(KIV_DTLS_ROLE_SERVER, /*startChecks=*/false);
    browser->SendCheck();
    PumpFor(*browser, 300);
    EXPECT_TRUE(browser->stun.empty());
    EXPECT_FALSE(PeerChecked());
    EXPECT_TRUE(SocketDrained());

    // Once the checks start, the same kind of check is answered and the
    // gateway sends its own check to the browser's address.
    thread.Run([&] { ep->StartIceWatchdog(); });
    browser->SendCheck();
    ASSERT_TRUE(PumpUntil(*browser, [&] {
        return browser->Count(kStunBindingSuccess) == 1 && browser->Count(kStunBindingRequest) >= 1;
    }));
    const CStunAddress peer = OnThread([&] { return ep->GetPeerAddress(); });
    EXPECT_EQ(peer, ToStun(browser->addr));
}

TEST_F(EndPointPhases, ACheckWithAWrongPasswordIsNotAcceptedAndNothingElsePassesBeforeTheCheck) {
    Make(KIV_DTLS_ROLE_SERVER);
    browser->Send(browser->BindingRequest("notTheGatewayPassword!"));
    // RTP-looking and DTLS-looking datagrams before the first accepted check.
    browser->Send(KivTest::MakeRtp(0, 1, 0x1234, 20));
    browser->Send(Bytes{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    PumpFor(*browser, 300);
    EXPECT_EQ(browser->Count(kStunBindingSuccess), 0u);
    EXPECT_FALSE(PeerChecked());
    EXPECT_FALSE(OnThread([&] { return ep->IsDtlsSetUp(); }));
    EXPECT_TRUE(SocketDrained());
}

TEST_F(EndPointPhases, AClientHelloBeforeTheCheckIsDroppedAndItsRetransmissionCompletesTheHandshake) {
    Make(KIV_DTLS_ROLE_SERVER);
    ASSERT_TRUE(browser->StartDtls());  // the ClientHello leaves before any check
    PumpFor(*browser, 300);
    EXPECT_EQ(browser->dtlsReceived, 0);
    EXPECT_FALSE(OnThread([&] { return ep->IsDtlsSetUp(); }));
    EXPECT_TRUE(SocketDrained());

    browser->SendCheck();
    // Only the browser's retransmitted ClientHello can start the handshake now.
    ASSERT_TRUE(PumpUntil(*browser, [&] { return BothKeyed(); }, 10000));
    EXPECT_GE(browser->dtlsSent, 3);  // ClientHello, its resend, the one with the cookie, ...
}

TEST_F(EndPointPhases, AsClientTheGatewayResendsALostClientHelloAndTalksToTheCheckedPeerOnly) {
    Make(KIV_DTLS_ROLE_CLIENT);
    int lost = 0;
    browser->dropDtls = [&](const Bytes& d) {
        if (KivTest::HandshakeType(d) == 1 && lost == 0) return ++lost, true;  // the first ClientHello
        return false;
    };
    ASSERT_TRUE(browser->StartDtls());
    browser->SendCheck();
    // The ClientHello goes out with the first datagram after the check (the
    // browser's answer to the gateway's own check); only the gateway's
    // retransmission timer can send it again.
    ASSERT_TRUE(PumpUntil(*browser, [&] { return BothKeyed(); }, 10000));
    EXPECT_EQ(lost, 1);
    EXPECT_GE(browser->dtlsReceived, 3);

    // The socket is now connected to the browser: a valid check from another
    // port goes unanswered.
    Browser other(KIV_DTLS_ROLE_CLIENT);
    other.SetGateway(ntohs(browser->gateway.sin_port));
    other.SendCheck();
    PumpFor(other, 300);
    EXPECT_EQ(other.Count(kStunBindingSuccess), 0u);
    EXPECT_EQ(OnThread([&] { return ep->GetPeerAddress(); }), ToStun(browser->addr));
}

TEST_F(EndPointPhases, AsServerTheHandshakeRecoversFromALostServerFlight) {
    Make(KIV_DTLS_ROLE_SERVER);
    browser->SendCheck();
    ASSERT_TRUE(PumpUntil(*browser, [&] { return PeerChecked(); }));
    // The browser loses the gateway's ServerHello flight once.
    int lost = 0;
    browser->dropDtls = [&](const Bytes& d) {
        if (KivTest::HandshakeType(d) == 2 && lost == 0) return ++lost, true;
        return false;
    };
    ASSERT_TRUE(browser->StartDtls());
    ASSERT_TRUE(PumpUntil(*browser, [&] { return BothKeyed(); }, 10000));
    EXPECT_EQ(lost, 1);
}

TEST_F(EndPointPhases, AsServerTheGatewayAnswersTheBrowsersResentFinalFlightAfterItsKeys) {
    Make(KIV_DTLS_ROLE_SERVER);
    browser->SendCheck();
    ASSERT_TRUE(PumpUntil(*browser, [&] { return PeerChecked(); }));
    // The browser loses the gateway's last flight (ChangeCipherSpec and
    // Finished): the gateway has its keys, the browser has none and resends
    // its own final flight, which reaches the gateway in the SRTP phase.
    int lost = 0;
    browser->dropDtls = [&](const Bytes& d) {
        if (KivTest::HasRecordType(d, 20) && lost == 0) return ++lost, true;
        return false;
    };
    ASSERT_TRUE(browser->StartDtls());
    ASSERT_TRUE(PumpUntil(*browser, [&] { return lost == 1 && OnThread([&] { return ep->IsDtlsFinished(); }); }));
    EXPECT_TRUE(browser->keys.empty());
    ASSERT_TRUE(PumpUntil(*browser, [&] { return !browser->keys.empty(); }, 10000));
    // Media flows once both sides have keys.
    const Bytes p = KivTest::MakeRtp(96, 1, 0x51, 40);
    browser->SendRtp(p);
    ASSERT_TRUE(PumpUntil(*browser, [&] { return OnThread([&] { return owner.video.size(); }) == 1; }));
}

TEST_F(EndPointPhases, ACheckInTheSrtpPhaseIsAnsweredAndStartsANewGatewayCheck) {
    Make(KIV_DTLS_ROLE_SERVER);
    Connect();
    PumpFor(*browser, 100);
    const size_t answers = browser->Count(kStunBindingSuccess);
    std::set<CStunMessage::TransactionId> before;
    for (const auto& s : browser->stun)
        if (s.message.type == kStunBindingRequest) before.insert(s.message.transactionId);
    ASSERT_FALSE(before.empty());

    browser->SendCheck();
    ASSERT_TRUE(PumpUntil(*browser, [&] {
        size_t fresh = 0;
        for (const auto& s : browser->stun)
            fresh += s.message.type == kStunBindingRequest && !before.count(s.message.transactionId);
        return browser->Count(kStunBindingSuccess) == answers + 1 && fresh >= 1;
    }));
    // The gateway's check carries its own USERNAME and USE-CANDIDATE.
    const auto& last = browser->stun.back().message;
    if (last.type == kStunBindingRequest) {
        EXPECT_EQ(last.usernameFirst, kBrowserUfrag);
        EXPECT_EQ(last.usernameSecond, kGatewayUfrag);
    }
}

TEST_F(EndPointPhases, EmptyAndOverlongDatagramsAreReadOffInEveryPhase) {
    Make(KIV_DTLS_ROLE_SERVER, /*startChecks=*/false);
    // An empty datagram and one a byte over the buffer whose first bytes look
    // like what the phase handles.
    auto junk = [&](Bytes start) {
        browser->Send(Bytes{});
        start.resize(CSocketWebRTC::kMaxDatagram + 1, 0);
        browser->Send(start);
    };

    junk(browser->BindingRequest());  // not started
    PumpFor(*browser, 200);
    EXPECT_TRUE(SocketDrained());

    thread.Run([&] { ep->StartIceWatchdog(); });
    junk(browser->BindingRequest());  // awaiting the check
    browser->SendCheck();
    ASSERT_TRUE(PumpUntil(*browser, [&] { return PeerChecked() && browser->Count(kStunBindingSuccess) == 1; }));
    EXPECT_TRUE(SocketDrained());

    junk(Bytes{22, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0xF3, 1});  // DTLS phase
    ASSERT_TRUE(browser->StartDtls());
    ASSERT_TRUE(PumpUntil(*browser, [&] { return BothKeyed(); }));
    EXPECT_TRUE(SocketDrained());

    // SRTP phase: an over-long protected packet is dropped, one of exactly
    // the buffer's size is handed over.
    junk(KivTest::MakeRtp(96, 1, 0x5555, 40));
    const size_t tag = 10;  // HMAC-SHA1-80
    Bytes fits = KivTest::MakeRtp(96, 2, 0x5555, CSocketWebRTC::kMaxDatagram - 12 - tag);
    Bytes tooLong = KivTest::MakeRtp(96, 3, 0x5555, CSocketWebRTC::kMaxDatagram - 12 - tag + 1);
    browser->SendRtp(tooLong);
    browser->SendRtp(fits);
    ASSERT_TRUE(PumpUntil(*browser, [&] { return OnThread([&] { return owner.video.size(); }) == 1; }));
    PumpFor(*browser, 100);
    const auto video = OnThread([&] { return owner.video; });
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0], fits);
    EXPECT_TRUE(SocketDrained());
}

TEST_F(EndPointPhases, NoKeysWithoutTheExpectedFingerprint) {
    Make(KIV_DTLS_ROLE_SERVER);
    thread.Run([&] { ep->SetExpectedPeerFingerprint("", ""); });
    browser->SendCheck();
    ASSERT_TRUE(PumpUntil(*browser, [&] { return PeerChecked(); }));
    ASSERT_TRUE(browser->StartDtls());
    PumpFor(*browser, 1500);
    EXPECT_TRUE(browser->keys.empty());
    EXPECT_FALSE(OnThread([&] { return ep->IsDtlsFinished(); }));
    // Media sent anyway is not handed over.
    browser->Send(KivTest::MakeRtp(0, 1, 0x77, 20));
    PumpFor(*browser, 100);
    EXPECT_TRUE(OnThread([&] { return owner.audio.empty() && owner.video.empty(); }));
}

// Strangers that even hold the browser's own certificate (so they would pass
// the fingerprint check) send ClientHellos before and after the browser's
// check: none of them gets a single DTLS datagram back, and the browser's
// handshake completes beside them.
TEST_F(EndPointPhases, AsServerOnlyTheCheckedAddressGetsAHandshake) {
    Make(KIV_DTLS_ROLE_SERVER);
    std::string gatewayHash, gatewayFp;
    ASSERT_TRUE(GetLocalFingerprintDTLS(KIV_DTLS_ROLE_SERVER, gatewayHash, gatewayFp));
    std::vector<std::unique_ptr<Browser>> strangers;
    for (int i = 0; i < 4; ++i) {
        auto s = std::make_unique<Browser>(KIV_DTLS_ROLE_CLIENT);
        s->gateway = browser->gateway;
        ASSERT_TRUE(s->SetPeerFingerprintDTLS(gatewayHash, gatewayFp));
        ASSERT_TRUE(s->StartDtls());
        strangers.push_back(std::move(s));
    }
    browser->SendCheck();
    ASSERT_TRUE(PumpUntil(*browser, [&] { return PeerChecked(); }));
    auto serveStrangers = [&] {
        for (auto& s : strangers) {
            s->Receive();
            // A fresh ClientHello whenever the last one went unanswered.
            if (s->GetTimeoutDTLS() == 0) s->HandleTimeoutDTLS();
        }
    };
    for (auto& s : strangers) {
        s->ReleaseDTLS();
        ASSERT_TRUE(s->StartDtls());
    }
    PumpUntil(*browser, [&] {
        serveStrangers();
        return false;
    }, 300);
    ASSERT_TRUE(browser->StartDtls());
    ASSERT_TRUE(PumpUntil(*browser, [&] {
        serveStrangers();
        return BothKeyed();
    }, 10000));
    for (auto& s : strangers) {
        EXPECT_EQ(s->dtlsReceived, 0);
        EXPECT_TRUE(s->keys.empty());
    }
    // Media flows.
    browser->SendRtp(KivTest::MakeRtp(96, 1, 0x51, 40));
    ASSERT_TRUE(PumpUntil(*browser, [&] { return OnThread([&] { return owner.video.size(); }) == 1; }));
}

// A failed handshake does not end the call: in the server role the
// browser's next ClientHello starts it afresh, in the client role the
// gateway's own new ClientHello does.
TEST_F(EndPointPhases, AFailedHandshakeStartsAfreshInEitherRole) {
    for (int role : {KIV_DTLS_ROLE_SERVER, KIV_DTLS_ROLE_CLIENT}) {
        SCOPED_TRACE(role);
        if (ep) thread.Run([&] { DropEndPoint(); });
        Make(role);
        std::string browserHash, browserFp;
        ASSERT_TRUE(GetLocalFingerprintDTLS(browser->role, browserHash, browserFp));
        // First without a usable fingerprint of the browser: the gateway's
        // check of its certificate fails the handshake.
        thread.Run([&] { ep->SetExpectedPeerFingerprint("", ""); });
        if (browser->role == KIV_DTLS_ROLE_SERVER) {
            ASSERT_TRUE(browser->StartDtls());
        }
        browser->SendCheck();
        ASSERT_TRUE(PumpUntil(*browser, [&] { return PeerChecked(); }));
        if (browser->role == KIV_DTLS_ROLE_CLIENT) {
            ASSERT_TRUE(browser->StartDtls());
        }
        // The gateway's alert has reached the browser too (read later, it
        // would end the browser's new handshake).
        ASSERT_TRUE(PumpUntil(*browser, [&] { return browser->failed && OnThread([&] { return ep->IsFailedDTLS(); }); }, 10000));
        EXPECT_TRUE(browser->keys.empty());

        // The right fingerprint now, and the browser starts its side again.
        bool set = false;
        thread.Run([&] { set = ep->SetExpectedPeerFingerprint(browserHash.c_str(), browserFp.c_str()); });
        ASSERT_TRUE(set);
        browser->ReleaseDTLS();
        browser->failed = false;
        ASSERT_TRUE(browser->StartDtls());
        const bool keyed = PumpUntil(*browser, [&] { return BothKeyed(); }, 15000);
        ASSERT_TRUE(keyed);
        EXPECT_GE(OnThread([&] { return ep->GetDtlsRestarts(); }), 1);
    }
}

} // namespace

// Each readiness takes exactly one datagram off the socket, whatever its
// length: the wait reports the socket again while more are queued. The end
// point lives on the test's thread here (no wait loop), so nothing but these
// calls reads its socket.
TEST_F(EndPointPhases, EachReadinessTakesOneDatagramOfAnyLength) {
    RecordingOwner local;
    CKivMainWebRTC point(local);
    point.ResetSession(KIV_DTLS_ROLE_SERVER);
    ASSERT_TRUE(point.OpenMediaSocket("127.0.0.1"));
    Browser sender(KIV_DTLS_ROLE_CLIENT);
    sender.SetGateway(point.GetBoundPort());
    const Bytes check = sender.BindingRequest();
    const std::vector<Bytes> queued = {Bytes(CSocketWebRTC::kMaxDatagram + 1, 0x80), Bytes{}, check};
    // What is left on the socket after 'reads' readinesses: the sizes of
    // the datagrams still queued, in order.
    auto leftAfter = [&](int reads) {
        for (const Bytes& d : queued) sender.Send(d);
        for (int i = 0; i < reads; ++i) point.OnReadable();
        std::vector<size_t> left;
        unsigned char buf[CSocketWebRTC::kMaxDatagram + 8];
        for (ssize_t n; (n = ::recv(point.GetSocket(), buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
            left.push_back(static_cast<size_t>(n));
        return left;
    };
    EXPECT_EQ(leftAfter(1), (std::vector<size_t>{0, check.size()}));
    EXPECT_EQ(leftAfter(2), (std::vector<size_t>{check.size()}));
    EXPECT_TRUE(leftAfter(3).empty());
    point.OnReadable();  // nothing queued: returns at once
}
