// What the session bridge does with its user agent's call events: the SIP
// side's answer becomes the browser's SDP answer, a call from the SIP side is
// offered to the browser with an SDP offer of the bridge's own, re-INVITEs
// are followed, hang-ups close the media; and the relay of the SIP side's RTP
// and video RTCP to the browser with the leg's SSRCs written in.
#include <cstring>
#include <optional>

#include "webrtc/dtls/KivContextDTLS.h"
#include "webrtc/endpoint/KivCallLibWebRTC.h"
#include "webrtc/session/KivBridgeSettings.h"
#include "webrtc/session/KivBrowserCodecs.h"
#include "webrtc/session/KivPhoneMainWebRTC.h"
#include "webrtc/session/KivPhoneWebRTCLib.h"
#include "webrtc/session/KivRelaySSRC.h"
#include "webrtc/session/KivUserAgentLibEx.h"
#include "webrtc/sdp/KivWebRTCParseSDP.h"
#include "sip/call/CallSIP.h"

namespace KivWebRTC {

namespace {

CKivString DirectionOrSendRecv(const char* direction) {
    return direction && *direction ? CKivString(direction) : CKivString("sendrecv");
}

// What the SIP side's answer or offer says of its media, kept on the leg.
void StoreSipSide(CSipSideMedia& sip, const char* audioDirection, const char* videoDirection,
                  const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                  const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps) {
    sip.audioPayloads = audioPayloads;
    sip.audioRtpmaps = audioRtpMaps;
    sip.videoPayloads = videoPayloads;
    sip.videoRtpmaps = videoRtpMaps;
    sip.audioDirection = DirectionOrSendRecv(audioDirection);
    sip.videoDirection = DirectionOrSendRecv(videoDirection);
}

} // namespace

std::vector<CKivString> CKivPhoneMainWebRTC::SipOfferMediaOrder(const char* callId) {
    std::vector<CKivString> order;
    CKivUserAgentLibEx* userAgent = GetUserAgentEx();
    if (!userAgent || !callId) return order;
    const auto* call = dynamic_cast<const KivPhoneSDK::CCallSIP*>(
        userAgent->GetEntryLayer().GetOwnerLayer().GetCore().GetPendingCalls().FindByCallId(callId));
    CWebRTCParseSDP parser;
    if (!call || !parser.Parse(call->GetRemoteOffer())) return order;
    for (int i = 0; i < parser.GetMediaCount(); ++i) {
        CSdpMediaInfo info;
        if (parser.GetMediaInfo(i, info)) order.push_back(info.media);
    }
    return order;
}

// The session-refresh progress events have no browser counterpart.
void CKivPhoneMainWebRTC::OnTryingToRefreshCall(int) {}

void CKivPhoneMainWebRTC::OnSuccessToRefreshCall(int, const char*, const char*, const CKivStringList&,
                                                 const CKivStringList&, const CKivStringList&, const CKivStringList&) {}

void CKivPhoneMainWebRTC::OnFailToRefreshCall(int, int, const char*) {}

void CKivPhoneMainWebRTC::OnDialCallConnected(int line, const char* audioDirection, const char* videoDirection,
                                              const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                              const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                                              const char* remoteMediaAddress, int remoteAudioPort) {
    if (IsLine(line)) connected_[line] = true;
    CKivCallLibWebRTC* leg = GetLineLeg(line);
    if (!leg) return;
    StoreSipSide(leg->SipSide(), audioDirection, videoDirection, audioPayloads, audioRtpMaps, videoPayloads,
                 videoRtpMaps);
    CKivString answer;
    if (BuildBrowserAnswer(*leg, answer)) leg->GetMainWebRTC().StartIceWatchdog();
    NoteBrowserDirections(line, *leg, leg->BrowserOffer());
    if (sink_) sink_->OnDialCallConnected(line, answer.GetText(), remoteMediaAddress, remoteAudioPort);
}

void CKivPhoneMainWebRTC::OnAcceptCallConnected(int line, const char*, const char*, const CKivStringList&,
                                                const CKivStringList&, const CKivStringList&, const CKivStringList&,
                                                const char* remoteMediaAddress, int remoteAudioPort) {
    if (IsLine(line)) connected_[line] = true;
    if (sink_) sink_->OnAcceptCallConnected(line, remoteMediaAddress, remoteAudioPort);
}

void CKivPhoneMainWebRTC::OnHungupCall(int line) {
    if (IsLine(line)) connected_[line] = false;
    CKivCallLibWebRTC* leg = GetLineLeg(line);
    if (!leg) return;
    leg->CloseMedia();
    if (sink_) sink_->OnHungupCall(line);
}

void CKivPhoneMainWebRTC::OnIncomingCallStarted(const char* callId, const char* callerUserName,
                                                const char* calleeUserName, const char* audioDirection,
                                                const char* videoDirection, const char*,
                                                const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                                const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                                                const char* callerAddress, const char* calleeAddress) {
    // A call without audio a browser can take is not offered (the user
    // agent refuses such a call before it gets here).
    CKivStringList browserAudio, browserAudioMaps;
    SelectBrowserAudio(audioPayloads, audioRtpMaps, browserAudio, browserAudioMaps);
    if (browserAudio.GetCount() == 0) return;
    // The gateway writes the offer: DTLS server.
    CKivCallLibWebRTC* leg = MakeLeg(-1, KIV_DTLS_ROLE_SERVER);
    StoreSipSide(leg->SipSide(), audioDirection, videoDirection, audioPayloads, audioRtpMaps, videoPayloads,
                 videoRtpMaps);
    // The map holds the leg whose offer the browser gets: a repeated Call-ID
    // replaces (and deletes) the earlier pending leg.
    const CKivString key(callId);
    if (std::optional<CKivCallLibWebRTC*> earlier = pending_.RemoveKey(key)) delete *earlier;
    if (!pending_.Insert(key, leg)) {
        // Out of memory: no leg that nothing could reach.
        delete leg;
        return;
    }

    CKivString offer;
    if (!BuildBrowserOffer(*leg, offer, SipOfferMediaOrder(callId))) return;
    if (sink_)
        sink_->OnIncomingCallStarted(offer.GetText(), callId, callerUserName, calleeUserName, audioDirection,
                                     callerAddress, calleeAddress);
}

void CKivPhoneMainWebRTC::OnIncomingCallEnded(const char* callId) {
    const std::optional<CKivCallLibWebRTC*> leg = pending_.RemoveKey(CKivString(callId));
    if (!leg) return;
    delete *leg;
    if (sink_) sink_->OnIncomingCallEnded(callId);
}

void CKivPhoneMainWebRTC::OnIncomingRefreshCallStarted(int line, const char* audioDirection, const char* videoDirection,
                                                       const CKivStringList& audioPayloads,
                                                       const CKivStringList& audioRtpMaps,
                                                       const CKivStringList& videoPayloads,
                                                       const CKivStringList& videoRtpMaps) {
    if (!IsLineConnected(line) || !lineLegs_[line]) return;
    videoInactive_[line] = false;
    if (GetVideoFlowMode() == 0) {
        const CKivString video(videoDirection);
        if (video.IsEmpty()) return;
        if (video.EqualsNoCase("inactive")) {
            videoInactive_[line] = true;
            return;
        }
        if (!video.EqualsNoCase("sendonly")) return;
    }
    // The call keeps its one leg: only codecs and directions change.
    CKivCallLibWebRTC& leg = *lineLegs_[line];
    StoreSipSide(leg.SipSide(), audioDirection, videoDirection, audioPayloads, audioRtpMaps, videoPayloads,
                 videoRtpMaps);
    if (dialledHere_[line]) {
        // The browser wrote the call's first offer: it makes the new one.
        if (sink_) sink_->OnIncomingRefreshCallStarted(line, audioDirection, videoDirection, "");
        return;
    }
    CKivString offer;
    BuildBrowserOffer(leg, offer);
    if (sink_) sink_->OnIncomingRefreshCallStarted(line, audioDirection, videoDirection, offer.GetText());
}

// Media relay.

CKivCallLibWebRTC* CKivPhoneMainWebRTC::RelayLeg(int line) const {
    return IsLineConnected(line) ? lineLegs_[line] : nullptr;
}

bool CKivPhoneMainWebRTC::CopyToRelayBuffer(const uint8_t* packet, int length) {
    if (!packet || length <= 0 || length > kRelayBufferBytes) return false;
    std::memcpy(relayBuffer_, packet, static_cast<size_t>(length));
    return true;
}

void CKivPhoneMainWebRTC::RelayRTP(int line, const uint8_t* packet, int length, bool audio) {
    CKivCallLibWebRTC* leg = RelayLeg(line);
    // Nothing goes to a browser whose agreed section takes nothing.
    if (!leg || !(audio ? audioToBrowser_[line] : videoToBrowser_[line]) || !CopyToRelayBuffer(packet, length))
        return;
    CKivMainWebRTC& ep = leg->GetMainWebRTC();
    // The leg's SSRC, the browser's payload number, and numbering that goes
    // on across a change of the SIP side's source.
    if (!ep.RewriteForBrowser(relayBuffer_, static_cast<size_t>(length), audio)) return;
    // A marker that cannot be sent yet (no keys) reaches the first packet
    // that can.
    if (audio && (relayBuffer_[1] & 0x80)) ep.AddPendingMarkerRTP();
    ep.ProtectRTP(relayBuffer_, length, ep.GetDtlsRole());
}

void CKivPhoneMainWebRTC::OnAudioDataRTP(int line, const uint8_t* packet, int length) {
    RelayRTP(line, packet, length, true);
}

void CKivPhoneMainWebRTC::OnVideoDataRTP(int line, const uint8_t* packet, int length) {
    RelayRTP(line, packet, length, false);
}

void CKivPhoneMainWebRTC::OnVideoDataRTCP(int line, const uint8_t* packet, int length) {
    CKivCallLibWebRTC* leg = RelayLeg(line);
    if (!leg || !CopyToRelayBuffer(packet, length)) return;
    CKivMainWebRTC& ep = leg->GetMainWebRTC();
    RewriteVideoRtcpSSRCs(relayBuffer_, static_cast<size_t>(length), ep.GetLocalVideoSSRC(), ep.GetRemoteVideoSSRC());
    ep.ProtectRTCP(relayBuffer_, length, ep.GetDtlsRole());
}

} // namespace KivWebRTC
