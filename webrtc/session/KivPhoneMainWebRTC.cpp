// The session bridge's state and the operations the browser session calls
// for the browser's requests (dial, accept, re-negotiation, hang-up), and the
// user-agent events that go on to the sink unchanged.
#include "webrtc/session/KivPhoneMainWebRTC.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include "syslib/KivLocalAddress.h"
#include "webrtc/dtls/KivContextDTLS.h"
#include "webrtc/endpoint/KivCallLibWebRTC.h"
#include "webrtc/sdp/KivWebRTCParseSDP.h"
#include "webrtc/session/KivBridgeSettings.h"
#include "webrtc/session/KivBrowserCodecs.h"
#include "webrtc/session/KivPhoneWebRTCLib.h"
#include "webrtc/session/KivUserAgentLibEx.h"

namespace KivWebRTC {

namespace {

constexpr int kSdpErrorCode = 14;
constexpr const char* kSdpError = "Unable to parse SDP.";

// An RTP payload number, 0 to 127.
bool ReadPayloadNumber(const CKivString& text, int& type) {
    uint32_t value = 0;
    if (!CWebRTCParseSDP::ReadUInt32(text, value) || value > 127 || text.Find(" ") >= 0) return false;
    type = static_cast<int>(value);
    return true;
}

} // namespace

CKivPhoneMainWebRTC::CKivPhoneMainWebRTC() { pending_.InitHashTable(kCallIdBuckets, false); }

CKivPhoneMainWebRTC::~CKivPhoneMainWebRTC() {
    DeletePendingLegs();
    for (int line = 0; line < kLineCount; ++line) DeleteLineLeg(line);
    // The user agent goes after the legs that hand it their media, while the
    // bridge it reports to is still whole.
    if (CKivUserAgentLibEx* userAgent = ReleaseUserAgent()) {
        userAgent->SetOwner(nullptr);
        delete userAgent;
    }
}

bool CKivPhoneMainWebRTC::SetBrowserAddress(const CKivString& browserIP, int browserPort,
                                            const CKivString& announcedHost) {
    browserAddress_ = browserIP;
    browserPort_ = browserPort;
    announcedAddress_ = "";
    if (announcedHost.IsEmpty()) return true;
    uint32_t address = 0;
    if (!KivSystemLib::ResolveIPv4(announcedHost.GetText(), &address)) {
        CKivString text("Unable to resolve: ");
        text += announcedHost;
        OnKivErrorMsg("Initialize", text.GetText(), -1);
        return false;
    }
    in_addr in{};
    in.s_addr = address;
    char dotted[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &in, dotted, sizeof dotted)) {
        CKivString text("Provided IP or Address is not valid: ");
        text += announcedHost;
        OnKivErrorMsg("Initialize", text.GetText(), -1);
        return false;
    }
    announcedAddress_ = dotted;
    return true;
}

void CKivPhoneMainWebRTC::UnInitialize() {
    for (int line = 0; line < kLineCount; ++line) {
        connected_[line] = false;
        if (lineLegs_[line]) lineLegs_[line]->CloseMedia();
    }
    DeletePendingLegs();
    for (int line = 0; line < kLineCount; ++line) DeleteLineLeg(line);
    if (GetUserAgentEx()) GetUserAgentEx()->UnInitialize();
}

bool CKivPhoneMainWebRTC::DialCall(int line, const CKivString& offerSDP, const CKivString& callerDisplayName,
                                   const CKivString& callerUserName, const CKivString& number) {
    CBrowserMediaLists lists;
    if (!ReadBrowserMediaLists(offerSDP, lists)) {
        OnKivErrorMsg("DialCall", kSdpError, kSdpErrorCode);
        return false;
    }
    videoAllowed_ = lists.videoPayloads.GetCount() > 0;
    if (!IsLine(line) || !GetUserAgentEx()) return false;
    // Video goes through untranscoded as VP8 only: the SIP side is offered
    // nothing the browser's answer could not carry (nor retransmission or
    // FEC formats that need parameters the SIP side is not given).
    CKivStringList vp8, vp8Maps;
    SelectBrowserVideo(lists.videoPayloads, lists.videoRtpmaps, vp8, vp8Maps);
    lists.videoPayloads = vp8;
    lists.videoRtpmaps = vp8Maps;
    if (!GetUserAgentEx()->DialCall(line, callerDisplayName, callerUserName, number, lists.audioDirection,
                                    lists.videoDirection, lists.audioPayloads, lists.audioRtpmaps, lists.videoPayloads,
                                    lists.videoRtpmaps))
        return false;
    DeleteLineLeg(line);
    dialledHere_[line] = true;
    // The browser wrote the offer: the gateway is the DTLS client.
    CKivCallLibWebRTC* leg = MakeLeg(line, KIV_DTLS_ROLE_CLIENT);
    lineLegs_[line] = leg;
    leg->GetMainWebRTC().ParseBrowserSDP(offerSDP);
    leg->BrowserOffer() = offerSDP;
    return true;
}

