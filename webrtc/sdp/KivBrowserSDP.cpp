// The media end point's SDP work: what it takes from the browser's SDP, the
// SDP it writes for the browser, the address it announces and the audio
// payload list it sorts decrypted RTP with.
#include <string>
#include <vector>

#include "webrtc/dtls/KivContextDTLS.h"
#include "webrtc/endpoint/KivCallLibWebRTC.h"
#include "webrtc/endpoint/KivMainWebRTC.h"
#include "webrtc/route/KivNetworkRouteLib.h"
#include "webrtc/sdp/KivWebRTCBuildSDP.h"
#include "webrtc/sdp/KivWebRTCParseSDP.h"

namespace KivWebRTC {

namespace {

// An RTP payload type: 0 to 127 in decimal.
bool ReadPayloadType(const CKivString& text, int& type) {
    uint32_t value = 0;
    if (text.Find(" ") >= 0 || !CWebRTCParseSDP::ReadUInt32(text, value) || value > 127) return false;
    type = static_cast<int>(value);
    return true;
}

} // namespace

bool CKivMainWebRTC::ParseBrowserSDP(const CKivString& sdp) {
    CWebRTCParseSDP parser;
    parser.Parse(sdp);

    CKivString audioMid = GetAudioMid(), videoMid = GetVideoMid();
    if (parser.GetBundleMids(audioMid, videoMid)) {
        SetAudioMid(audioMid);
        SetVideoMid(videoMid);
    }

    CKivString ufrag, password;
    if (parser.GetIceCredentials(ufrag, password)) {
        StunTexts().remoteUfrag = ufrag.GetText();
        StunTexts().remotePassword = password.GetText();
    }

    // The browser's SSRC is the first word of the text; one that is not a
    // 32-bit decimal number is ignored and the SSRC stays as it was.
    CKivString first, second;
    uint32_t ssrc = 0;
    if (parser.GetVideoSSRC(first, second) && CWebRTCParseSDP::ReadUInt32(first, ssrc)) SetRemoteVideoSSRC(ssrc);

    CKivString hashName, fingerprint;
    if (!parser.GetFingerprint(hashName, fingerprint)) hashName = fingerprint = "";
    SetExpectedPeerFingerprint(hashName, fingerprint);
    return true;
}

bool CKivMainWebRTC::BuildBrowserSDP(int role, const CKivString& address, int audioPort, int videoPort,
                                     const CKivString& audioDirection, const CKivString& videoDirection,
                                     const CKivStringList& audioPayloads, const CKivStringList& audioRtpmaps,
                                     const CKivStringList& videoPayloads, const CKivStringList& videoRtpmaps,
                                     CKivString& out) {
    CBrowserSdpFields fields;
    fields.offer = role == KIV_DTLS_ROLE_SERVER;
    fields.address = address;
    fields.audioPort = audioPort;
    fields.videoPort = videoPort;
    fields.audioDirection = audioDirection;
    fields.videoDirection = videoDirection;
    fields.audioPayloads = audioPayloads;
    fields.audioRtpmaps = audioRtpmaps;
    fields.videoPayloads = videoPayloads;
    fields.videoRtpmaps = videoRtpmaps;
    // The certificate of the role: the server's for an offer, the client's
    // for an answer.
    std::string hashName, fingerprint;
    if (GetLocalFingerprintDTLS(fields.offer ? KIV_DTLS_ROLE_SERVER : KIV_DTLS_ROLE_CLIENT, hashName, fingerprint))
        fields.fingerprint = fingerprint.c_str();
    fields.audioMid = GetAudioMid();
    fields.videoMid = GetVideoMid();
    fields.audioSsrc = GetLocalAudioSSRC();
    fields.videoSsrc = GetLocalVideoSSRC();

    CWebRTCBuildSDP builder;
    out = builder.WriteBrowserSDP(fields);
    SetAudioPayloads(out);
    StunTexts().localUfrag = builder.GetIceUfrag();
    StunTexts().localPassword = builder.GetIcePassword();
    return true;
}

void CKivMainWebRTC::GetCandidateAddress(const CKivString& browserAddress, CKivString& address, int& port) {
    CKivString local;
    int localPort = -1;
    GetLocalAddress(browserAddress.GetText(), local, localPort);
    if (local.IsEmpty() || local == "0.0.0.0") {
        // The end point's own table is never filled: this gives the empty text.
        CKivString routed;
        CKivNetworkRouteLib::GetRouteAddress(OwnRouteTable(), browserAddress, local, routed);
        local = routed;
    }
    CKivString routed;
    if (CKivNetworkRouteLib::GetRouteAddress(ProcessRouteTable(), browserAddress, local, routed)) local = routed;
    address = local;
    port = GetBoundPort();
}

void CKivMainWebRTC::SetAudioPayloads(const CKivString& sdp) {
    CWebRTCParseSDP parser;
    CKivStringList payloads, rtpmaps;
    if (parser.Parse(sdp)) parser.GetAudioPayloads(payloads, rtpmaps);
    // Payload texts that are not an RTP payload type could never match a
    // packet and are left out.
    std::vector<int> list;
    for (const CKivStringList::Node* p = payloads.GetHead(); p; p = p->next) {
        int type = 0;
        if (ReadPayloadType(p->text, type)) list.push_back(type);
    }
    SetAudioPayloadList(std::move(list));
}

bool CKivCallLibWebRTC::BuildAnswerSDP(const CKivString& browserAddress, const CKivString& announcedAddress,
                                       const CKivString& audioDirection, const CKivString& videoDirection,
                                       const CKivStringList& audioPayloads, const CKivStringList& audioRtpmaps,
                                       const CKivStringList& videoPayloads, const CKivStringList& videoRtpmaps,
                                       CKivString& out) {
    CKivMainWebRTC& ep = GetMainWebRTC();
    CKivString address;
    int port = -1;
    ep.GetCandidateAddress(browserAddress, address, port);
    if (!announcedAddress.IsEmpty()) address = announcedAddress;
    const bool built = ep.BuildBrowserSDP(KIV_DTLS_ROLE_CLIENT, address, port, port, audioDirection, videoDirection,
                                          audioPayloads, audioRtpmaps, videoPayloads, videoRtpmaps, out);
    if (built) ep.StartIceWatchdog();
    return built;
}

} // namespace KivWebRTC
