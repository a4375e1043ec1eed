// The browser-facing media end point of one call: the demultiplexing socket
// with its STUN, DTLS and SRTP engines, the call's media identifiers and
// SSRCs, the audio payload list that sorts decrypted RTP into audio and
// video, and the fingerprint the DTLS peer must present. Decrypted media goes
// to the owner (the call leg). Everything runs on the session's thread.
#pragma once

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"
#include "webrtc/endpoint/KivLibWebRTC.h"
#include "webrtc/endpoint/KivSocketCOMM.h"

#include <cstdint>
#include <vector>

namespace KivWebRTC {

using KivSystemLib::CKivStringList;

class CKivMainWebRTC : public CSocketCOMM {
public:
    static constexpr uint32_t kUnknownSSRC = 0xFFFFFFFFu;

    explicit CKivMainWebRTC(CKivLibWebRTC& owner);
    ~CKivMainWebRTC() override;

    // The browser SDP reader and writer (defined with the SDP code).
    bool ParseBrowserSDP(const CKivString& sdp);
    bool BuildBrowserSDP(int role, const CKivString& address, int audioPort, int videoPort,
                         const CKivString& audioDirection, const CKivString& videoDirection,
                         const CKivStringList& audioPayloads, const CKivStringList& audioRtpmaps,
                         const CKivStringList& videoPayloads, const CKivStringList& videoRtpmaps, CKivString& out);
    void GetCandidateAddress(const CKivString& browserAddress, CKivString& address, int& port);
    void SetAudioPayloads(const CKivString& sdp);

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
    CKivLibWebRTC& owner_;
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