bool CKivPhoneMainWebRTC::AcceptCall(int line, const CKivString& answerSDP, const CKivString& callId) {
    CBrowserMediaLists lists;
    if (!ReadBrowserMediaLists(answerSDP, lists)) {
        OnKivErrorMsg("AcceptCall", kSdpError, kSdpErrorCode);
        return false;
    }
    if (!IsLine(line) || !GetUserAgentEx()) return false;
    if (!GetUserAgentEx()->AcceptCall(line, callId, lists.audioDirection, lists.videoDirection, lists.audioPayloads,
                                      lists.audioRtpmaps, lists.videoPayloads, lists.videoRtpmaps))
        return false;
    const std::optional<CKivCallLibWebRTC*> taken = pending_.RemoveKey(callId);
    if (!taken || !*taken) {
        GetUserAgentEx()->DisconnectCall(line);
        OnKivErrorMsg("AcceptCall", "Unable to find CallId.", kSdpErrorCode);
        return false;
    }
    DeleteLineLeg(line);
    dialledHere_[line] = false;
    CKivCallLibWebRTC* leg = *taken;
    leg->SetLine(line);
    lineLegs_[line] = leg;
    leg->GetMainWebRTC().ParseBrowserSDP(answerSDP);
    NoteBrowserDirections(line, *leg, answerSDP);
    leg->GetMainWebRTC().StartIceWatchdog();
    return true;
}

bool CKivPhoneMainWebRTC::AcceptRefreshOutboundCall(int line, const CKivString& offerSDP) {
    CBrowserMediaLists lists;
    if (!ReadBrowserMediaLists(offerSDP, lists)) {
        OnKivErrorMsg("AcceptRefreshOutboundCall", kSdpError, kSdpErrorCode);
        return false;
    }
    videoAllowed_ = lists.videoPayloads.GetCount() > 0;
    CKivCallLibWebRTC* leg = GetLineLeg(line);
    if (!IsLineConnected(line) || !leg) return true;
    // The call's one leg takes the new offer: an ICE restart or a new
    // certificate in it is followed on the same socket.
    leg->GetMainWebRTC().ParseBrowserSDP(offerSDP);
    leg->BrowserOffer() = offerSDP;
    CKivString answer;
    if (BuildBrowserAnswer(*leg, answer)) leg->GetMainWebRTC().StartIceWatchdog();
    NoteBrowserDirections(line, *leg, offerSDP);
    if (sink_) sink_->OnIncomingRefreshCallEnded(line, answer.GetText());
    return true;
}

