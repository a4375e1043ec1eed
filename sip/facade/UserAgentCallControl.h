// The call control and settings of one user agent, on top of its core: the
// checks every operation makes (initialised, line, busy, arguments), the
// pending-call and line-table work, and handing the SIP work to the line's
// call object and the media work to the core's RTP lines. A failing
// operation stores its error code (GetLastError) and returns false.
//
// Texts that would go into SIP are refused with code 33 when they hold a CR
// or LF (a zero byte ends every text at this interface already).
#pragma once

#include <set>

#include "sip/core/UserAgentMain.h"
#include "sip/facade/UserAgentCallHost.h"
#include "sip/facade/UserAgentServices.h"
#include "sip/message/CustomHeaderStore.h"

namespace KivPhoneSDK {

class CCallSIP;

class CUserAgentCallControl {
public:
    static constexpr int kErrNotInitialized = 10;
    static constexpr int kErrLineBusy = 30;
    static constexpr int kErrNoPendingCall = 32;
    static constexpr int kErrInvalidArgument = 33;
    static constexpr int kErrNotInCall = 34;
    // Lines run from 0 to kMaxLine.
    static constexpr int kMaxLine = 0x3FFFFFFB;

    CUserAgentCallControl(CKivUserAgentMain& core, CUserAgentCallHost& host);

    void SetServices(CUserAgentServices* services) { services_ = services; }
    CUserAgentServices* GetServices() const { return services_; }

    int GetLastError() const { return lastError_; }
    void SetLastError(int code) { lastError_ = code; }
    static bool IsSafeText(const CKivString& text);

    // Calls.
    bool AcceptCall(int line, const CKivString& callId, const CKivString& audioDirection,
                    const CKivString& videoDirection, const CKivStringList& audioPayloads,
                    const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                    const CKivStringList& videoRtpMaps);
    bool DialCall(int line, const CKivString& callerDisplayName, const CKivString& callerUserName,
                  const CKivString& number, const CKivString& audioDirection, const CKivString& videoDirection,
                  const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                  const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps);
    bool RejectCall(const CKivString& callId);
    bool DisconnectCall(int line);
    bool HoldLine(int line);
    bool UnHoldLine(int line);
    bool TransferCallBlind(int line, const CKivString& target);
    bool TransferCallConsult(int line, int otherLine);
    bool DigitDTMF(int line, const CKivString& digit, int dtmfType);
    bool IsCallConnected(int line);
    bool IsCallHold(int line);

    // Settings.
    bool DonotDisturb(bool enable);
    bool ForwardCall(bool enable, const CKivString& target);
    bool SetSubjectSDP(const CKivString& subject);
    bool SetUserAgentSIP(const CKivString& text);
    bool SetSessionLostTick(int ticks);

    // Registration.
    bool RegisterToProxy(int expires);
    bool UnRegisterToProxy();
    bool AutoRegistration(bool enable, int retryCount, int retryIntervalSeconds);
    bool EnableKeepAlive(int seconds);
    void DisableKeepAlive();

    // Custom headers.
    bool AddCustomHeader(int line, int index, const CKivString& name, const CKivString& value);
    bool RemoveCustomHeader(int line, int index, const CKivString& name);
    bool RemoveCustomHeaderAll(int line, int index);
    bool AddCustomHeaderReferToURI(const CKivString& name, const CKivString& value);
    bool RemoveCustomHeaderReferToURI(const CKivString& name);
    bool RemoveCustomHeaderAllReferToURI();

    // Media from the browser.
    bool PostAudioDataRTP(int line, const uint8_t* packet, int length);
    bool PostVideoDataRTP(int line, const uint8_t* packet, int length);
    bool PostVideoDataRTCP(int line, const uint8_t* packet, int length);

    // Chat and presence, busy lamp.
    bool ChatAddContact(const CKivString& contact, bool subscribePresence);
    bool ChatFindContact(const CKivString& contact);
    bool ChatRemoveContact(const CKivString& contact);
    bool ChatSubscribeContactAll();
    bool ChatSetMyStatus(int status);
    bool ChatSendMessageText(const CKivString& contact, const CKivString& message, int type, int userValue);
    bool ChatSendMessageTyping(const CKivString& contact, int userValue);
    bool BusyLampAddContact(const CKivString& contact);
    bool BusyLampFindContact(const CKivString& contact);
    int BusyLampGetContactStatus(const CKivString& contact);
    bool BusyLampRemoveContact(const CKivString& contact);
    bool BusyLampSubscribeContactAll();

    // Hangs every call up on the wire before the user agent stops: BYE for
    // connected calls, CANCEL for outgoing calls still ringing, 480 for
    // incoming calls not yet answered. No event is raised for them.
    void HangUpAll();

private:
    enum class LineCheck { Ok, AboveLimit, Refused };
    // init check; false with code 10.
    bool CheckInit();
    // Line check: above the limit stores no code, a negative line stores 33.
    LineCheck CheckLine(int line);
    bool Fail(int code) {
        lastError_ = code;
        return false;
    }
    CCallSIP* LineCall(int line);
    bool PrepareLine(int line);
    void CopyHeaders(int line, int index, CCallSIP& call);
    CKivString AddressAtDomain(const CKivString& user, const CKivString& displayName) const;

    CKivUserAgentMain& core_;
    CUserAgentCallHost& host_;
    CUserAgentServices* services_ = nullptr;
    CCustomHeaderStore referTo_{CCustomHeaderStore::Kind::UriHeaders};
    std::set<int> boundLines_;  // lines that were given a call here
    int lastError_ = 0;
};

} // namespace KivPhoneSDK
