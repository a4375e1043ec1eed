// Writes the SDP the gateway hands to a browser (an answer to the browser's
// offer, or an offer of its own for a call from the SIP side), line by line
// on a libosip2 SDP message: host candidates only, audio and video on one
// port with rtcp-mux and BUNDLE, the fixed ICE texts of the installation and
// the DTLS fingerprint of the role the call takes.
//
// One builder per SDP, on the browser session's worker thread. The session
// counter behind the session identifiers is the one value shared between
// sessions; it is read and advanced in one atomic step.
#pragma once

#include <cstdint>
#include <string>

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"

struct sdp_message;

namespace KivWebRTC {

using KivSystemLib::CKivString;
using KivSystemLib::CKivStringList;

// What one browser SDP is written from.
struct CBrowserSdpFields {
    bool offer = false;         // true: an offer ("actpass"), false: an answer ("active")
    CKivString address;         // c= and candidate address; empty leaves the candidates out
    int audioPort = 0;
    int videoPort = 0;
    CKivString audioDirection;  // empty gives "sendrecv"
    CKivString videoDirection;
    CKivStringList audioPayloads, audioRtpmaps;  // paired by position
    CKivStringList videoPayloads, videoRtpmaps;  // no payloads: no video section
    CKivString fingerprint;     // the sha-256 fingerprint of the role's certificate; empty: no line
    CKivString audioMid;        // an answer's mids (the browser's); an offer writes its own
    CKivString videoMid;
    uint32_t audioSsrc = 0;
    uint32_t videoSsrc = 0;
};

class CWebRTCBuildSDP {
public:
    // An empty message with version "0" and session name "-"; the ICE texts
    // are taken from the installation settings once, here.
    CWebRTCBuildSDP();
    ~CWebRTCBuildSDP();
    CWebRTCBuildSDP(const CWebRTCBuildSDP&) = delete;
    CWebRTCBuildSDP& operator=(const CWebRTCBuildSDP&) = delete;

    // The whole SDP in the order the browser side expects (session lines,
    // the audio section, the video section when there are video payloads),
    // serialised; empty when libosip2 cannot write it.
    CKivString WriteBrowserSDP(const CBrowserSdpFields& fields);

    // The line writers. Media attributes go to the m-line of the index given
    // (an index that names no m-line adds nothing).
    // Advances the session counter and draws four digits 0..8 from the
    // calling thread's generator: the identifier is the counter followed by
    // the digits (counter 11 and digits 3, 0, 8, 2 give "113082").
    void SetSessionId();
    // o=- <session id> 0 IN IP4 0.0.0.0
    void SetOrigin();
    // t=0 0
    void AddTime();
    // A session-level attribute (no value when value is null).
    void AddSessionAttribute(const char* name, const char* value);
    // a=fingerprint:sha-256 <fingerprint>; nothing for an empty text.
    void AddFingerprint(const CKivString& fingerprint);
    // Stores the mids; a=group:BUNDLE <first> [<second>]; nothing when the
    // first is empty.
    void AddBundleGroup(const CKivString& audioMid, const CKivString& videoMid);
    // m=<media> <port> RTP/AVP; answers its index, -1 when it could not be added.
    int AddMedia(const char* media, int port);
    // c=IN IP4 <address>
    void AddConnection(int media, const CKivString& address);
    // a=candidate:0 <component> UDP <priority> <address> <port> typ host
    // (component 1 with priority 2128609535, component 2 with 2128609534).
    void AddCandidate(int media, int component, const CKivString& address, int port);
    // An attribute without value (a direction word).
    void AddFlagAttribute(int media, const char* name);
    void AddIceUfrag(int media);
    void AddIcePwd(int media);
    void AddMid(int media, const CKivString& mid);
    void AddRtcpMux(int media);
    // For each payload: its number on the m-line and a=rtpmap:<payload> <rtpmap>.
    void AddRtpmaps(int media, const CKivStringList& payloads, const CKivStringList& rtpmaps);
    // a=setup:actpass (offer) or a=setup:active (answer).
    void AddSetup(int media, bool offer);
    // a=ssrc:<ssrc> cname:{<cname>}
    void AddSsrc(int media, uint32_t ssrc);
    // For each payload: rtcp-fb "<p> nack", "<p> nack pli" and "<p> ccm fir".
    void AddRtcpFeedback(int media, const CKivStringList& payloads);
    CKivString ToString() const;

    const CKivString& GetSessionId() const { return sessionId_; }
    const CKivString& GetAudioMid() const { return audioMid_; }
    const CKivString& GetVideoMid() const { return videoMid_; }
    // The ICE texts this builder writes.
    const std::string& GetIceUfrag() const { return ufrag_; }
    const std::string& GetIcePassword() const { return password_; }

    // One atomic step of the process-wide session counter (10 at start):
    // counter := (counter + 1) modulo 429495, at least 10; answers the new value.
    static uint32_t NextSessionCounter();

private:
    void AddMediaAttribute(int media, const char* name, const char* value);
    void WriteSection(const char* media, int port, const CBrowserSdpFields& fields, const CKivString& direction,
                      const CKivString& mid, const CKivStringList& payloads, const CKivStringList& rtpmaps,
                      bool feedback, uint32_t ssrc);

    sdp_message* message_ = nullptr;
    CKivString sessionId_;
    CKivString audioMid_;
    CKivString videoMid_;
    std::string ufrag_;
    std::string password_;
    std::string cname_;
};

} // namespace KivWebRTC
