#include "sip/sdp/PacketBuildSDP.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include "sip/sdp/SdpMessageText.h"

namespace KivPhoneSDK {

namespace {

std::atomic<uint32_t> g_sessionCounter{10};

// Adds one m-line with its payloads and rtpmaps; returns its index or -1.
int AddMedia(sdp_message_t* sdp, const char* media, int port, const CKivStringList& payloads,
             const CKivStringList& rtpmaps) {
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    if (sdp_message_m_media_add(sdp, SdpDup(media), SdpDup(portText), nullptr, SdpDup("RTP/AVP")) != 0) return -1;
    const int pos = osip_list_size(&sdp->m_medias) - 1;
    auto* p = payloads.GetHead();
    auto* r = rtpmaps.GetHead();
    for (; p && r; p = p->next, r = r->next) {
        if (sdp_message_m_payload_add(sdp, pos, SdpDup(p->text.GetText())) != 0) continue;
        CKivString value(p->text);
        value += " ";
        value += r->text;
        sdp_message_a_attribute_add(sdp, pos, SdpDup("rtpmap"), SdpDup(value.GetText()));
    }
    return pos;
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
    return SdpSetOrigin(message_, user, sessionIdText_.GetText(), version, address);
}

bool CPacketBuildSDP::Build(const char* originUser, const char* sessionName, const char* audioDirection,
                            const char* videoDirection, const char* connectionAddress,
                            const char* originAddress, int audioPort, int videoPort,
                            const CAudioCodecList& audio, const CVideoCodecList& video, CKivString& sdp) {
    sdp = "";
    if (sessionIdText_.IsEmpty()) {
        sessionId_ = MakeSessionId();
        sessionIdText_.Format("%u", sessionId_);
        version_.Start(sessionId_, sessionIdText_);
    }
    if (!SdpRestart(message_, sessionName)) return false;
    sdp_message_c_connection_add(message_, -1, SdpDup("IN"), SdpDup("IP4"), SdpDup(connectionAddress), nullptr, nullptr);
    sdp_message_t_time_descr_add(message_, SdpDup("0"), SdpDup("0"));

    const int audioPos = AddMedia(message_, "audio", audioPort, audio.GetPayloads(), audio.GetRtpmaps());
    if (audioPos >= 0) {
        if (sdp_message_m_payload_add(message_, audioPos, SdpDup("101")) == 0)
            sdp_message_a_attribute_add(message_, audioPos, SdpDup("rtpmap"), SdpDup("101 telephone-event/8000"));
        sdp_message_a_attribute_add(message_, audioPos, SdpDup("fmtp"), SdpDup("101 0-16"));
        if (!SdpIsEmpty(audioDirection))
            sdp_message_a_attribute_add(message_, audioPos, SdpDup(audioDirection), nullptr);
    }
    if (videoPort != -1 && video.HasPayloads()) {
        const int videoPos = AddMedia(message_, "video", videoPort, video.GetPayloads(), video.GetRtpmaps());
        if (videoPos >= 0 && !SdpIsEmpty(videoDirection))
            sdp_message_a_attribute_add(message_, videoPos, SdpDup(videoDirection), nullptr);
    }

    // The version goes up when this SDP differs from the previous one; the
    // comparison uses a fixed origin so that only the content counts.
    SetOrigin("-", "0", originAddress);
    version_.Note(SdpSerialise(message_));
    SetOrigin(originUser, version_.Text().GetText(), originAddress);
    sdp = SdpSerialise(message_);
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
