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

namespace KivWebRTC {

namespace {

CKivString DirectionOrSendRecv(const char* direction) {
    return direction && *direction ? CKivString(direction) : CKivString("sendrecv");
}

} // namespace

// The session-refresh progress events have no browser counterpart.
void CKivPhoneMainWebRTC::OnTryingToRefreshCall(int) {}

void CKivPhoneMainWebRTC::OnSuccessToRefreshCall(int, const char*, const char*, const CKivStringList&,
                                                 const CKivStringList&, const CKivStringList&, const CKivStringList&) {}

void CKivPhoneMainWebRTC::OnFailToRefreshCall(int, int, const char*) {}

void CKivPhoneMainWebRTC::OnDialCallConnected(int line, const char* audioDirection, const char* videoDirection,
                                              const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                              const CKivStringList&, const CKivStringList&,
                                              const char* remoteMediaAddress, int remoteAudioPort) {
    if (IsLine(line)) connected_[line] = true;
    // The SIP side's video lists are not used: the browser gets VP8 when its
    // own offer had video.
    CKivStringList videoPayloads, videoRtpmaps;
    if (videoAllowed_) SelectBrowserVideo(videoPayloads, videoRtpmaps);
    CKivCallLibWebRTC* leg = GetLineLeg(line);
    if (!leg) return;
    CKivString answer;
    leg->BuildAnswerSDP(browserAddress_, announcedAddress_, DirectionOrSendRecv(audioDirection),
                        DirectionOrSendRecv(videoDirection), audioPayloads, audioRtpMaps, videoPayloads, videoRtpmaps,
                        answer);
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
                                                const char* calleeUserName, const char* audioDirection, const char*,
                                                const char*, const CKivStringList& audioPayloads, const CKivStringList&,
                                                const CKivStringList&, const CKivStringList&, const char* callerAddress,
                                                const char* calleeAddress) {
    CKivStringList offerAudio, offerAudioMaps, offerVideo, offerVideoMaps;
    SelectBrowserAudio(audioPayloads, offerAudio, offerAudioMaps);
    // VP8 is offered whether or not the SIP side offered video.
    SelectBrowserVideo(offerVideo, offerVideoMaps);

    // The gateway writes the offer: DTLS server.
    CKivCallLibWebRTC* leg = MakeLeg(-1, KIV_DTLS_ROLE_SERVER);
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
    if (!BuildOfferSDP(*leg, "", "", offerAudio, offerAudioMaps, offerVideo, offerVideoMaps, offer)) return;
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
                                                       const CKivStringList& audioPayloads, const CKivStringList&,
                                                       const CKivStringList& videoPayloads, const CKivStringList&) {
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
    if (dialledHere_[line]) {
        // The browser wrote the call's first offer: it makes the new one.
        if (sink_) sink_->OnIncomingRefreshCallStarted(line, audioDirection, videoDirection, "");
        return;
    }
    CKivStringList offerAudio, offerAudioMaps, offerVideo, offerVideoMaps;
    SelectBrowserAudio(audioPayloads, offerAudio, offerAudioMaps);
    if (videoPayloads.GetCount() > 0) SelectBrowserVideo(offerVideo, offerVideoMaps);
    DeleteLineLeg(line);
    CKivCallLibWebRTC* leg = MakeLeg(line, KIV_DTLS_ROLE_SERVER);
    lineLegs_[line] = leg;
    CKivString offer;
    BuildOfferSDP(*leg, audioDirection, videoDirection, offerAudio, offerAudioMaps, offerVideo, offerVideoMaps, offer);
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
    if (!leg || !CopyToRelayBuffer(packet, length)) return;
    CKivMainWebRTC& ep = leg->GetMainWebRTC();
    const uint32_t ssrc = audio ? ep.GetLocalAudioSSRC() : ep.GetLocalVideoSSRC();
    if (!WriteRtpSSRC(relayBuffer_, static_cast<size_t>(length), ssrc)) return;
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