bool CKivPhoneMainWebRTC::BuildBrowserAnswer(CKivCallLibWebRTC& leg, CKivString& out) {
    CWebRTCParseSDP parser;
    if (!parser.Parse(leg.BrowserOffer())) return false;
    CKivString bundleAudio, bundleVideo;
    parser.GetBundleMids(bundleAudio, bundleVideo);
    const CSipSideMedia& sip = leg.SipSide();
    std::vector<CBrowserSdpSection> sections;
    std::vector<std::pair<int, int>> browserToSip, sipToBrowser;
    bool audioDone = false, videoDone = false;
    for (int i = 0; i < parser.GetMediaCount(); ++i) {
        CSdpMediaInfo info;
        if (!parser.GetMediaInfo(i, info)) continue;
        CBrowserSdpSection section;
        section.media = info.media;
        section.mid = info.mid;
        section.protocol = info.protocol;
        section.payloads = info.formats;
        const bool inUse = info.port != 0;
        if (info.media.EqualsNoCase("audio") && !audioDone && inUse) {
            audioDone = true;
            if (section.mid.IsEmpty()) section.mid = bundleAudio;
            // The browser's own numbers of the codecs the SIP side took.
            CKivStringList offered, offeredMaps, payloads, rtpmaps;
            SelectBrowserAudio(info.formats, info.rtpmaps, offered, offeredMaps);
            const CKivStringList::Node* r = offeredMaps.GetHead();
            for (const CKivStringList::Node* p = offered.GetHead(); p && r; p = p->next, r = r->next) {
                CKivString sipPayload, sipRtpmap, name = r->text.Left(4);
                if (!FindCodec(sip.audioPayloads, sip.audioRtpmaps, name.GetText(), sipPayload, sipRtpmap)) continue;
                payloads.AddTail(p->text.GetText());
                rtpmaps.AddTail(r->text.GetText());
            }
            if (payloads.GetCount() > 0) {
                section.taken = true;
                section.payloads = payloads;
                section.rtpmaps = rtpmaps;
                section.direction = IntersectDirections(MirrorDirection(info.direction), sip.audioDirection);
            }
        } else if (info.media.EqualsNoCase("video") && !videoDone && inUse) {
            videoDone = true;
            if (section.mid.IsEmpty()) section.mid = bundleVideo;
            CKivStringList payloads, rtpmaps, sipPayloads, sipRtpmaps;
            if (videoAllowed_ && SelectBrowserVideo(info.formats, info.rtpmaps, payloads, rtpmaps) &&
                SelectBrowserVideo(sip.videoPayloads, sip.videoRtpmaps, sipPayloads, sipRtpmaps)) {
                section.taken = true;
                section.payloads = payloads;
                section.rtpmaps = rtpmaps;
                section.feedback = true;
                section.direction = IntersectDirections(MirrorDirection(info.direction), sip.videoDirection);
                // Each side keeps the number it offered or answered with.
                int browserType = 0, sipType = 0;
                if (ReadPayloadNumber(payloads.GetHead()->text, browserType) &&
                    ReadPayloadNumber(sipPayloads.GetHead()->text, sipType) && browserType != sipType) {
                    browserToSip.emplace_back(browserType, sipType);
                    sipToBrowser.emplace_back(sipType, browserType);
                }
            }
        }
        sections.push_back(std::move(section));
    }
    CKivMainWebRTC& ep = leg.GetMainWebRTC();
    ep.SetBrowserPayloadMap(std::move(browserToSip));
    ep.SetSipPayloadMap(std::move(sipToBrowser));
    return leg.BuildBrowserSdp(false, browserAddress_, announcedAddress_, std::move(sections), out);
}

bool CKivPhoneMainWebRTC::BuildBrowserOffer(CKivCallLibWebRTC& leg, CKivString& out,
                                            const std::vector<CKivString>& firstOrder) {
    const CSipSideMedia& sip = leg.SipSide();
    CKivStringList audio, audioMaps, video, videoMaps;
    SelectBrowserAudio(sip.audioPayloads, sip.audioRtpmaps, audio, audioMaps);
    const bool haveVideo = SelectBrowserVideo(sip.videoPayloads, sip.videoRtpmaps, video, videoMaps);
    // Every later offer keeps the sections of the exchange before it, in
    // their order and with their mids; a media that is no longer carried
    // stays "inactive" with its last codecs, a new one goes at the end.
    std::vector<CBrowserSdpSection> sections = leg.GetMainWebRTC().GetSdpSections();
    auto place = [&](const char* media, const CKivStringList& payloads, const CKivStringList& rtpmaps,
                     const CKivString& direction, bool present, bool feedback) {
        CBrowserSdpSection* section = nullptr;
        for (CBrowserSdpSection& s : sections)
            if (s.media.EqualsNoCase(media)) {
                section = &s;
                break;
            }
        if (!section) {
            if (!present || payloads.GetCount() == 0) return;
            sections.emplace_back();
            section = &sections.back();
            section->media = media;
            section->mid.Format("sdparta_%d", static_cast<int>(sections.size() - 1));
        }
        if (payloads.GetCount() > 0) {
            section->taken = true;
            section->payloads = payloads;
            section->rtpmaps = rtpmaps;
            section->direction = direction;
        } else if (section->taken) {
            section->direction = "inactive";
        }
        section->feedback = feedback;
        section->ssrc = 0;
    };
    // The first offer has the SIP offer's media in its order.
    bool videoFirst = false;
    if (sections.empty()) {
        for (const CKivString& media : firstOrder) {
            if (media.EqualsNoCase("audio")) break;
            if (media.EqualsNoCase("video")) {
                videoFirst = true;
                break;
            }
        }
    }
    if (videoFirst) place("video", video, videoMaps, sip.videoDirection, haveVideo, true);
    place("audio", audio, audioMaps, sip.audioDirection, true, false);
    if (!videoFirst) place("video", video, videoMaps, sip.videoDirection, haveVideo, true);
    return leg.BuildBrowserSdp(true, browserAddress_, announcedAddress_, std::move(sections), out);
}

