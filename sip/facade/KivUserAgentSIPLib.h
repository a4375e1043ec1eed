// The entry layer of a user agent: one entry per operation. An entry runs
// the operation and, when it fails, looks the stored error code's text up,
// keeps the text as the last error text and queues the error event with the
// operation's name as FuncName; the event reaches the sink after the
// current handler has returned.
#pragma once

#include <cstdint>

#include "sip/facade/KivUserAgentMainLib.h"

namespace KivPhoneSDK {

class CKivUserAgentSIPLib {
public:
    explicit CKivUserAgentSIPLib(CKivUserAgentEvents* sink);
    virtual ~CKivUserAgentSIPLib();
    CKivUserAgentSIPLib(const CKivUserAgentSIPLib&) = delete;
    CKivUserAgentSIPLib& operator=(const CKivUserAgentSIPLib&) = delete;

    bool Initialize(const CKivString& localIP, int localPort, const CKivString& displayName,
                    const CKivString& userName, const CKivString& loginName, const CKivString& password,
                    const CKivString& domain, const CKivString& serverHost, int serverPort,
                    const CKivString& proxyHost, int proxyPort);
    void UnInitialize() { main_.UnInitialize(); }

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
    bool IsCallConnected(int line) { return Control().IsCallConnected(line); }
    bool IsCallHold(int line) { return Control().IsCallHold(line); }

    bool DonotDisturb(bool enable);
    bool ForwardCall(bool enable, const CKivString& target);
    bool SetSubjectSDP(const CKivString& subject);
    bool SetUserAgentSIP(const CKivString& text);
    bool SetSessionLostTick(int ticks);

    bool RegisterToProxy(int expires);
    bool UnRegisterToProxy();
    bool AutoRegistration(bool enable, int retryCount, int retryIntervalSeconds);
    bool EnableKeepAlive(int seconds);
    void DisableKeepAlive() { Control().DisableKeepAlive(); }

    bool AddCustomHeader(int line, int index, const CKivString& name, const CKivString& value);
    bool RemoveCustomHeader(int line, int index, const CKivString& name);
    bool RemoveCustomHeaderAll(int line, int index);
    bool AddCustomHeaderReferToURI(const CKivString& name, const CKivString& value);
    bool RemoveCustomHeaderReferToURI(const CKivString& name);
    bool RemoveCustomHeaderAllReferToURI();

    // Browser media for the line's SIP-side RTP line.
    bool PostAudioDataRTP(int line, const uint8_t* packet, int length);
    bool PostVideoDataRTP(int line, const uint8_t* packet, int length);
    bool PostVideoDataRTCP(int line, const uint8_t* packet, int length);

    bool ChatAddContact(const CKivString& contact, bool subscribePresence);
    bool ChatFindContact(const CKivString& contact) { return Control().ChatFindContact(contact); }
    bool ChatRemoveContact(const CKivString& contact);
    bool ChatSendMessageText(const CKivString& contact, const CKivString& message, int type, int userValue);
    bool ChatSendMessageTyping(const CKivString& contact, int userValue);
    bool ChatSetMyStatus(int status);
    bool ChatSubscribeContactAll();
    bool BusyLampAddContact(const CKivString& contact);
    bool BusyLampFindContact(const CKivString& contact);
    int BusyLampGetContactStatus(const CKivString& contact);
    bool BusyLampRemoveContact(const CKivString& contact);
    bool BusyLampSubscribeContactAll();

    // The text of the last reported failure.
    const CKivString& GetLastErrorText() const { return lastErrorText_; }
    CKivUserAgentMainLib& GetOwnerLayer() { return main_; }

private:
    CUserAgentCallControl& Control() { return main_.GetCallControl(); }
    // ok, or the error event for funcName.
    bool Report(bool ok, const char* funcName);

    CKivUserAgentMainLib main_;
    CKivString lastErrorText_;
};

// The entry layer that a facade owns: its events go to that facade.
class CKivUserAgentSIPLibEx : public CKivUserAgentSIPLib {
public:
    explicit CKivUserAgentSIPLibEx(CKivUserAgentEvents& facade) : CKivUserAgentSIPLib(&facade) {}
};

} // namespace KivPhoneSDK
