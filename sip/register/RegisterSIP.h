// The account registration of one user agent: REGISTER requests with digest
// authentication, their retransmission over UDP, refresh before the binding
// expires, automatic retries after a failure, the CR LF CR LF keep-alive and
// un-registration. Every outcome is reported through the virtual event slots,
// which the user-agent core overrides; every message goes out through the
// send slots. Runs entirely on the user agent's worker thread: the timers fire
// on the thread that started them.
#pragma once

#include <cstdint>

#include "sip/digest/DigestAuth.h"
#include "sip/message/MessageSIP.h"
#include "syslib/KivString.h"
#include "syslib/KivTimerTick.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

// The retransmission schedule of REGISTER requests: a message is sent at 0,
// then again after 600, 1000, 2000 and 3000 ms; 4000 ms after the last
// sending the channel times out.
class CRegisterTick : public KivSystemLib::CKivTimerTickLib {
public:
    static constexpr int kIntervals[6] = {600, 1000, 2000, 3000, 4000, -1};

protected:
    CKivString lastRegister_;  // the text the channels resend
    int registerIndex_ = 0;
    int unregisterIndex_ = 0;
};

class CRegisterSIP : public CRegisterTick {
public:
    // Timer ids (200000 and 200005 name time-out events, not timers).
    static constexpr int kEvtRegisterTimeout = 200000;
    static constexpr int kTimerRegister = 200001;
    static constexpr int kTimerRefresh = 200002;
    static constexpr int kTimerKeepAlive = 200003;
    static constexpr int kTimerUnregister = 200004;
    static constexpr int kEvtUnregisterTimeout = 200005;
    static constexpr int kTimerRetry = 200006;

    static constexpr int kErrBuildRegister = 26;
    static constexpr int kErrBuildUnregister = 27;
    static constexpr int kDefaultExpiry = 20;  // refresh basis when a 200 names none
    static constexpr int kMaxExpiry = 86400;

    CRegisterSIP();
    ~CRegisterSIP() override;

    // Stores the account; clears auto-registration; builds the From address and the next hop (the outbound proxy when
    // given, else the server; port 5060 when the address names none). False
    // when the next hop cannot be read (the account is stored regardless).
    bool SetAccount(const CKivString& localHost, int localPort, const CKivString& userName,
                    const CKivString& login, const CKivString& password, const CKivString& displayName,
                    const CKivString& domain, const CKivString& server, const CKivString& outboundProxy);
    // A first registration with a new From tag; expires is clamped to
    // 1..86400. False (last error 26, no event) when it cannot be built.
    bool RegisterToProxy(int expires);
    // Un-registers when registered; true also when nothing had to be sent.
    // False with last error 27 when the un-REGISTER cannot be built.
    bool UnRegisterToProxy();
    // Intervals below 1 s count as 1 s; a limit of -1 retries without end.
    void AutoRegistration(bool enable, int retryLimit, int retryIntervalSeconds);
    // seconds < 1 stops the keep-alive.
    void EnableKeepAlive(int seconds);
    void DisableKeepAlive() { StopTimer(kTimerKeepAlive); }
    void SetUserAgent(const CKivString& text) { userAgent_ = text; }
    // A response whose CSeq method is REGISTER.
    void OnResponse(const CKivString& response);
    // Every timer stopped, retry counter 0, no transaction awaited.
    void Stop();

    bool IsRegistered() const { return registered_; }
    // An un-REGISTER is in flight (sent and not yet answered or timed out).
    bool IsUnRegisterPending() const { return !registering_ && !transactionKey_.IsEmpty(); }
    int GetLastError() const { return lastError_; }
    const CKivString& GetUserName() const { return userName_; }
    const CKivString& GetDisplayName() const { return displayName_; }
    const CKivString& GetLogin() const { return login_; }
    const CKivString& GetPassword() const { return password_; }
    const CKivString& GetDomain() const { return domain_; }
    const CKivString& GetServer() const { return server_; }
    const CKivString& GetOutboundProxy() const { return outboundProxy_; }
    const CKivString& GetFromAddress() const { return fromAddress_; }
    const CKivString& GetCallId() const { return callId_; }
    const CKivString& GetUserAgent() const { return userAgent_; }
    const CKivString& GetNextHopHost() const { return nextHopHost_; }
    int GetNextHopPort() const { return nextHopPort_; }

    void OnTimer(int timerId) override;

protected:
    // Event slots; empty here.
    virtual void OnRegistered() {}
    virtual void OnReRegistered() {}
    virtual void OnRegisterFailed(int status, const char* reason) { (void)status, (void)reason; }
    virtual void OnReRegisterFailed(int status, const char* reason) { (void)status, (void)reason; }
    // The keep-alive bytes and every REGISTER; empty here.
    virtual void SendRaw(const char* text, const char* host, int port) { (void)text, (void)host, (void)port; }
    virtual void SendMessage(const char* text, const char* host, int port) { (void)text, (void)host, (void)port; }
    virtual void OnConnecting() {}
    virtual void OnConnectingRefresh() {}
    virtual void OnTrying() {}
    virtual void OnTryingRefresh() {}
    virtual void OnTryingUnregister() {}
    virtual void OnUnregistered() {}
    virtual void OnUnregisterFailed() {}

private:
    bool BuildRegister(int expiry, bool keepCallId, const CKivString& authorization,
                       const CKivString& proxyAuthorization, CKivString& text);
    bool SendFirstRegistration(int expiry);
    void Refresh();
    void StartChannel(int timerId, const CKivString& text);
    void OnChannelTimer(int timerId);
    void StopTransactionTimers();
    void RegistrationFailed(int status, const char* reason);
    void UnregistrationFailed();
    // A 401 or 407: true when a credentialed REGISTER went out.
    bool AnswerChallenge(const CMessageSIP& msg, bool proxy);
    bool ResendWithCredentials(int expiry, const CKivString& authorization, const CKivString& proxyAuthorization);
    // The refresh basis of a 2xx: our own Contact's expires, then Expires,
    // then the default.
    int ExpiryOf(const CMessageSIP& msg) const;
    void SendText(const CKivString& text);

    int lastError_ = 0;
    bool registering_ = true;
    bool tryingSeen_ = false;
    bool tryingSeenUnregister_ = false;
    CKivString fromAddress_;
    CKivString localHost_;
    int localPort_ = 0;
    CKivString fromTag_;
    int cseq_ = 1;
    CKivString userName_, displayName_, login_, password_, domain_, server_, outboundProxy_;
    CKivString nextHopHost_;
    int nextHopPort_ = 5060;
    CKivString callId_;
    CKivString cseqText_;
    int expiryInFlight_ = 0;
    int configuredExpiry_ = 30;
    bool initial_ = true;
    CKivString transactionKey_;
    CKivString userAgent_{"KivPhoneWebRTC/v2.4"};
    int retryCounter_ = 0;
    int retryLimit_ = -1;
    int retryInterval_ = 30;
    bool autoRegistration_ = false;
    bool registered_ = false;
    // Challenges answered within the current transaction and the last nonce,
    // so that a server that keeps challenging ends the attempt.
    int challenges_ = 0;
    CKivString lastNonce_;
    bool intervalRetried_ = false;  // 423 answered once
    CDigestAuth digest_;
};

// The account's registration, the first base of the user-agent core.
class CRegisterPhoneSIP : public CRegisterSIP {};

} // namespace KivPhoneSDK