bool CKivPhoneMainWebRTC::AcceptRefreshInboundCall(int line, const CKivString& answerSDP) {
    CBrowserMediaLists lists;
    if (!ReadBrowserMediaLists(answerSDP, lists)) {
        OnKivErrorMsg("AcceptRefreshInboundCall", kSdpError, kSdpErrorCode);
        return false;
    }
    CKivCallLibWebRTC* leg = GetLineLeg(line);
    if (!leg) return true;
    leg->GetMainWebRTC().ParseBrowserSDP(answerSDP);
    NoteBrowserDirections(line, *leg, answerSDP);
    leg->GetMainWebRTC().StartIceWatchdog();
    return true;
}

void CKivPhoneMainWebRTC::NoteBrowserDirections(int line, const CKivCallLibWebRTC& leg,
                                                const CKivString& browserSdp) {
    if (!IsLine(line)) return;
    CBrowserMediaLists lists;
    const bool read = ReadBrowserMediaLists(browserSdp, lists);
    // The first section of the media that the bridge took.
    auto carries = [&](const char* media, const CKivStringList& browserPayloads, const CKivString& browserDirection) {
        if (!read || browserPayloads.GetCount() == 0) return false;
        for (const CBrowserSdpSection& section : leg.GetMainWebRTC().GetSdpSections())
            if (section.taken && section.media.EqualsNoCase(media))
                return DirectionCarries(section.direction, browserDirection);
        return false;
    };
    audioToBrowser_[line] = carries("audio", lists.audioPayloads, lists.audioDirection);
    videoToBrowser_[line] = carries("video", lists.videoPayloads, lists.videoDirection);
}

void CKivPhoneMainWebRTC::DisconnectCall(int line) {
    if (IsLine(line)) {
        connected_[line] = false;
        if (lineLegs_[line]) lineLegs_[line]->CloseMedia();
    }
    if (GetUserAgentEx()) GetUserAgentEx()->DisconnectCall(line);
}

void CKivPhoneMainWebRTC::ClearAddresses() {
    browserAddress_ = "";
    announcedAddress_ = "";
}

void CKivPhoneMainWebRTC::DeletePendingLegs() { pending_.DeleteAll(); }

bool CKivPhoneMainWebRTC::IsLineDialledHere(int line) const { return IsLine(line) && dialledHere_[line]; }

CKivCallLibWebRTC* CKivPhoneMainWebRTC::GetLineLeg(int line) const { return IsLine(line) ? lineLegs_[line] : nullptr; }

CKivCallLibWebRTC* CKivPhoneMainWebRTC::FindPendingLeg(const CKivString& callId) const {
    CKivCallLibWebRTC* leg = nullptr;
    return pending_.Lookup(callId, leg) ? leg : nullptr;
}

bool CKivPhoneMainWebRTC::IsLineConnected(int line) const { return IsLine(line) && connected_[line]; }

bool CKivPhoneMainWebRTC::IsLineVideoInactive(int line) const { return IsLine(line) && videoInactive_[line]; }

KivPhoneSDK::CKivUserAgentLib& CKivPhoneMainWebRTC::GetUserAgent() { return *GetUserAgentEx(); }

CKivCallLibWebRTC* CKivPhoneMainWebRTC::MakeLeg(int line, int dtlsRole) {
    auto* leg = new CKivCallLibWebRTC(line, *this);
    CKivMainWebRTC& ep = leg->GetMainWebRTC();
    ep.ResetSession(dtlsRole);
    // A socket that cannot be opened leaves the call without browser media;
    // the call itself goes on.
    ep.OpenMediaSocket(GetListenAddressWebRTC());
    return leg;
}

void CKivPhoneMainWebRTC::DeleteLineLeg(int line) {
    if (!IsLine(line)) return;
    delete lineLegs_[line];
    lineLegs_[line] = nullptr;
}

// Events that go on unchanged.

void CKivPhoneMainWebRTC::OnInitialized() {
    if (sink_) sink_->OnInitialized();
}

void CKivPhoneMainWebRTC::OnUnInitialized() {
    if (sink_) sink_->OnUnInitialized();
}

