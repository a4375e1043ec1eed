// The browser-facing media end point of one call: the demultiplexing socket
// with its STUN, DTLS and SRTP engines, the call's media identifiers and
// SSRCs, the audio payload list that sorts decrypted RTP into audio and
// video, and the fingerprint the DTLS peer must present. Decrypted media goes
// to the owner (the call leg). Everything runs on the session's worker.
#pragma once

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"
#include "webrtc/endpoint/KivLibWebRTC.h"
#include "webrtc/endpoint/KivRtpOutboundStream.h"
#include "webrtc/endpoint/KivSocketCOMM.h"
#include "webrtc/sdp/KivWebRTCBuildSDP.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace KivWebRTC {

using KivSystemLib::CKivStringList;

class CKivMainWebRTC : public CSocketCOMM {
public:
    static constexpr uint32_t kUnknownSSRC = 0xFFFFFFFFu;

    explicit CKivMainWebRTC(CKivLibWebRTC& owner);
    ~CKivMainWebRTC() override;

    // The browser SDP reader and writer (defined with the SDP code).
    // Takes the browser's mids, ICE texts, video SSRC and fingerprint, and,
    // from its answer to an offer of ours, the DTLS role ("passive": the
    // gateway connects as client, "active": it stays server). New ICE texts
    // of the browser (an ICE restart) draw new local ones, so the checks run
    // again on the same socket; a new fingerprint makes a new DTLS
    // association. False for a text that does not parse.
    bool ParseBrowserSDP(const CKivString& sdp);
    // Writes the SDP for the sections on the call's port with the call's ICE
    // texts, session id and the fingerprint of its role, the SSRCs of the
    // first audio and video section; keeps the sections as the layout of
    // the exchange and takes the audio payload list from them. Always true.
    bool BuildBrowserSDP(bool offer, const CKivString& address, std::vector<CBrowserSdpSection> sections,
                         CKivString& out);
    void GetCandidateAddress(const CKivString& browserAddress, CKivString& address, int& port);
    void SetAudioPayloads(const CKivString& sdp);

    // The m-sections of the last SDP written for the browser (empty before
    // the first): every later SDP keeps their number, order and mids.
    const std::vector<CBrowserSdpSection>& GetSdpSections() const { return sdpSections_; }
    // The call's local ICE texts (drawn with the end point, drawn again on
    // an ICE restart) and the o= session id of its SDPs.
    const CKivString& GetLocalIceUfrag() const { return localUfrag_; }
    const CKivString& GetLocalIcePassword() const { return localPassword_; }
    const CKivString& GetSdpSessionId() const { return sdpSessionId_; }
    // How many ICE restarts and new DTLS associations the browser's SDPs made.
    int GetIceRestartCount() const { return iceRestarts_; }
    int GetDtlsRestartCount() const { return dtlsRestarts_; }

    // Payload numbers of the browser's RTP that the SIP side knows under
    // another number (the same codec numbered by each offerer): rewritten in
    // place before the packet is handed over.
    void SetBrowserPayloadMap(std::vector<std::pair<int, int>> browserToSip) { payloadMap_ = std::move(browserToSip); }
    // SIP-side RTP for the browser, rewritten in place: the call's SSRC, the
    // browser's payload number, and sequence numbers and timestamps that
    // go on across a change of the SIP side's SSRC. False when the packet
    // is shorter than an RTP header.
    bool RewriteForBrowser(uint8_t* packet, size_t length, bool audio);
    const CRtpOutboundStream& GetOutboundStream(bool audio) const { return audio ? audioOut_ : videoOut_; }
    // Payload numbers of SIP-side RTP that the browser knows under another number.
    void SetSipPayloadMap(std::vector<std::pair<int, int>> sipToBrowser);

    const CKivString& GetAudioMid() const { return audioMid_; }
    void SetAudioMid(const CKivString& mid) { audioMid_ = mid; }
    const CKivString& GetVideoMid() const { return videoMid_; }
    void SetVideoMid(const CKivString& mid) { videoMid_ = mid; }

    // The browser's video SSRC; kUnknownSSRC when unknown.
    uint32_t GetRemoteVideoSSRC() const { return remoteVideoSSRC_; }
    void SetRemoteVideoSSRC(uint32_t ssrc) { remoteVideoSSRC_ = ssrc; }
    // The SSRCs the gateway uses towards the browser, drawn by the leg.
    uint32_t GetLocalAudioSSRC() const { return localAudioSSRC_; }
    uint32_t GetLocalVideoSSRC() const { return localVideoSSRC_; }
    void SetLocalSSRCs(uint32_t audio, uint32_t video) {
        localAudioSSRC_ = audio;
        localVideoSSRC_ = video;
        audioOut_.SetSSRC(audio);
        videoOut_.SetSSRC(video);
    }

    // Replaces the audio payload list; an empty vector means no list (every
    // RTP packet then takes the video path).
    void SetAudioPayloadList(std::vector<int> payloads) { audioPayloads_ = std::move(payloads); }
    const std::vector<int>& GetAudioPayloadList() const { return audioPayloads_; }

    // Stores the browser's a=fingerprint and hands it to the DTLS engine;
    // empty texts clear it. False when it is not usable.
    bool SetExpectedPeerFingerprint(const CKivString& hashName, const CKivString& value);
    const CKivString& GetExpectedFingerprintHash() const { return fingerprintHash_; }
    const CKivString& GetExpectedFingerprintValue() const { return fingerprintValue_; }

    // The end point's own route table (never filled).
    CKivNetworkRouteLib& OwnRouteTable() { return *this; }

    // Sorts by the audio payload list and hands over to the owner.
    void OnRecvRTP(unsigned char* packet, int length) override;
    void OnRecvRTCP(unsigned char* packet, int length) override;
    // Stores the SSRC as the remote video SSRC while that is still unknown.
    void LatchRemoteSSRC(uint32_t ssrc) override;

private:
    void DrawLocalIce();

    CKivLibWebRTC& owner_;
    CKivString localUfrag_, localPassword_;
    CKivString sdpSessionId_;
    uint32_t sdpVersion_ = 0;
    bool offerOutstanding_ = false;  // the last SDP written is an offer not yet answered
    std::vector<CBrowserSdpSection> sdpSections_;
    int iceRestarts_ = 0;
    int dtlsRestarts_ = 0;
    std::vector<std::pair<int, int>> payloadMap_;
    CRtpOutboundStream audioOut_;
    CRtpOutboundStream videoOut_;
    CKivString audioMid_;
    CKivString videoMid_;
    uint32_t remoteVideoSSRC_ = kUnknownSSRC;
    uint32_t localAudioSSRC_ = 0;
    uint32_t localVideoSSRC_ = 0;
    std::vector<int> audioPayloads_;
    CKivString fingerprintHash_;
    CKivString fingerprintValue_;
};

} // namespace KivWebRTC
