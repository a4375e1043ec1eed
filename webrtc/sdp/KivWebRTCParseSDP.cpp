#include "webrtc/sdp/KivWebRTCParseSDP.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include <osipparser2/osip_list.h>
#include <osipparser2/sdp_message.h>

#include "sip/sdp/SdpMessageText.h"
#include "syslib/KivSettings.h"

namespace KivWebRTC {

namespace {

bool NameIs(const char* name, const char* wanted) { return name && CKivString::TextEqualsNoCase(name, wanted); }

// Calls visit(attribute) for each attribute of the list in order until it
// answers false. The list is walked with an iterator, so a whole walk is
// linear in the number of attributes.
template <typename Visit>
void ForEachAttribute(const osip_list_t* attributes, Visit visit) {
    osip_list_iterator_t it;
    for (auto* a = static_cast<sdp_attribute_t*>(osip_list_get_first(attributes, &it)); a;
         a = static_cast<sdp_attribute_t*>(osip_list_get_next(&it))) {
        if (!visit(*a)) return;
    }
}

// The first attribute of the list with this name, or nullptr.
const sdp_attribute_t* FirstNamed(const osip_list_t* attributes, const char* name) {
    const sdp_attribute_t* found = nullptr;
    ForEachAttribute(attributes, [&](const sdp_attribute_t& a) {
        if (!NameIs(a.a_att_field, name)) return true;
        found = &a;
        return false;
    });
    return found;
}

// libosip2's parser walks a list from its head for every line it appends to
// it, so its work grows with the square of the text's length; a bound on the length
// keeps one browser's text from holding its session's worker for long.
size_t MaxTextBytes() {
    return static_cast<size_t>(
        KivSystemLib::CKivSettings::GetInt("sdp.max_bytes", 32768, 1024, 1 << 20));
}

const char* ValueOf(const sdp_attribute_t& a) { return a.a_att_value ? a.a_att_value : ""; }

// The value with its "<payload> " prefix removed as the reader defines it.
CKivString StripPayload(const char* value, const char* payload) {
    CKivString prefix(payload);
    // The space belongs to the removed text, so "111 opus/48000/2" for payload 111 leaves
    // "opus/48000/2" with no leading blank.
    prefix += " ";
    CKivString result(value);
    result.Remove(prefix.GetText());
    return result;
}

} // namespace

CWebRTCParseSDP::~CWebRTCParseSDP() {
    if (message_) sdp_message_free(message_);
}

bool CWebRTCParseSDP::Parse(const char* text) {
    // The old message goes first, so a parser can be reused and a failed Parse cannot leave the
    // previous SDP readable.
    if (message_) {
        sdp_message_free(message_);
        message_ = nullptr;
    }
    // The length is checked on the raw text before libosip2 sees it, since the costly list work
    // happens inside the parser.
    if (CKivString::IsTextEmpty(text) || std::strlen(text) > MaxTextBytes()) return false;
    if (sdp_message_init(&message_) != 0 || !message_) {
        message_ = nullptr;
        return false;
    }
    if (sdp_message_parse(message_, KivPhoneSDK::SdpNormaliseLineEnds(text).c_str()) != 0) {
        // A text that fails midway may have filled part of the message; freeing it keeps the
        // readers from answering out of half an SDP.
        sdp_message_free(message_);
        message_ = nullptr;
        return false;
    }
    return true;
}

// Answers the position of the first m-line with this media name, counted as osip_list_get counts,
// so MediaAt can use it directly. An m-line without a media name ends the search with -1.
int CWebRTCParseSDP::FindMedia(const char* name) const {
    if (!message_) return -1;
    osip_list_iterator_t it;
    int index = 0;
    for (auto* m = static_cast<sdp_media_t*>(osip_list_get_first(&message_->m_medias, &it)); m;
         m = static_cast<sdp_media_t*>(osip_list_get_next(&it)), ++index) {
        if (CKivString::IsTextEmpty(m->m_media)) return -1;
        if (CKivString::TextEqualsNoCase(m->m_media, name)) return index;
    }
    return -1;
}

int CWebRTCParseSDP::FindAudioMedia() const { return FindMedia("audio"); }
int CWebRTCParseSDP::FindVideoMedia() const { return FindMedia("video"); }

namespace {

// Accepts the -1 of FindMedia and gives nullptr for it, which spares the callers a check of their
// own. The pointer belongs to the message and lasts until the next Parse or the destructor.
const sdp_media_t* MediaAt(const sdp_message* message, int index) {
    if (!message || index < 0 || index >= osip_list_size(&message->m_medias)) return nullptr;
    return static_cast<const sdp_media_t*>(osip_list_get(&message->m_medias, index));
}

} // namespace

CKivString CWebRTCParseSDP::FindRtpmap(int mediaIndex, const char* payload) const {
    CKivString result;
    const sdp_media_t* m = MediaAt(message_, mediaIndex);
    if (!m || CKivString::IsTextEmpty(payload)) return result;
    const size_t len = std::strlen(payload);
    ForEachAttribute(&m->a_attributes, [&](const sdp_attribute_t& a) {
        if (!NameIs(a.a_att_field, "rtpmap")) return true;
        const char* value = ValueOf(a);
        // Once the first len characters match, value[len] is at worst the terminator, so reading
        // it stays in bounds. Requiring a space there keeps payload "9" from matching "96
        // VP8/90000".
        if (std::strncmp(value, payload, len) != 0 || value[len] != ' ') return true;
        result = StripPayload(value, payload);
        return false;
    });
    return result;
}

// Appends to both lists in step, with an empty text for a payload that has no rtpmap, so entries
// at the same position belong together. What the lists already hold stays in place.
void CWebRTCParseSDP::GetPayloads(int mediaIndex, CKivStringList& payloads, CKivStringList& rtpmaps) const {
    const sdp_media_t* m = MediaAt(message_, mediaIndex);
    if (!m) return;
    // The first rtpmap of each leading number, found in one walk: an rtpmap
    // value begins with "<payload> " exactly when the text before its first
    // space is that payload (payload texts hold no space), so this pairs the
    // same values FindRtpmap would, without a walk per payload.
    std::unordered_map<std::string_view, const char*> firstRtpmap;
    ForEachAttribute(&m->a_attributes, [&](const sdp_attribute_t& a) {
        if (!NameIs(a.a_att_field, "rtpmap")) return true;
        const char* value = ValueOf(a);
        const char* space = std::strchr(value, ' ');
        // emplace leaves an existing key alone, which is what makes the first of two rtpmaps for
        // one payload win. The keys point into the message's own text, which does not change
        // during this call. A value starting with a space has no number and is skipped.
        if (space && space != value) firstRtpmap.emplace(std::string_view(value, space - value), value);
        return true;
    });
    osip_list_iterator_t it;
    for (auto* p = static_cast<const char*>(osip_list_get_first(&m->m_payloads, &it)); p && *p;
         p = static_cast<const char*>(osip_list_get_next(&it))) {
        payloads.AddTail(p);
        const auto found = std::strchr(p, ' ') ? firstRtpmap.end() : firstRtpmap.find(std::string_view(p));
        rtpmaps.AddTail(found == firstRtpmap.end() ? "" : StripPayload(found->second, p).GetText());
    }
}

void CWebRTCParseSDP::GetAudioPayloads(CKivStringList& payloads, CKivStringList& rtpmaps) const {
    GetPayloads(FindAudioMedia(), payloads, rtpmaps);
}

void CWebRTCParseSDP::GetVideoPayloads(CKivStringList& payloads, CKivStringList& rtpmaps) const {
    GetPayloads(FindVideoMedia(), payloads, rtpmaps);
}

CKivString CWebRTCParseSDP::GetMediaDirection(int mediaIndex) const {
    CKivString direction;
    const sdp_media_t* m = MediaAt(message_, mediaIndex);
    if (!m) return direction;
    static const char* const kWords[] = {"sendonly", "recvonly", "inactive", "sendrecv"};
    // The attributes form the outer loop, so the first direction in the section decides, not the
    // order of kWords. The answer is the table's lower-case word however the browser spelled it,
    // and stays empty when the section has no direction.
    ForEachAttribute(&m->a_attributes, [&](const sdp_attribute_t& a) {
        for (const char* word : kWords) {
            if (NameIs(a.a_att_field, word)) {
                direction = word;
                return false;
            }
        }
        return true;
    });
    return direction;
}

int CWebRTCParseSDP::GetMediaCount() const { return message_ ? osip_list_size(&message_->m_medias) : 0; }

int CWebRTCParseSDP::GetMediaPort(int mediaIndex) const {
    const sdp_media_t* m = MediaAt(message_, mediaIndex);
    uint32_t port = 0;
    if (!m || !m->m_port || !ReadUInt32(m->m_port, port) || port > 65535) return -1;
    return static_cast<int>(port);
}

bool CWebRTCParseSDP::GetMediaInfo(int mediaIndex, CSdpMediaInfo& info) const {
    const sdp_media_t* m = MediaAt(message_, mediaIndex);
    if (!m) return false;
    info = CSdpMediaInfo{};
    info.media = m->m_media ? m->m_media : "";
    info.port = GetMediaPort(mediaIndex);
    info.protocol = m->m_proto ? m->m_proto : "";
    GetPayloads(mediaIndex, info.formats, info.rtpmaps);
    if (const sdp_attribute_t* mid = FirstNamed(&m->a_attributes, "mid")) info.mid = ValueOf(*mid);
    info.direction = GetMediaDirection(mediaIndex);
    return true;
}

const char* CWebRTCParseSDP::MediaOrSessionAttribute(const char* name) const {
    if (!message_) return nullptr;
    const int count = GetMediaCount();
    for (int i = 0; i < count; ++i) {
        if (GetMediaPort(i) == 0) continue;
        const sdp_media_t* m = MediaAt(message_, i);
        if (const sdp_attribute_t* a = m ? FirstNamed(&m->a_attributes, name) : nullptr) return ValueOf(*a);
    }
    const sdp_attribute_t* a = FirstNamed(&message_->a_attributes, name);
    return a ? ValueOf(*a) : nullptr;
}

bool CWebRTCParseSDP::GetIceCredentials(CKivString& ufrag, CKivString& password) const {
    if (!message_) return false;
    // Both texts from one place: the first m-line in use that has both, else
    // the session level.
    auto both = [&](const osip_list_t* attributes) {
        const sdp_attribute_t* u = FirstNamed(attributes, "ice-ufrag");
        const sdp_attribute_t* p = FirstNamed(attributes, "ice-pwd");
        if (!u || !p || CKivString::IsTextEmpty(ValueOf(*u)) || CKivString::IsTextEmpty(ValueOf(*p))) return false;
        ufrag = ValueOf(*u);
        password = ValueOf(*p);
        return true;
    };
    const int count = GetMediaCount();
    for (int i = 0; i < count; ++i) {
        if (GetMediaPort(i) == 0) continue;
        const sdp_media_t* m = MediaAt(message_, i);
        if (m && both(&m->a_attributes)) return true;
    }
    return both(&message_->a_attributes);
}

bool CWebRTCParseSDP::GetSetup(CKivString& setup) const {
    const char* value = MediaOrSessionAttribute("setup");
    if (CKivString::IsTextEmpty(value)) return false;
    setup = value;
    setup.MakeLower();
    return true;
}

bool CWebRTCParseSDP::GetBundleMids(CKivString& first, CKivString& second) const {
    if (!message_) return false;
    const sdp_attribute_t* group = FirstNamed(&message_->a_attributes, "group");
    if (!group) return false;
    const CKivString value(ValueOf(*group));
    // The word takes positions 0 to 5, so the value needs six characters and the search for the
    // space starts at 6. For "BUNDLE 0 1" the space is at 6, rest is "0 1", and the mids are "0"
    // and "1".
    if (value.GetLength() <= 5 || !value.Left(6).EqualsNoCase("BUNDLE")) return false;
    const int space = value.Find(" ", 6);
    if (space < 0) return false;
    const CKivString rest = value.Mid(space + 1, value.GetLength() - space - 1);
    const int next = rest.Find(" ");
    // With a single mid, second keeps what the caller put in; ParseBrowserSDP passes the current
    // video mid, which therefore survives.
    if (next < 0) {
        first = rest;
        return true;
    }
    first = rest.Left(next);
    second = rest.Mid(next + 1, rest.GetLength() - next - 1);
    return true;
}

// Counts an SSRC by its cname line, since one SSRC may have several ssrc attributes. "1234
// cname:a", "1234 msid:b" and "5678 cname:a" give 1234 and 5678; with one cname line both results
// are the same.
bool CWebRTCParseSDP::GetVideoSSRC(CKivString& first, CKivString& second) const {
    const sdp_media_t* m = MediaAt(message_, FindVideoMedia());
    if (!m) return false;
    CKivString found[2];
    int count = 0;
    ForEachAttribute(&m->a_attributes, [&](const sdp_attribute_t& a) {
        if (!NameIs(a.a_att_field, "ssrc")) return true;
        CKivString value(ValueOf(a));
        // Lower case lets the marker match in any spelling; the digits in front of it are not
        // affected.
        value.MakeLower();
        const int marker = value.Find(" cname:");
        if (marker < 0) return true;
        found[count++] = value.Left(marker);
        // Stopping at two also keeps count within the bounds of found.
        return count < 2;
    });
    if (count == 0) return false;
    first = found[0];
    second = count == 2 ? found[1] : found[0];
    return true;
}

bool CWebRTCParseSDP::GetFingerprint(CKivString& hashName, CKivString& fingerprint) const {
    const char* text = MediaOrSessionAttribute("fingerprint");
    if (!text) return false;
    const CKivString value(text);
    const int space = value.Find(" ");
    if (space <= 0 || space + 1 >= value.GetLength()) return false;
    hashName = value.Left(space);
    fingerprint = value.Mid(space + 1, value.GetLength() - space - 1);
    return true;
}

// Reads up to the first space or the end, so "1234 x" gives 1234; a caller that wants the whole
// text to be a number must rule out spaces itself, as ReadPayloadType does. On failure value is
// left unchanged.
bool CWebRTCParseSDP::ReadUInt32(const CKivString& text, uint32_t& value) {
    const char* p = text.GetText();
    uint64_t n = 0;
    int digits = 0;
    for (; *p && *p != ' '; ++p) {
        // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; leading zeros
        // count towards them. The range test after the loop then turns away 4294967296 and above.
        if (*p < '0' || *p > '9' || ++digits > 10) return false;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (digits == 0 || n > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(n);
    return true;
}

} // namespace KivWebRTC