void CKivPhoneMainWebRTC::OnConnectingToRegister() {
    if (sink_) sink_->OnConnectingToRegister();
}

void CKivPhoneMainWebRTC::OnTryingToRegister() {
    if (sink_) sink_->OnTryingToRegister();
}

void CKivPhoneMainWebRTC::OnFailToRegister(int statusCode, const char* reason) {
    if (sink_) sink_->OnFailToRegister(statusCode, reason);
}

void CKivPhoneMainWebRTC::OnSuccessToRegister() {
    if (sink_) sink_->OnSuccessToRegister();
}

void CKivPhoneMainWebRTC::OnConnectingToReRegister() {
    if (sink_) sink_->OnConnectingToReRegister();
}

void CKivPhoneMainWebRTC::OnTryingToReRegister() {
    if (sink_) sink_->OnTryingToReRegister();
}

void CKivPhoneMainWebRTC::OnFailToReRegister(int statusCode, const char* reason) {
    if (sink_) sink_->OnFailToReRegister(statusCode, reason);
}

void CKivPhoneMainWebRTC::OnSuccessToReRegister() {
    if (sink_) sink_->OnSuccessToReRegister();
}

void CKivPhoneMainWebRTC::OnTryingToUnRegister() {
    if (sink_) sink_->OnTryingToUnRegister();
}

void CKivPhoneMainWebRTC::OnFailToUnRegister() {
    if (sink_) sink_->OnFailToUnRegister();
}

void CKivPhoneMainWebRTC::OnSuccessToUnRegister() {
    if (sink_) sink_->OnSuccessToUnRegister();
}

void CKivPhoneMainWebRTC::OnDialCallStarted(int line, const char* callerDisplayName, const char* callerUserName,
                                            const char* dialledNumber) {
    if (sink_) sink_->OnDialCallStarted(line, callerDisplayName, callerUserName, dialledNumber);
}

void CKivPhoneMainWebRTC::OnDialingCall(int line, int statusCode, const char* reason) {
    if (sink_) sink_->OnDialingCall(line, statusCode, reason);
}

void CKivPhoneMainWebRTC::OnDialCallFailed(int line, int statusCode, const char* reason, const char* redirectContact) {
    if (sink_) sink_->OnDialCallFailed(line, statusCode, reason, redirectContact);
}

void CKivPhoneMainWebRTC::OnDialCallRingToneStarted() {
    if (sink_) sink_->OnDialCallRingToneStarted();
}

void CKivPhoneMainWebRTC::OnDialCallRingToneEnded() {
    if (sink_) sink_->OnDialCallRingToneEnded();
}

void CKivPhoneMainWebRTC::OnDialCallBusyToneStarted() {
    if (sink_) sink_->OnDialCallBusyToneStarted();
}

void CKivPhoneMainWebRTC::OnDialCallBusyToneEnded() {
    if (sink_) sink_->OnDialCallBusyToneEnded();
}

void CKivPhoneMainWebRTC::OnIncomingCallRingToneStarted(const char* callId) {
    if (sink_) sink_->OnIncomingCallRingToneStarted(callId);
}

void CKivPhoneMainWebRTC::OnIncomingCallRingToneEnded(const char* callId) {
    if (sink_) sink_->OnIncomingCallRingToneEnded(callId);
}

void CKivPhoneMainWebRTC::OnTransferCallFailed(int line, int statusCode, const char* reason) {
    if (sink_) sink_->OnTransferCallFailed(line, statusCode, reason);
}

void CKivPhoneMainWebRTC::OnTransferCallAccepted(int line) {
    if (sink_) sink_->OnTransferCallAccepted(line);
}

void CKivPhoneMainWebRTC::OnDigitDTMF(int line, const char* digit) {
    if (sink_) sink_->OnDigitDTMF(line, digit);
}

void CKivPhoneMainWebRTC::OnVoiceMailMsg(bool messagesWaiting, int newCount, int oldCount, int newUrgentCount,
                                         int oldUrgentCount, const char* messageAccount) {
    if (sink_)
        sink_->OnVoiceMailMsg(messagesWaiting, newCount, oldCount, newUrgentCount, oldUrgentCount, messageAccount);
}

void CKivPhoneMainWebRTC::OnAudioSessionLost(int line) {
    if (sink_) sink_->OnAudioSessionLost(line);
}

