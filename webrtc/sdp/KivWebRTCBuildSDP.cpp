/*
 * Composes a browser SDP on a libosip2 message and serialises it. WriteBrowserSDP fixes the order:
 * the session id is drawn before the o= line that prints it, and the bundle group is handled
 * before the sections because it stores the mids they carry. Within a section, AddMedia yields the
 * index that the attribute writers then need. The writers add nothing without a message, and the
 * result is then empty. Texts given to libosip2 are duplicated because the message owns its
 * strings and frees them with itself.
 */
#include "webrtc/sdp/KivWebRTCBuildSDP.h"

#include <atomic>
#include <cstdio>

#include <osipparser2/osip_list.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include "sip/sdp/SdpMessageText.h"
#include "syslib/KivSysUtil.h"
#include "webrtc/sdp/KivIceSettings.h"

namespace KivWebRTC {

using KivPhoneSDK::SdpDup;

namespace {

std::atomic<uint32_t> g_sessionCounter{10};

// The largest counter is 429494, so with four digits of at most 8 behind it the largest identifier
// is 4294948888, which still fits an unsigned 32-bit number.
constexpr uint32_t kCounterModulus = 429495;
// After the wrap, the remainders 0 to 9 are lifted to 10, so the counter has at least two digits
// and the identifier at least six.
constexpr uint32_t kCounterMinimum = 10;

// RFC 8445 host-candidate priorities with type preference 126 and local
// preference 57344: 2^24 * 126 + 2^8 * 57344 + (256 - component).
constexpr const char* kPriorityComponent1 = "2128609535";
// Worked out: 2113929216 + 14680064 = 2128609280; component 1 adds 255 and component 2 adds 254,
// so component 1 ranks higher.
constexpr const char* kPriorityComponent2 = "2128609534";

// The offer's own media ids.
constexpr const char* kOfferAudioMid = "sdparta_0";
constexpr const char* kOfferVideoMid = "sdparta_1";

} // namespace

CWebRTCBuildSDP::CWebRTCBuildSDP()
    : ufrag_(IceUfragSetting()), password_(IcePasswordSetting()), cname_(IceCnameSetting()) {
    KivPhoneSDK::SdpRestart(message_, "-");
}

CWebRTCBuildSDP::~CWebRTCBuildSDP() {
    if (message_) sdp_message_free(message_);
}

uint32_t CWebRTCBuildSDP::NextSessionCounter() {
    uint32_t current = g_sessionCounter.load();
    uint32_t next;
    do {
        next = (current + 1) % kCounterModulus;
        if (next < kCounterMinimum) next = kCounterMinimum;
    } while (!g_sessionCounter.compare_exchange_weak(current, next));
    return next;
}

void CWebRTCBuildSDP::SetSessionId() {
    const uint32_t counter = NextSessionCounter();
    int digits[4];
    for (int& d : digits) d = KivSystemLib::GetRandom() % 9;
    sessionId_.Format("%u%d%d%d%d", counter, digits[0], digits[1], digits[2], digits[3]);
}

// Needs SetSessionId first; before it the stored identifier is still empty.
void CWebRTCBuildSDP::SetOrigin() {
    if (message_) KivPhoneSDK::SdpSetOrigin(message_, "-", sessionId_.GetText(), "0", "0.0.0.0");
}

void CWebRTCBuildSDP::AddTime() {
    if (message_) sdp_message_t_time_descr_add(message_, SdpDup("0"), SdpDup("0"));
}

void CWebRTCBuildSDP::AddSessionAttribute(const char* name, const char* value) {
    // Position -1 means the session level in libosip2. A null value has to stay null, as that is
    // what makes the attribute print as a bare name without a colon.
    if (message_) sdp_message_a_attribute_add(message_, -1, SdpDup(name), value ? SdpDup(value) : nullptr);
}

// The hash name is fixed here, so the text passed in must be a SHA-256 digest.
void CWebRTCBuildSDP::AddFingerprint(const CKivString& fingerprint) {
    if (fingerprint.IsEmpty()) return;
    CKivString value;
    value.Format("sha-256 %s", fingerprint.GetText());
    AddSessionAttribute("fingerprint", value.GetText());
}

void CWebRTCBuildSDP::AddBundleGroup(const CKivString& audioMid, const CKivString& videoMid) {
    // The mids are stored before the early return because WriteSection looks at audioMid_ later:
    // an empty audio mid drops the group line and the mid lines together, so the sections name no
    // mid without a group.
    audioMid_ = audioMid;
    videoMid_ = videoMid;
    if (audioMid.IsEmpty()) return;
    CKivString value;
    if (videoMid.IsEmpty()) value.Format("BUNDLE %s", audioMid.GetText());
    else value.Format("BUNDLE %s %s", audioMid.GetText(), videoMid.GetText());
    AddSessionAttribute("group", value.GetText());
}

int CWebRTCBuildSDP::AddMedia(const char* media, int port) {
    if (!message_) return -1;
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    if (sdp_message_m_media_add(message_, SdpDup(media), SdpDup(portText), nullptr, SdpDup("RTP/AVP")) != 0) return -1;
    // The new m-line is appended at the end, so its index is the size less one: the second m-line
    // gives 2 - 1 = 1.
    return osip_list_size(&message_->m_medias) - 1;
}

void CWebRTCBuildSDP::AddMediaAttribute(int media, const char* name, const char* value) {
    // Besides guarding the list, this stops the -1 of a failed AddMedia, which libosip2 would take
    // as the session level and so put a media attribute there.
    if (!message_ || media < 0 || media >= osip_list_size(&message_->m_medias)) return;
    sdp_message_a_attribute_add(message_, media, SdpDup(name), value ? SdpDup(value) : nullptr);
}

void CWebRTCBuildSDP::AddConnection(int media, const CKivString& address) {
    if (!message_ || media < 0 || media >= osip_list_size(&message_->m_medias)) return;
    sdp_message_c_connection_add(message_, media, SdpDup("IN"), SdpDup("IP4"), SdpDup(address.GetText()), nullptr,
                                 nullptr);
}

// Both candidates share the foundation "0". A component other than 1 is written as component 2,
// with the matching priority.
void CWebRTCBuildSDP::AddCandidate(int media, int component, const CKivString& address, int port) {
    CKivString value;
    value.Format("0 %s UDP %s %s %d typ host", component == 1 ? "1" : "2",
                 component == 1 ? kPriorityComponent1 : kPriorityComponent2, address.GetText(), port);
    AddMediaAttribute(media, "candidate", value.GetText());
}

void CWebRTCBuildSDP::AddFlagAttribute(int media, const char* name) { AddMediaAttribute(media, name, nullptr); }

void CWebRTCBuildSDP::AddIceUfrag(int media) { AddMediaAttribute(media, "ice-ufrag", ufrag_.c_str()); }

void CWebRTCBuildSDP::AddIcePwd(int media) { AddMediaAttribute(media, "ice-pwd", password_.c_str()); }

void CWebRTCBuildSDP::AddMid(int media, const CKivString& mid) { AddMediaAttribute(media, "mid", mid.GetText()); }

void CWebRTCBuildSDP::AddRtcpMux(int media) { AddMediaAttribute(media, "rtcp-mux", nullptr); }

// Walks both lists in step, pairing by position. Payload 111 with "opus/48000/2" adds 111 to the
// m-line and writes "111 opus/48000/2".
void CWebRTCBuildSDP::AddRtpmaps(int media, const CKivStringList& payloads, const CKivStringList& rtpmaps) {
    if (!message_ || media < 0 || media >= osip_list_size(&message_->m_medias)) return;
    const CKivStringList::Node* r = rtpmaps.GetHead();
    for (const CKivStringList::Node* p = payloads.GetHead(); p; p = p->next) {
        if (sdp_message_m_payload_add(message_, media, SdpDup(p->text.GetText())) == 0) {
            CKivString value;
            value.Format("%s %s", p->text.GetText(), r ? r->text.GetText() : "");
            AddMediaAttribute(media, "rtpmap", value.GetText());
        }
        // The rtpmap moves on even when its payload could not be added, otherwise later payloads
        // would take their neighbour's text. A shorter rtpmap list simply runs out.
        if (r) r = r->next;
    }
}

// In an answer "active" makes the gateway the side that opens the DTLS handshake, which agrees
// with the client role BuildAnswerSDP passes. "actpass" leaves that choice to the browser.
void CWebRTCBuildSDP::AddSetup(int media, bool offer) { AddMediaAttribute(media, "setup", offer ? "actpass" : "active"); }

void CWebRTCBuildSDP::AddSsrc(int media, uint32_t ssrc) {
    CKivString value;
    value.Format("%u cname:{%s}", ssrc, cname_.c_str());
    AddMediaAttribute(media, "ssrc", value.GetText());
}

void CWebRTCBuildSDP::AddRtcpFeedback(int media, const CKivStringList& payloads) {
    // Each entry serves as a format string with the payload as its one argument, so a new entry
    // must hold exactly one %s.
    static const char* const kFeedback[] = {"%s nack", "%s nack pli", "%s ccm fir"};
    for (const CKivStringList::Node* p = payloads.GetHead(); p; p = p->next) {
        for (const char* format : kFeedback) {
            CKivString value;
            value.Format(format, p->text.GetText());
            AddMediaAttribute(media, "rtcp-fb", value.GetText());
        }
    }
}

CKivString CWebRTCBuildSDP::ToString() const {
    return message_ ? KivPhoneSDK::SdpSerialise(message_) : CKivString();
}

void CWebRTCBuildSDP::WriteSection(const char* media, int port, const CBrowserSdpFields& fields,
                                   const CKivString& direction, const CKivString& mid,
                                   const CKivStringList& payloads, const CKivStringList& rtpmaps, bool feedback,
                                   uint32_t ssrc) {
    const int m = AddMedia(media, port);
    // Without an m-line there is nothing to attach to; the section is dropped and the rest of the
    // SDP is still written.
    if (m < 0) return;
    AddConnection(m, fields.address);
    if (!fields.address.IsEmpty()) {
        // Component 2 is announced although rtcp-mux leaves port + 1 unused.
        AddCandidate(m, 1, fields.address, port);
        AddCandidate(m, 2, fields.address, port + 1);
    }
    AddFlagAttribute(m, direction.IsEmpty() ? "sendrecv" : direction.GetText());
    AddIceUfrag(m);
    AddIcePwd(m);
    // Both sections carry a mid only when the audio mid is set.
    if (!audioMid_.IsEmpty()) AddMid(m, mid);
    if (feedback) AddRtcpFeedback(m, payloads);
    AddRtcpMux(m);
    AddRtpmaps(m, payloads, rtpmaps);
    AddSetup(m, fields.offer);
    AddSsrc(m, ssrc);
}

CKivString CWebRTCBuildSDP::WriteBrowserSDP(const CBrowserSdpFields& fields) {
    SetSessionId();
    SetOrigin();
    AddTime();
    AddSessionAttribute("sendrecv", nullptr);
    AddFingerprint(fields.fingerprint);
    const bool video = fields.videoPayloads.GetCount() > 0;
    // An offer comes before the browser has named its mids, so it uses its own, and names the
    // video one only if a video section follows. An answer repeats the browser's mids.
    if (fields.offer) AddBundleGroup(kOfferAudioMid, video ? kOfferVideoMid : "");
    else AddBundleGroup(fields.audioMid, fields.videoMid);
    AddSessionAttribute("ice-options", "trickle");
    // The stored mids are passed rather than those in fields, so that offer and answer take the
    // same path from here on.
    WriteSection("audio", fields.audioPort, fields, fields.audioDirection, audioMid_, fields.audioPayloads,
                 fields.audioRtpmaps, false, fields.audioSsrc);
    if (video)
        WriteSection("video", fields.videoPort, fields, fields.videoDirection, videoMid_, fields.videoPayloads,
                     fields.videoRtpmaps, true, fields.videoSsrc);
    return ToString();
}

} // namespace KivWebRTC
