/*
 * Writes an SDP with two audio streams through libosip2's message structure. Build checks its
 * input, makes the session id on first use, restarts message_ and adds the connection, the time
 * and both streams. It then serialises twice: first with a fixed origin, for version_ to compare
 * with the previous SDP, then with the real origin for the caller. The session id and version_
 * outlive each call, so successive SDPs from one object belong to one session.
 */
#include "sip/recording/RecordingSDP.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include "sip/sdp/PacketBuildSDP.h"
#include "sip/sdp/SdpMessageText.h"

namespace KivPhoneSDK {

namespace {

// A CR or LF would start a line of its own in the SDP or the multipart body.
bool HasLineBreak(const char* text) { return text && std::strpbrk(text, "\r\n") != nullptr; }

} // namespace

CRecordingSDP::~CRecordingSDP() {
    if (message_) sdp_message_free(message_);
}

bool CRecordingSDP::SetOrigin(const char* user, const char* version, const char* address) {
    return SdpSetOrigin(message_, user, sessionIdText_.GetText(), version, address);
}

bool CRecordingSDP::AddStream(int port, const CAudioCodecList& audio, const char* direction, const char* label) {
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    // The message keeps the pointers it is given and frees them with itself, so literals and local
    // buffers go in through SdpDup.
    if (sdp_message_m_media_add(message_, SdpDup("audio"), SdpDup(portText), nullptr, SdpDup("RTP/AVP")) != 0) return false;
    // The new media line was appended last, so its index is the list size minus one; payloads and
    // attributes are attached by that index.
    const int pos = osip_list_size(&message_->m_medias) - 1;
    auto* p = audio.GetPayloads().GetHead();
    auto* r = audio.GetRtpmaps().GetHead();
    // Walks both lists in step and stops at the shorter, so a payload without a matching rtpmap is
    // not written. Payload "8" with rtpmap text "PCMA/8000" gives the value "8 PCMA/8000".
    for (; p && r; p = p->next, r = r->next) {
        if (sdp_message_m_payload_add(message_, pos, SdpDup(p->text.GetText())) != 0) return false;
        CKivString value(p->text);
        value += " ";
        value += r->text;
        if (sdp_message_a_attribute_add(message_, pos, SdpDup("rtpmap"), SdpDup(value.GetText())) != 0) return false;
    }
    // The direction is an attribute without a value, such as "a=sendonly"; an empty one is left
    // out.
    if (!SdpIsEmpty(direction) && sdp_message_a_attribute_add(message_, pos, SdpDup(direction), nullptr) != 0)
        return false;
    return sdp_message_a_attribute_add(message_, pos, SdpDup("label"), SdpDup(label)) == 0;
}

bool CRecordingSDP::Build(const char* originUser, const char* sessionName, const char* direction,
                          const char* connectionAddress, const char* originAddress, int audioPort,
                          const CAudioCodecList& audio, const char* firstLabel, const char* secondLabel,
                          CKivString& sdp) {
    sdp = "";
    if (!audio.HasPayloads() || audioPort < 1 || audioPort > 65534) return false;
    for (const char* text : {originUser, sessionName, direction, connectionAddress, originAddress, firstLabel,
                             secondLabel})
        if (HasLineBreak(text)) return false;
    for (auto* n = audio.GetPayloads().GetHead(); n; n = n->next)
        if (HasLineBreak(n->text.GetText())) return false;
    for (auto* n = audio.GetRtpmaps().GetHead(); n; n = n->next)
        if (HasLineBreak(n->text.GetText())) return false;

    // Made only after the input checks and then kept, so a failure further down does not cost the
    // builder its session id.
    if (sessionIdText_.IsEmpty()) {
        const uint32_t id = CPacketBuildSDP::MakeSessionId();
        sessionIdText_.Format("%u", id);
        version_.Start(id, sessionIdText_);
    }
    if (!SdpRestart(message_, sessionName)) return false;
    // Position -1 places the connection at session level, where it covers both streams.
    if (sdp_message_c_connection_add(message_, -1, SdpDup("IN"), SdpDup("IP4"), SdpDup(connectionAddress), nullptr,
                                     nullptr) != 0)
        return false;
    if (sdp_message_t_time_descr_add(message_, SdpDup("0"), SdpDup("0")) != 0) return false;
    if (!AddStream(audioPort, audio, direction, firstLabel)) return false;
    if (!AddStream(audioPort + 1, audio, direction, secondLabel)) return false;

    // The version goes up when this SDP differs from the previous one; the
    // comparison uses a fixed origin so that only the content counts.
    if (!SetOrigin("-", "0", originAddress)) return false;
    const CKivString placeholder = SdpSerialise(message_);
    if (placeholder.IsEmpty()) return false;
    // The compared text includes the origin address, ports, codecs and labels, so a change in any
    // of these counts, while a new origin user alone does not.
    version_.Note(placeholder);
    // Replaces only the origin, so the text returned has the same content as the one just
    // compared.
    if (!SetOrigin(originUser, version_.Text().GetText(), originAddress)) return false;
    sdp = SdpSerialise(message_);
    return !sdp.IsEmpty();
}

} // namespace KivPhoneSDK