void CKivPhoneMainWebRTC::OnSuccessToHold(int line) {
    if (sink_) sink_->OnSuccessToHold(line);
}

void CKivPhoneMainWebRTC::OnTryingToHold(int line) {
    if (sink_) sink_->OnTryingToHold(line);
}

void CKivPhoneMainWebRTC::OnFailToHold(int line) {
    if (sink_) sink_->OnFailToHold(line);
}

void CKivPhoneMainWebRTC::OnSuccessToUnHold(int line) {
    if (sink_) sink_->OnSuccessToUnHold(line);
}

void CKivPhoneMainWebRTC::OnTryingToUnHold(int line) {
    if (sink_) sink_->OnTryingToUnHold(line);
}

void CKivPhoneMainWebRTC::OnFailToUnHold(int line) {
    if (sink_) sink_->OnFailToUnHold(line);
}

void CKivPhoneMainWebRTC::OnChatContactStatus(const char* contact, int status) {
    if (sink_) sink_->OnChatContactStatus(contact, status);
}

void CKivPhoneMainWebRTC::OnChatSendMsgTextSuccess(const char* contact, const char* message, int chatNumber) {
    if (sink_) sink_->OnChatSendMsgTextSuccess(contact, message, chatNumber);
}

void CKivPhoneMainWebRTC::OnChatSendMsgTextFail(const char* contact, int statusCode, const char* reason,
                                                const char* message, int chatNumber) {
    if (sink_) sink_->OnChatSendMsgTextFail(contact, statusCode, reason, message, chatNumber);
}

void CKivPhoneMainWebRTC::OnChatSendMsgTypingSuccess(const char* contact, int chatNumber) {
    if (sink_) sink_->OnChatSendMsgTypingSuccess(contact, chatNumber);
}

void CKivPhoneMainWebRTC::OnChatSendMsgTypingFail(const char* contact, int statusCode, const char* reason,
                                                  int chatNumber) {
    if (sink_) sink_->OnChatSendMsgTypingFail(contact, statusCode, reason, chatNumber);
}

void CKivPhoneMainWebRTC::OnChatRecvMsgText(const char* contact, const char* message, bool flag) {
    if (sink_) sink_->OnChatRecvMsgText(contact, message, flag);
}

void CKivPhoneMainWebRTC::OnChatRecvMsgTypingStart(const char* contact) {
    if (sink_) sink_->OnChatRecvMsgTypingStart(contact);
}

void CKivPhoneMainWebRTC::OnChatRecvMsgTypingStop(const char* contact) {
    if (sink_) sink_->OnChatRecvMsgTypingStop(contact);
}

void CKivPhoneMainWebRTC::OnHoldCall(int line) {
    if (sink_) sink_->OnHoldCall(line);
}

void CKivPhoneMainWebRTC::OnUnHoldCall(int line) {
    if (sink_) sink_->OnUnHoldCall(line);
}

void CKivPhoneMainWebRTC::OnAddCallHistory(bool outgoing, const char* displayName, const char* userName,
                                           const char* number, uint64_t startTime, uint64_t endTime, uint64_t duration,
                                           uint64_t startDay, int status) {
    if (sink_)
        sink_->OnAddCallHistory(outgoing, displayName, userName, number, startTime, endTime, duration, startDay,
                                status);
}

void CKivPhoneMainWebRTC::OnBusyLampSubscribeSuccess(const char* contact) {
    if (sink_) sink_->OnBusyLampSubscribeSuccess(contact);
}

void CKivPhoneMainWebRTC::OnBusyLampSubscribeFailed(const char* contact, int statusCode, const char* reason) {
    if (sink_) sink_->OnBusyLampSubscribeFailed(contact, statusCode, reason);
}

void CKivPhoneMainWebRTC::OnBusyLampContactStatus(const char* contact, int status) {
    if (sink_) sink_->OnBusyLampContactStatus(contact, status);
}

void CKivPhoneMainWebRTC::OnTraceRecvSIP(const char* message, const char* address, int port) {
    if (sink_) sink_->OnTraceRecvSIP(message, address, port);
}

void CKivPhoneMainWebRTC::OnTraceSendSIP(const char* message, const char* address, int port) {
    if (sink_) sink_->OnTraceSendSIP(message, address, port);
}

void CKivPhoneMainWebRTC::OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) {
    if (sink_) sink_->OnKivErrorMsg(funcName, errorMsg, errorCode);
}

} // namespace KivWebRTC
