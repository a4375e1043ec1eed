#include "sip/sdp/PacketBuildSDP.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

namespace KivPhoneSDK {

namespace {

std::atomic<uint32_t> g_sessionCounter{10};

char* Dup(const char* text) { return osip_strdup(text ? text : ""); }

bool IsEmpty(const char* text) { return !text || !*text; }

// Adds one m-line with its payloads and rtpmaps; returns its index or -1.
int AddMedia(sdp_message_t* sdp, const char* media, int port, const CKivStringList& payloads,
             const CKivStringList& rtpmaps) {
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    if (sdp_message_m_media_add(sdp, Dup(media), Dup(portText), nullptr, Dup("RTP/AVP")) != 0) return -1;
    const int pos = osip_list_size(&sdp->m_medias) - 1;
    auto* p = payloads.GetHead();
    auto* r = rtpmaps.GetHead();
    for (; p && r; p = p->next, r = r->next) {
        if (sdp_message_m_payload_add(sdp, pos, Dup(p->text.GetText())) != 0) continue;
        CKivString value(p->text);
        value += " ";
        value += r->text;
        sdp_message_a_attribute_add(sdp, pos, Dup("rtpmap"), Dup(value.GetText()));
    }
    return pos;
}

CKivString Serialise(sdp_message_t* sdp) {
    char* text = nullptr;
    CKivString result;
    if (sdp_message_to_str(sdp, &text) == 0 && text) result = text;
    if (text) osip_free(text);
    return result;
}

} // namespace

CPacketBuildSDP::~CPacketBuildSDP() {
    if (message_) sdp_message_free(message_);
}

uint32_t CPacketBuildSDP::MakeSessionId() {
    uint32_t current = g_sessionCounter.load();
    uint32_t next;
    do {
        next = (current + 1) % 429495u;
        if (next < 10) next = 10;
    } while (!g_sessionCounter.compare_exchange_weak(current, next));
    char text[24];
    std::snprintf(text, sizeof text, "%u%d%d%d%d", next, std::rand() % 9, std::rand() % 9, std::rand() % 9,
                  std::rand() % 9);
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

bool CPacketBuildSDP::SetOrigin(const char* user, const char* version, const char* address) {
    // The origin's texts are owned by the message: free the old ones first.
    osip_free(message_->o_username);
    osip_free(message_->o_sess_id);
    osip_free(message_->o_sess_version);
    osip_free(message_->o_nettype);
    osip_free(message_->o_addrtype);
    osip_free(message_->o_addr);
    message_->o_username = message_->o_sess_id = message_->o_sess_version = nullptr;
    message_->o_nettype = message_->o_addrtype = message_->o_addr = nullptr;
    return sdp_message_o_origin_set(message_, Dup(IsEmpty(user) ? "-" : user), Dup(sessionIdText_.GetText()),
                                    Dup(version), Dup("IN"), Dup("IP4"), Dup(address)) == 0;
}

bool CPacketBuildSDP::Build(const char* originUser, const char* sessionName, const char* audioDirection,
                            const char* videoDirection, const char* connectionAddress,
                            const char* originAddress, int audioPort, int videoPort,
                            const CAudioCodecList& audio, const CVideoCodecList& video, CKivString& sdp) {
    sdp = "";
    if (sessionIdText_.IsEmpty()) {
        sessionId_ = MakeSessionId();
        sessionIdText_.Format("%u", sessionId_);
        version_ = sessionId_;
        versionText_ = sessionIdText_;
    }
    if (message_) {
        sdp_message_free(message_);
        message_ = nullptr;
    }
    if (sdp_message_init(&message_) != 0 || !message_) {
        message_ = nullptr;
        return false;
    }
    sdp_message_v_version_set(message_, Dup("0"));
    sdp_message_s_name_set(message_, Dup(IsEmpty(sessionName) ? kDefaultSessionName : sessionName));
    sdp_message_c_connection_add(message_, -1, Dup("IN"), Dup("IP4"), Dup(connectionAddress), nullptr, nullptr);
    sdp_message_t_time_descr_add(message_, Dup("0"), Dup("0"));

    const int audioPos = AddMedia(message_, "audio", audioPort, audio.GetPayloads(), audio.GetRtpmaps());
    if (audioPos >= 0) {
        if (sdp_message_m_payload_add(message_, audioPos, Dup("101")) == 0)
            sdp_message_a_attribute_add(message_, audioPos, Dup("rtpmap"), Dup("101 telephone-event/8000"));
        sdp_message_a_attribute_add(message_, audioPos, Dup("fmtp"), Dup("101 0-16"));
        if (!IsEmpty(audioDirection))
            sdp_message_a_attribute_add(message_, audioPos, Dup(audioDirection), nullptr);
    }
    if (videoPort != -1 && video.HasPayloads()) {
        const int videoPos = AddMedia(message_, "video", videoPort, video.GetPayloads(), video.GetRtpmaps());
        if (videoPos >= 0 && !IsEmpty(videoDirection))
            sdp_message_a_attribute_add(message_, videoPos, Dup(videoDirection), nullptr);
    }

    // The version goes up when this SDP differs from the previous one; the
    // comparison uses a fixed origin so that only the content counts.
    SetOrigin("-", "0", originAddress);
    const CKivString placeholder = Serialise(message_);
    if (lastSdp_.IsEmpty()) {
        lastSdp_ = placeholder;
    } else if (!lastSdp_.EqualsNoCase(placeholder.GetText())) {
        ++version_;
        versionText_.Format("%u", version_);
        lastSdp_ = placeholder;
    }
    SetOrigin(originUser, versionText_.GetText(), originAddress);
    sdp = Serialise(message_);
    return true;
}

bool CPacketBuildSDP::BuildOneDirection(const char* originUser, const char* sessionName, const char* direction,
                                        const char* connectionAddress, const char* originAddress, int audioPort,
                                        int videoPort, const CAudioCodecList& audio,
                                        const CVideoCodecList& video, CKivString& sdp) {
    return Build(originUser, sessionName, direction, direction, connectionAddress, originAddress, audioPort,
                 videoPort, audio, video, sdp);
}

} // namespace KivPhoneSDK
