#include "sip/facade/KivUserAgentSIPLib.h"

#include "sip/core/UserAgentErrors.h"

namespace KivPhoneSDK {

CKivUserAgentSIPLib::CKivUserAgentSIPLib(CKivUserAgentEvents* sink) : main_(sink) {}

CKivUserAgentSIPLib::~CKivUserAgentSIPLib() = default;

bool CKivUserAgentSIPLib::Report(bool ok, const char* funcName) {
    if (ok) return true;
    const int code = main_.GetLastErrorCode();
    const char* text = GetUserAgentErrorText(code);
    lastErrorText_ = text;
    // Before the first Initialize the queue may not be bound yet; it binds
    // to the calling thread, where every call of this user agent runs.
    if (!main_.IsAttached()) main_.AttachQueue();
    main_.PostKivErrorMsg(funcName, text, code);
    return false;
}

bool CKivUserAgentSIPLib::Initialize(const CKivString& localIP, int localPort, const CKivString& displayName,
                                     const CKivString& userName, const CKivString& loginName,
                                     const CKivString& password, const CKivString& domain,
                                     const CKivString& serverHost, int serverPort, const CKivString& proxyHost,
                                     int proxyPort) {
    return Report(main_.Initialize(localIP, localPort, displayName, userName, loginName, password, domain,
                                   serverHost, serverPort, proxyHost, proxyPort),
                  "Initialize");
}

bool CKivUserAgentSIPLib::AcceptCall(int line, const CKivString& callId, const CKivString& audioDirection,
                                     const CKivString& videoDirection, const CKivStringList& audioPayloads,
                                     const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                                     const CKivStringList& videoRtpMaps) {
    return Report(Control().AcceptCall(line, callId, audioDirection, videoDirection, audioPayloads, audioRtpMaps,
                                       videoPayloads, videoRtpMaps),
                  "AcceptCall");
}

bool CKivUserAgentSIPLib::DialCall(int line, const CKivString& callerDisplayName, const CKivString& callerUserName,
                                   const CKivString& number, const CKivString& audioDirection,
                                   const CKivString& videoDirection, const CKivStringList& audioPayloads,
                                   const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                                   const CKivStringList& videoRtpMaps) {
    return Report(Control().DialCall(line, callerDisplayName, callerUserName, number, audioDirection,
                                     videoDirection, audioPayloads, audioRtpMaps, videoPayloads, videoRtpMaps),
                  "DialCall");
}

bool CKivUserAgentSIPLib::RejectCall(const CKivString& callId) {
    return Report(Control().RejectCall(callId), "RejectCall");
}
bool CKivUserAgentSIPLib::DisconnectCall(int line) {
    return Report(Control().DisconnectCall(line), "DisconnectCall");
}
bool CKivUserAgentSIPLib::HoldLine(int line) { return Report(Control().HoldLine(line), "HoldLine"); }
bool CKivUserAgentSIPLib::UnHoldLine(int line) { return Report(Control().UnHoldLine(line), "UnHoldLine"); }
bool CKivUserAgentSIPLib::TransferCallBlind(int line, const CKivString& target) {
    return Report(Control().TransferCallBlind(line, target), "TransferCallBlind");
}
bool CKivUserAgentSIPLib::TransferCallConsult(int line, int otherLine) {
    return Report(Control().TransferCallConsult(line, otherLine), "TransferCallConsult");
}
bool CKivUserAgentSIPLib::DigitDTMF(int line, const CKivString& digit, int dtmfType) {
    return Report(Control().DigitDTMF(line, digit, dtmfType), "DigitDTMF");
}

bool CKivUserAgentSIPLib::DonotDisturb(bool enable) { return Report(Control().DonotDisturb(enable), "DonotDisturb"); }
bool CKivUserAgentSIPLib::ForwardCall(bool enable, const CKivString& target) {
    return Report(Control().ForwardCall(enable, target), "ForwardCall");
}
bool CKivUserAgentSIPLib::SetSubjectSDP(const CKivString& subject) {
    return Report(Control().SetSubjectSDP(subject), "SetSubjectSDP");
}
bool CKivUserAgentSIPLib::SetUserAgentSIP(const CKivString& text) {
    return Report(Control().SetUserAgentSIP(text), "SetUserAgentSIP");
}
bool CKivUserAgentSIPLib::SetSessionLostTick(int ticks) {
    return Report(Control().SetSessionLostTick(ticks), "SetSessionLostTick");
}

bool CKivUserAgentSIPLib::RegisterToProxy(int expires) {
    return Report(Control().RegisterToProxy(expires), "RegisterToProxy");
}
bool CKivUserAgentSIPLib::UnRegisterToProxy() { return Report(Control().UnRegisterToProxy(), "UnRegisterToProxy"); }
bool CKivUserAgentSIPLib::AutoRegistration(bool enable, int retryCount, int retryIntervalSeconds) {
    return Report(Control().AutoRegistration(enable, retryCount, retryIntervalSeconds), "AutoRegistration");
}
bool CKivUserAgentSIPLib::EnableKeepAlive(int seconds) {
    return Report(Control().EnableKeepAlive(seconds), "EnableKeepAlive");
}

bool CKivUserAgentSIPLib::AddCustomHeader(int line, int index, const CKivString& name, const CKivString& value) {
    return Report(Control().AddCustomHeader(line, index, name, value), "AddCustomHeader");
}
bool CKivUserAgentSIPLib::RemoveCustomHeader(int line, int index, const CKivString& name) {
    return Report(Control().RemoveCustomHeader(line, index, name), "RemoveCustomHeader");
}
bool CKivUserAgentSIPLib::RemoveCustomHeaderAll(int line, int index) {
    return Report(Control().RemoveCustomHeaderAll(line, index), "RemoveCustomHeaderAll");
}
bool CKivUserAgentSIPLib::AddCustomHeaderReferToURI(const CKivString& name, const CKivString& value) {
    return Report(Control().AddCustomHeaderReferToURI(name, value), "AddCustomHeaderReferToURI");
}
bool CKivUserAgentSIPLib::RemoveCustomHeaderReferToURI(const CKivString& name) {
    return Report(Control().RemoveCustomHeaderReferToURI(name), "RemoveCustomHeaderReferToURI");
}
bool CKivUserAgentSIPLib::RemoveCustomHeaderAllReferToURI() {
    return Report(Control().RemoveCustomHeaderAllReferToURI(), "RemoveCustomHeaderAllReferToURI");
}

bool CKivUserAgentSIPLib::PostAudioDataRTP(int line, const uint8_t* packet, int length) {
    return Report(Control().PostAudioDataRTP(line, packet, length), "PostAudioDataRTP");
}
bool CKivUserAgentSIPLib::PostVideoDataRTP(int line, const uint8_t* packet, int length) {
    return Report(Control().PostVideoDataRTP(line, packet, length), "PostVideoDataRTP");
}
bool CKivUserAgentSIPLib::PostVideoDataRTCP(int line, const uint8_t* packet, int length) {
    return Report(Control().PostVideoDataRTCP(line, packet, length), "PostVideoDataRTCP");
}

bool CKivUserAgentSIPLib::ChatAddContact(const CKivString& contact, bool subscribePresence) {
    return Report(Control().ChatAddContact(contact, subscribePresence), "ChatAddContact");
}
bool CKivUserAgentSIPLib::ChatRemoveContact(const CKivString& contact) {
    return Report(Control().ChatRemoveContact(contact), "ChatRemoveContact");
}
bool CKivUserAgentSIPLib::ChatSendMessageText(const CKivString& contact, const CKivString& message, int type,
                                              int userValue) {
    return Report(Control().ChatSendMessageText(contact, message, type, userValue), "ChatSendMessageText");
}
bool CKivUserAgentSIPLib::ChatSendMessageTyping(const CKivString& contact, int userValue) {
    return Report(Control().ChatSendMessageTyping(contact, userValue), "ChatSendMessageTyping");
}
bool CKivUserAgentSIPLib::ChatSetMyStatus(int status) {
    return Report(Control().ChatSetMyStatus(status), "ChatSetMyStatus");
}
bool CKivUserAgentSIPLib::ChatSubscribeContactAll() {
    return Report(Control().ChatSubscribeContactAll(), "ChatSubscribeContactAll");
}
bool CKivUserAgentSIPLib::BusyLampAddContact(const CKivString& contact) {
    return Report(Control().BusyLampAddContact(contact), "BusyLampAddContact");
}
bool CKivUserAgentSIPLib::BusyLampFindContact(const CKivString& contact) {
    return Report(Control().BusyLampFindContact(contact), "BusyLampFindContact");
}
int CKivUserAgentSIPLib::BusyLampGetContactStatus(const CKivString& contact) {
    const int status = Control().BusyLampGetContactStatus(contact);
    if (status == -1) Report(false, "BusyLampGetContactStatus");
    return status;
}
bool CKivUserAgentSIPLib::BusyLampRemoveContact(const CKivString& contact) {
    return Report(Control().BusyLampRemoveContact(contact), "BusyLampRemoveContact");
}
bool CKivUserAgentSIPLib::BusyLampSubscribeContactAll() {
    return Report(Control().BusyLampSubscribeContactAll(), "BusyLampSubscribeContactAll");
}

} // namespace KivPhoneSDK
