// The fixture of the end point tests: the end point on a session thread, the
// browser on the test's thread, and the steps that take a call through its
// phases.
#pragma once

#include "EndpointTestSupport.h"

#include "webrtc/srtp/KivSrtpLibrary.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace EndpointTest {

class EndPointFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartMediaLibraries(thread));
    }
    void TearDown() override {
        thread.Run([&] { DropEndPoint(); });
        browser.reset();
        StopMediaLibraries();
    }

    // Deletes the end point (on the session thread).
    virtual void DropEndPoint() { own.reset(); }
    // Makes the end point on the session thread (the caller sets ep there).
    virtual void MakeEndPoint() {
        own = std::make_unique<CKivMainWebRTC>(owner);
        ep = own.get();
    }

    // gatewayRole 1: the gateway wrote the offer (DTLS server); 0: client.
    void Make(int gatewayRole, bool startChecks = true) {
        const int browserRole = gatewayRole == KIV_DTLS_ROLE_SERVER ? KIV_DTLS_ROLE_CLIENT : KIV_DTLS_ROLE_SERVER;
        browser = std::make_unique<Browser>(browserRole);
        std::string browserHash, browserFp, gatewayHash, gatewayFp;
        ASSERT_TRUE(GetLocalFingerprintDTLS(browserRole, browserHash, browserFp));
        ASSERT_TRUE(GetLocalFingerprintDTLS(gatewayRole, gatewayHash, gatewayFp));
        bool opened = false, fingerprint = false;
        int port = -1;
        thread.Run([&] {
            MakeEndPoint();
            ep->ResetSession(gatewayRole);
            opened = ep->OpenMediaSocket("127.0.0.1");
            ep->StunTexts() = {kGatewayUfrag, kBrowserUfrag, kGatewayPassword, kBrowserPassword};
            fingerprint = ep->SetExpectedPeerFingerprint(browserHash.c_str(), browserFp.c_str());
            port = ep->GetBoundPort();
            if (startChecks) ep->StartIceWatchdog();
        });
        ASSERT_TRUE(opened);
        ASSERT_TRUE(fingerprint);
        ASSERT_GT(port, 0);
        browser->SetGateway(port);
        ASSERT_TRUE(browser->SetPeerFingerprintDTLS(gatewayHash, gatewayFp));
    }

    template <typename F>
    auto OnThread(F f) {
        decltype(f()) result{};
        thread.Run([&] { result = f(); });
        return result;
    }

    bool PeerChecked() {
        return OnThread([&] { return ep->IsPeerChecked(); });
    }
    bool BothKeyed() {
        return !browser->keys.empty() && OnThread([&] { return ep->IsDtlsFinished(); });
    }
    // Nothing left queued on the end point's socket.
    bool SocketDrained() {
        return OnThread([&] {
            unsigned char b;
            return ::recv(ep->GetSocket(), &b, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
        });
    }

    // The browser's check accepted, then the handshake to keys on both sides.
    void Connect() {
        if (browser->role == KIV_DTLS_ROLE_SERVER) {
            ASSERT_TRUE(browser->StartDtls());
        }
        browser->SendCheck();
        ASSERT_TRUE(PumpUntil(*browser, [&] { return PeerChecked(); }));
        if (browser->role == KIV_DTLS_ROLE_CLIENT) {
            ASSERT_TRUE(browser->StartDtls());
        }
        ASSERT_TRUE(PumpUntil(*browser, [&] { return BothKeyed(); }));
        EXPECT_EQ(browser->keys.size(), 60u);
    }

    SessionThread thread;
    RecordingOwner owner;  // session thread only
    std::unique_ptr<CKivMainWebRTC> own;
    CKivMainWebRTC* ep = nullptr;
    std::unique_ptr<Browser> browser;
};

} // namespace EndpointTest
