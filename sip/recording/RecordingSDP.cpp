#include "sip/recording/RecordingSDP.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include "sip/sdp/PacketBuildSDP.h"

namespace KivPhoneSDK {

namespace {

char* Dup(const char* text) { return osip_strdup(text ? text : ""); }

bool IsEmpty(const char* text) { return !text || !*text; }

// A CR or LF would start a line of its own in the SDP or the multipart body.
bool HasLineBreak(const char* text) { return text && std::strpbrk(text, "\r\n") != nullptr; }

CKivString Serialise(sdp_message_t* sdp) {
    char* text = nullptr;
    CKivString result;
    if (sdp_message_to_str(sdp, &text) == 0 && text) result = text;
    if (text) osip_free(text);
    return result;
}

} // namespace

CRecordingSDP::~CRecordingSDP() {
    if (message_) sdp_message_free(message_);
}

bool CRecordingSDP::SetOrigin(const char* user, const char* version, const char* address) {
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

bool CRecordingSDP::AddStream(int port, const CAudioCodecList& audio, const char* direction, const char* label) {
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    if (sdp_message_m_media_add(message_, Dup("audio"), Dup(portText), nullptr, Dup("RTP/AVP")) != 0) return false;
    const int pos = osip_list_size(&message_->m_medias) - 1;
    auto* p = audio.GetPayloads().GetHead();
    auto* r = audio.GetRtpmaps().GetHead();
    for (; p && r; p = p->next, r = r->next) {
        if (sdp_message_m_payload_add(message_, pos, Dup(p->text.GetText())) != 0) return false;
        CKivString value(p->text);
        value += " ";
        value += r->text;
        if (sdp_message_a_attribute_add(message_, pos, Dup("rtpmap"), Dup(value.GetText())) != 0) return false;
    }
    if (!IsEmpty(direction) && sdp_message_a_attribute_add(message_, pos, Dup(direction), nullptr) != 0)
        return false;
    return sdp_message_a_attribute_add(message_, pos, Dup("label"), Dup(label)) == 0;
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

    if (sessionIdText_.IsEmpty()) {
        const uint32_t id = CPacketBuildSDP::MakeSessionId();
        sessionIdText_.Format("%u", id);
        version_ = id;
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
    if (sdp_message_c_connection_add(message_, -1, Dup("IN"), Dup("IP4"), Dup(connectionAddress), nullptr,
                                     nullptr) != 0)
        return false;
    if (sdp_message_t_time_descr_add(message_, Dup("0"), Dup("0")) != 0) return false;
    if (!AddStream(audioPort, audio, direction, firstLabel)) return false;
    if (!AddStream(audioPort + 1, audio, direction, secondLabel)) return false;

    // The version goes up when this SDP differs from the previous one; the
    // comparison uses a fixed origin so that only the content counts.
    if (!SetOrigin("-", "0", originAddress)) return false;
    const CKivString placeholder = Serialise(message_);
    if (placeholder.IsEmpty()) return false;
    if (lastSdp_.IsEmpty()) {
        lastSdp_ = placeholder;
    } else if (!lastSdp_.EqualsNoCase(placeholder.GetText())) {
        ++version_;
        versionText_.Format("%u", version_);
        lastSdp_ = placeholder;
    }
    if (!SetOrigin(originUser, versionText_.GetText(), originAddress)) return false;
    sdp = Serialise(message_);
    return !sdp.IsEmpty();
}

} // namespace KivPhoneSDK
