#include "sip/sdp/PacketParseSDP.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include "sip/message/SipText.h"
#include "sip/sdp/SdpMessageText.h"

namespace KivPhoneSDK {

namespace {

// Standard mappings of the static audio payload types the SIP side
// supports, for offers that leave their rtpmap out.
const char* StaticRtpmap(const char* payload) {
    if (!std::strcmp(payload, "0")) return "PCMU/8000";
    if (!std::strcmp(payload, "8")) return "PCMA/8000";
    if (!std::strcmp(payload, "3")) return "GSM/8000";
    if (!std::strcmp(payload, "18")) return "G729/8000";
    return nullptr;
}

// An RTP payload type written in decimal (0 to 127), else -1.
int PayloadNumber(const char* text) {
    uint32_t value = 0;
    return SipText::ParseUInt32(text, value) && value <= 127 ? static_cast<int>(value) : -1;
}

// "telephone-event/8000" (one channel may be written), blanks and letter
// case aside.
bool IsTelephoneEvent8000(const CKivString& rtpmap) {
    CKivString text(rtpmap);
    text.Remove(' ');
    text.Remove('\t');
    text.MakeLower();
    return text == "telephone-event/8000" || text == "telephone-event/8000/1";
}

} // namespace

CPacketParseSDP::~CPacketParseSDP() {
    if (message_) sdp_message_free(message_);
}

bool CPacketParseSDP::Parse(const char* text) {
    if (message_) {
        sdp_message_free(message_);
        message_ = nullptr;
    }
    if (!text || !*text) return false;
    if (sdp_message_init(&message_) != 0 || !message_) {
        message_ = nullptr;
        return false;
    }
    if (sdp_message_parse(message_, SdpNormaliseLineEnds(text).c_str()) != 0) {
        sdp_message_free(message_);
        message_ = nullptr;
        return false;
    }
    return true;
}

int CPacketParseSDP::FindMedia(const char* media, int n) const {
    if (!message_ || n < 0) return -1;
    int seen = 0;
    for (int i = 0; !sdp_message_endof_media(message_, i); ++i) {
        const char* m = sdp_message_m_media_get(message_, i);
        if (m && !strcasecmp(m, media) && seen++ == n) return i;
    }
    return -1;
}

int CPacketParseSDP::FindAudio(int n) const { return FindMedia("audio", n); }
int CPacketParseSDP::FindVideo(int n) const { return FindMedia("video", n); }

CKivString CPacketParseSDP::GetRtpmap(int mediaIndex, const char* payload) const {
    CKivString result;
    if (!message_ || mediaIndex < 0 || !payload || !*payload) return result;
    CKivString prefix(payload);
    prefix += " ";
    const size_t prefixLen = static_cast<size_t>(prefix.GetLength());
    for (int i = 0;; ++i) {
        sdp_attribute_t* a = sdp_message_attribute_get(message_, mediaIndex, i);
        if (!a) break;
        if (!a->a_att_field || strcasecmp(a->a_att_field, "rtpmap") || !a->a_att_value) continue;
        if (std::strncmp(a->a_att_value, prefix.GetText(), prefixLen) != 0) continue;
        result = a->a_att_value;
        result.Remove(prefix.GetText());
        return result;
    }
    return result;
}

void CPacketParseSDP::ReadPairs(int mediaIndex, CKivStringList& payloads, CKivStringList& rtpmaps) const {
    for (int i = 0;; ++i) {
        const char* payload = sdp_message_m_payload_get(message_, mediaIndex, i);
        if (!payload) break;
        payloads.AddTail(payload);
        rtpmaps.AddTail(GetRtpmap(mediaIndex, payload).GetText());
    }
}

void CPacketParseSDP::GetAudioCodecs(int n, CAudioCodecList& list, int& telephoneEventPayload) const {
    telephoneEventPayload = -1;
    const int m = FindAudio(n);
    if (m < 0) return;
    CKivStringList payloads, rtpmaps;
    for (int i = 0;; ++i) {
        const char* payload = sdp_message_m_payload_get(message_, m, i);
        if (!payload) break;
        CKivString rtpmap = GetRtpmap(m, payload);
        if (rtpmap.ContainsNoCase("telephone-event/")) {
            if (telephoneEventPayload == -1 && IsTelephoneEvent8000(rtpmap))
                telephoneEventPayload = PayloadNumber(payload);
            continue;
        }
        if (rtpmap.IsEmpty()) {
            const char* mapping = StaticRtpmap(payload);
            if (!mapping) continue;
            rtpmap = mapping;
        }
        payloads.AddTail(payload);
        rtpmaps.AddTail(rtpmap.GetText());
    }
    list.SetLists(payloads, rtpmaps);
}

void CPacketParseSDP::GetVideoCodecs(int n, CVideoCodecList& list) const {
    const int m = FindVideo(n);
    if (m < 0) return;
    CKivStringList payloads, rtpmaps;
    ReadPairs(m, payloads, rtpmaps);
    list.SetLists(payloads, rtpmaps);
}

bool CPacketParseSDP::GetPort(int mediaIndex, int& port) const {
    if (mediaIndex < 0) return false;
    const char* text = sdp_message_m_port_get(message_, mediaIndex);
    if (!text) return false;
    port = static_cast<int>(CKivString(text).ToUInt());
    return true;
}

bool CPacketParseSDP::GetAudioPort(int n, int& port) const { return GetPort(FindAudio(n), port); }
bool CPacketParseSDP::GetVideoPort(int n, int& port) const { return GetPort(FindVideo(n), port); }

bool CPacketParseSDP::GetConnectionAddress(CKivString& address) const {
    if (!message_) return false;
    const char* addr = sdp_message_c_addr_get(message_, -1, 0);
    if (!addr) addr = sdp_message_c_addr_get(message_, 0, 0);
    if (!addr) return false;
    address = addr;
    return true;
}

bool CPacketParseSDP::GetAudioConnectionAddress(int n, CKivString& address) const {
    const int mediaIndex = FindAudio(n);
    if (mediaIndex < 0) return false;
    const char* addr = sdp_message_c_addr_get(message_, mediaIndex, 0);
    if (!addr) addr = sdp_message_c_addr_get(message_, -1, 0);
    if (!addr) return false;
    address = addr;
    return true;
}

bool CPacketParseSDP::GetDirection(int mediaIndex, CKivString& direction) const {
    if (mediaIndex < 0) return false;
    static const char* const kWords[] = {"sendonly", "recvonly", "inactive", "sendrecv"};
    // The m-line's own attribute, else the session's (which applies to
    // every m-line without one).
    for (const int level : {mediaIndex, -1}) {
        for (int i = 0;; ++i) {
            sdp_attribute_t* a = sdp_message_attribute_get(message_, level, i);
            if (!a) break;
            if (!a->a_att_field) continue;
            for (const char* word : kWords) {
                if (!strcasecmp(a->a_att_field, word)) {
                    direction = word;
                    return true;
                }
            }
        }
    }
    return false;
}

bool CPacketParseSDP::GetAudioDirection(int n, CKivString& direction) const {
    return GetDirection(FindAudio(n), direction);
}
bool CPacketParseSDP::GetVideoDirection(int n, CKivString& direction) const {
    return GetDirection(FindVideo(n), direction);
}

bool CPacketParseSDP::IsAudioSendOnly() const {
    CKivString direction;
    return GetAudioDirection(0, direction) && direction == "sendonly";
}

int CPacketParseSDP::GetMediaCount() const { return message_ ? osip_list_size(&message_->m_medias) : 0; }

bool CPacketParseSDP::GetMediaLine(int mediaIndex, CKivString& media, CKivString& protocol,
                                   CKivString& formats) const {
    if (!message_ || mediaIndex < 0 || mediaIndex >= GetMediaCount()) return false;
    const char* name = sdp_message_m_media_get(message_, mediaIndex);
    const char* proto = sdp_message_m_proto_get(message_, mediaIndex);
    media = name ? name : "";
    protocol = proto ? proto : "";
    formats = "";
    for (int i = 0;; ++i) {
        const char* format = sdp_message_m_payload_get(message_, mediaIndex, i);
        if (!format || !*format) break;
        if (!formats.IsEmpty()) formats += " ";
        formats += format;
    }
    return true;
}

CKivString CPacketParseSDP::GetOriginVersion() const {
    CKivString text;
    if (!message_) return text;
    const char* id = sdp_message_o_sess_id_get(message_);
    const char* version = sdp_message_o_sess_version_get(message_);
    if (!id || !version) return text;
    text = id;
    text += " ";
    text += version;
    return text;
}

} // namespace KivPhoneSDK
