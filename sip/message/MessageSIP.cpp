#include "sip/message/MessageSIP.h"

#include <cstring>
#include <string>
#include <string_view>

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include "sip/message/SipAddress.h"
#include "sip/message/SipParser.h"
#include "sip/message/SipText.h"

namespace KivPhoneSDK {
namespace {

using SipText::HasLineBreak;

// Takes ownership of a libosip2 text and answers it as a CKivString.
CKivString Take(char* text) {
    // The text was allocated by a libosip2 *_to_str call, so it is released with osip_free; the
    // caller must not use the pointer afterwards.
    CKivString out(text);
    osip_free(text);
    return out;
}

bool Clean(const CKivString& text) { return !HasLineBreak(text.GetText()); }

// libosip2 keeps the quotation marks around quoted parameters such as realm and nonce, while the
// digest challenge is to hold the bare values.
CKivString StripQuotes(const char* text) {
    CKivString out(text);
    out.Remove('"');
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // The result is a view into the caller's buffer and is valid only as long as that buffer is.
    return s;
}

// Splits the header section of a raw message into (name, value) pairs,
// unfolding continuation lines; stops at the empty line or the end.
template <typename F>
void ForEachRawHeader(std::string_view text, F&& visit) {
    // Skip the start line.
    size_t pos = text.find('\n');
    // Without a line feed there is only a start line, hence no headers to visit.
    if (pos == std::string_view::npos) return;
    ++pos;
    std::string current;
    // Hands over one complete, unfolded header. The split is at the first colon, so the colon in
    // "Record-Route: <sip:p1;lr>" that belongs to the URI stays in the value; a line without a
    // colon is dropped. The views point into current, which is cleared right after, so visit must
    // not keep them.
    auto flush = [&] {
        if (current.empty()) return;
        const size_t colon = current.find(':');
        if (colon != std::string::npos) {
            visit(Trim(std::string_view(current).substr(0, colon)), Trim(std::string_view(current).substr(colon + 1)));
        }
        current.clear();
    };
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Accepts lines ending in CR LF as well as in a bare LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        if (line.empty()) break; // end of the header section
        // A line that starts with a space or tab continues the header before it: "Record-Route:
        // <sip:a>," followed by " <sip:b>" becomes "Record-Route: <sip:a>, <sip:b>". That is why a
        // header is flushed only when the next one begins.
        if (line.front() == ' ' || line.front() == '\t') {
            current += ' ';
            current += Trim(line);
        } else {
            flush();
            current.assign(line);
        }
    }
    // The last header has no following line to trigger its flush.
    flush();
}

// Splits a header value at the commas that separate entries: commas inside
// <...> or a quoted string do not count.
template <typename F>
void SplitEntries(std::string_view value, F&& visit) {
    // For example, "Doe, J" <sip:a;x=1,2>, <sip:b> gives two entries: the first comma is inside
    // quotes, the second inside angle brackets, and only the third separates.
    bool quoted = false;
    int angle = 0;
    size_t start = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            // A backslash hides the next character, so an escaped quote does not end the quoted
            // string.
            if (c == '\\' && i + 1 < value.size()) ++i;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>') {
            // A stray '>' must not take the depth below zero, or the later commas would no longer
            // count as separators.
            if (angle > 0) --angle;
        } else if (c == ',' && angle == 0) {
            // When visit returns false the split ends at once and the remaining entries are not
            // reported.
            if (!visit(Trim(value.substr(start, i - start)))) return;
            start = i + 1;
        }
    }
    // The last entry has no comma after it. An empty value or a trailing comma reaches visit as an
    // empty entry, which the visitor has to handle.
    visit(Trim(value.substr(start)));
}

} // namespace

CMessageSIP::CMessageSIP() = default;

CMessageSIP::~CMessageSIP() { ReleaseMessage(); }

bool CMessageSIP::Create() {
    EnsureSipParser();
    ReleaseMessage();
    // An empty text_ marks a message being built; GetRecordRoutes chooses its source by it.
    text_ = "";
    return osip_message_init(&msg_) == 0;
}

bool CMessageSIP::Parse(const CKivString& text) {
    EnsureSipParser();
    ReleaseMessage();
    // Stored before parsing and kept even if that fails; msg_ is null then, so the getters still
    // report nothing.
    text_ = text;
    if (text.IsEmpty()) return false;
    if (osip_message_init(&msg_) != 0) return false;
    if (osip_message_parse(msg_, text.GetText(), static_cast<size_t>(text.GetLength())) != 0) {
        // Drops the partly filled message, so a failed Parse leaves no message at all instead of
        // half of one.
        ReleaseMessage();
        return false;
    }
    return true;
}

// Writes the current state of msg_, including what the setters changed, and not the text given to
// Parse. Empty when there is no message or libosip2 cannot write it, for instance because required
// parts are still unset.
CKivString CMessageSIP::ToText() const {
    if (msg_ == nullptr) return CKivString();
    char* out = nullptr;
    size_t len = 0;
    if (osip_message_to_str(msg_, &out, &len) != 0 || out == nullptr) {
        osip_free(out);
        return CKivString();
    }
    return Take(out);
}

void CMessageSIP::ReleaseMessage() {
    if (msg_ != nullptr) osip_message_free(msg_);
    // Clearing the pointer prevents a second free by the destructor or by the next Create or
    // Parse, and it is the "no message" state the other methods test for.
    msg_ = nullptr;
}

// ---- classification -------------------------------------------------------

bool CMessageSIP::IsRequest() const { return msg_ != nullptr && msg_->status_code == 0; }

// A case-sensitive prefix test, so "invite" does not match. Responses answer false here whatever
// their CSeq says; IsResponseTo covers those.
bool CMessageSIP::MethodStarts(const char* method) const {
    if (!IsRequest() || msg_->sip_method == nullptr) return false;
    return std::strncmp(msg_->sip_method, method, std::strlen(method)) == 0;
}

bool CMessageSIP::IsAck() const { return MethodStarts("ACK"); }
bool CMessageSIP::IsBye() const { return MethodStarts("BYE"); }
bool CMessageSIP::IsCancel() const { return MethodStarts("CANCEL"); }
bool CMessageSIP::IsInvite() const { return MethodStarts("INVITE"); }
bool CMessageSIP::IsMessage() const { return MethodStarts("MESSAGE"); }
bool CMessageSIP::IsNotify() const { return MethodStarts("NOTIFY"); }
bool CMessageSIP::IsOptions() const { return MethodStarts("OPTIONS"); }
bool CMessageSIP::IsSubscribe() const { return MethodStarts("SUBSCRIBE"); }
bool CMessageSIP::IsPrack() const { return MethodStarts("PRACK"); }
bool CMessageSIP::IsRefer() const { return MethodStarts("REFER"); }
bool CMessageSIP::IsInfo() const { return MethodStarts("INFO"); }

// A response has no method in its start line, so the CSeq method tells which request it answers.
// Unlike MethodStarts this compares the whole method.
bool CMessageSIP::IsResponseTo(const char* method) const {
    if (msg_ == nullptr || msg_->status_code == 0 || method == nullptr) return false;
    const osip_cseq_t* cseq = msg_->cseq;
    return cseq != nullptr && cseq->method != nullptr && std::strcmp(cseq->method, method) == 0;
}

// ---- getters --------------------------------------------------------------

int CMessageSIP::GetStatusCode() const { return msg_ == nullptr ? 0 : msg_->status_code; }

CKivString CMessageSIP::GetReasonPhrase() const { return msg_ == nullptr ? CKivString() : CKivString(msg_->reason_phrase); }

CKivString CMessageSIP::GetMethod() const { return msg_ == nullptr ? CKivString() : CKivString(msg_->sip_method); }

CKivString CMessageSIP::GetCallId() const {
    if (msg_ == nullptr || msg_->call_id == nullptr) return CKivString();
    char* out = nullptr;
    if (osip_call_id_to_str(msg_->call_id, &out) != 0) return CKivString();
    return Take(out);
}

// The number is parsed into a local first, so both outputs stay untouched when the method returns
// false.
bool CMessageSIP::GetCSeqParts(uint32_t& number, CKivString& method) const {
    if (msg_ == nullptr || msg_->cseq == nullptr || msg_->cseq->method == nullptr) return false;
    uint32_t n = 0;
    if (!SipText::ParseUInt32(msg_->cseq->number, n)) return false;
    number = n;
    method = msg_->cseq->method;
    return true;
}

// Rebuilt from the checked parts with one space between them, such as "1 INVITE", which is also
// the form SetCSeq takes.
CKivString CMessageSIP::GetCSeq() const {
    uint32_t n = 0;
    CKivString method;
    if (!GetCSeqParts(n, method)) return CKivString();
    CKivString out;
    out.Format("%u %s", n, method.GetText());
    return out;
}

CKivString CMessageSIP::GetFrom() const {
    if (msg_ == nullptr || msg_->from == nullptr) return CKivString();
    char* out = nullptr;
    if (osip_from_to_str(msg_->from, &out) != 0) return CKivString();
    return Take(out);
}

CKivString CMessageSIP::GetTo() const {
    if (msg_ == nullptr || msg_->to == nullptr) return CKivString();
    char* out = nullptr;
    if (osip_to_to_str(msg_->to, &out) != 0) return CKivString();
    return Take(out);
}

// An empty result means there is no To or it has no tag, as in a request that opens a dialog.
CKivString CMessageSIP::GetToTag() const {
    if (msg_ == nullptr || msg_->to == nullptr) return CKivString();
    osip_generic_param_t* tag = nullptr;
    if (osip_generic_param_get_byname(&msg_->to->gen_params, const_cast<char*>("tag"), &tag) != 0 || tag == nullptr)
        return CKivString();
    return CKivString(tag->gvalue);
}

CKivString CMessageSIP::GetTopViaBranch() const {
    if (msg_ == nullptr) return CKivString();
    auto* via = static_cast<osip_via_t*>(osip_list_get(&msg_->vias, 0));
    osip_generic_param_t* branch = nullptr;
    if (via == nullptr || osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch) != 0 ||
        branch == nullptr || branch->gvalue == nullptr)
        return CKivString();
    return CKivString(branch->gvalue);
}

CKivString CMessageSIP::GetContact() const {
    if (msg_ == nullptr) return CKivString();
    osip_contact_t* contact = nullptr;
    // Only the first Contact is read. On success libosip2 returns a position and not a plain zero,
    // hence the test for a negative result.
    if (osip_message_get_contact(msg_, 0, &contact) < 0 || contact == nullptr) return CKivString();
    char* out = nullptr;
    if (osip_contact_to_str(contact, &out) != 0) return CKivString();
    return Take(out);
}

// Reads the expires parameter out of the written Contact. In "<sip:u@h>;expires=3600" the name is
// found at 10, and its 8 characters are skipped, so the value is read from 18 on. A missing,
// unreadable or zero value gives -1, so a caller cannot tell these three apart.
int CMessageSIP::GetContactExpires() const {
    CKivString contact = GetContact();
    contact.MakeLower();
    const int at = contact.Find("expires=");
    if (at < 0) return -1;
    const CKivString rest = contact.Mid(at + 8, contact.GetLength() - at - 8);
    int value = 0;
    if (!SipText::ParseExpires(rest.GetText(), value) || value == 0) return -1;
    return value;
}

// Zero is returned as a value here, unlike in GetContactExpires, because "Expires: 0" asks for an
// end; -1 means the header is absent, empty or unreadable.
int CMessageSIP::GetExpires() const {
    const CKivString text = GetHeader("expires");
    if (text.IsEmpty()) return -1;
    int value = 0;
    if (!SipText::ParseExpires(text.GetText(), value)) return -1;
    return value;
}

CKivString CMessageSIP::GetRequestUri() const {
    if (msg_ == nullptr || msg_->req_uri == nullptr) return CKivString();
    char* out = nullptr;
    if (osip_uri_to_str(msg_->req_uri, &out) != 0) return CKivString();
    return Take(out);
}

CKivString CMessageSIP::GetBody() const {
    if (msg_ == nullptr) return CKivString();
    osip_body_t* body = nullptr;
    if (osip_message_get_body(msg_, 0, &body) < 0 || body == nullptr || body->body == nullptr) return CKivString();
    CKivString out;
    // The length comes from libosip2 and not from a terminator. The upper bound keeps the cast to
    // int in range; a body outside the limits reads as empty.
    if (body->length > 0 && body->length < 0x7FFFFFFF) out.Assign(body->body, static_cast<int>(body->length));
    return out;
}

CKivString CMessageSIP::GetContentType() const {
    if (msg_ == nullptr || msg_->content_type == nullptr) return CKivString();
    char* out = nullptr;
    if (osip_content_type_to_str(msg_->content_type, &out) != 0) return CKivString();
    return Take(out);
}

void CMessageSIP::GetVias(CKivStringList& vias) const {
    // Starts from an empty list and keeps the message's order, so AddVias can put the same
    // sequence into a response. A Via that cannot be written ends the list, and the earlier ones
    // remain.
    vias.RemoveAll();
    if (msg_ == nullptr) return;
    const int n = osip_list_size(&msg_->vias);
    for (int i = 0; i < n; ++i) {
        auto* via = static_cast<osip_via_t*>(osip_list_get(&msg_->vias, i));
        char* out = nullptr;
        if (via == nullptr || osip_via_to_str(via, &out) != 0) break;
        vias.AddTail(Take(out).GetText());
    }
}

bool CMessageSIP::GetTopVia(CKivString& host, int& port, bool& rport) const {
    if (msg_ == nullptr) return false;
    auto* via = static_cast<osip_via_t*>(osip_list_get(&msg_->vias, 0));
    if (via == nullptr || via->host == nullptr) return false;
    // SIP's default port applies when the Via names none: "SIP/2.0/UDP pbx;rport" gives port 5060
    // with rport true. An unreadable port fails the call before any output is written.
    int p = 5060;
    if (via->port != nullptr && via->port[0] != '\0' && !SipText::ParsePort(via->port, p)) return false;
    osip_generic_param_t* param = nullptr;
    // Only the presence of rport counts; a request normally carries it without a value.
    rport = osip_via_param_get_byname(via, const_cast<char*>("rport"), &param) == 0 && param != nullptr;
    host = via->host;
    port = p;
    return true;
}

void CMessageSIP::GetRecordRoutes(CKivStringList& routes) const {
    routes.RemoveAll();
    if (msg_ == nullptr) return;
    if (text_.IsEmpty()) {
        // A message being built: its Record-Routes are as libosip2 holds them.
        const int n = osip_list_size(&msg_->record_routes);
        for (int i = 0; i < n; ++i) {
            auto* rr = static_cast<osip_record_route_t*>(osip_list_get(&msg_->record_routes, i));
            char* out = nullptr;
            if (rr == nullptr || osip_record_route_to_str(rr, &out) != 0) return;
            routes.AddTail(Take(out).GetText());
        }
        return;
    }
    // ForEachRawHeader cannot be ended early, so this flag makes it pass over the headers after a
    // bad entry. The false returned below ends only the split of the current header. Routes
    // collected before the bad entry stay in the list.
    bool stop = false;
    ForEachRawHeader(text_.GetText(), [&](std::string_view name, std::string_view value) {
        if (stop || !CKivString::ViewEqualsNoCase(name, "Record-Route")) return;
        SplitEntries(value, [&](std::string_view entry) {
            SSipAddressParts parts;
            // The view has no terminator of its own, so a copy is needed before the entry can be
            // passed on as a C string.
            const std::string text(entry);
            if (entry.empty() || !CSipAddress::Parse(text.c_str(), parts)) {
                stop = true;
                return false;
            }
            routes.AddTail(text.c_str());
            return true;
        });
    });
}

CKivString CMessageSIP::GetHeader(const char* name) const {
    if (msg_ == nullptr || name == nullptr) return CKivString();
    osip_header_t* header = nullptr;
    // Searches the headers for which libosip2 has no field of its own, so From, Via, Contact and
    // the like have to be read through their own getters. Only the first header of that name is
    // returned.
    if (osip_message_header_get_byname(msg_, name, 0, &header) < 0 || header == nullptr) return CKivString();
    return CKivString(header->hvalue);
}

CKivString CMessageSIP::GetRSeq() const {
    const CKivString text = GetHeader("RSeq");
    uint32_t n = 0;
    if (!SipText::ParseUInt32(text.GetText(), n)) return CKivString();
    CKivString out;
    out.Format("%u", n);
    return out;
}

// Takes the first challenge this client can answer: Digest scheme, MD5, and a qop that
// SelectDigestQop accepts. Others are skipped and not treated as errors, so if SHA-256 is offered
// before MD5, the MD5 one is used. When none fits, challenge stays unchanged.
bool CMessageSIP::ReadChallenge(bool proxy, SDigestChallenge& challenge) const {
    if (msg_ == nullptr) return false;
    osip_list_t* list = proxy ? &msg_->proxy_authenticates : &msg_->www_authenticates;
    const int n = osip_list_size(list);
    for (int i = 0; i < n; ++i) {
        auto* w = static_cast<osip_www_authenticate_t*>(osip_list_get(list, i));
        if (w == nullptr || w->auth_type == nullptr || !CKivString::ViewEqualsNoCase(w->auth_type, "Digest")) continue;
        // Without an algorithm parameter a Digest challenge means MD5, so an absent one passes.
        if (w->algorithm != nullptr) {
            const CKivString alg = StripQuotes(w->algorithm);
            if (!CKivString::ViewEqualsNoCase(alg.GetText(), "MD5")) continue;
        }
        CKivString qop;
        if (!SipText::SelectDigestQop(w->qop_options, qop)) continue;
        challenge.realm = StripQuotes(w->realm);
        challenge.qop = qop;
        challenge.nonce = StripQuotes(w->nonce);
        challenge.opaque = StripQuotes(w->opaque);
        return true;
    }
    return false;
}

bool CMessageSIP::GetWwwAuthenticate(SDigestChallenge& challenge) const { return ReadChallenge(false, challenge); }

bool CMessageSIP::GetProxyAuthenticate(SDigestChallenge& challenge) const { return ReadChallenge(true, challenge); }

// ---- setters --------------------------------------------------------------

bool CMessageSIP::SetMethod(const CKivString& method) {
    if (msg_ == nullptr || !SipText::IsToken(method.GetText())) return false;
    // libosip2 only stores the new pointer, so the old method has to be freed here; the message
    // then owns the duplicated string.
    osip_free(msg_->sip_method);
    msg_->sip_method = nullptr;
    osip_message_set_method(msg_, osip_strdup(method.GetText()));
    // The start line needs a version; one that is already set is kept.
    if (msg_->sip_version == nullptr) osip_message_set_version(msg_, osip_strdup("SIP/2.0"));
    return true;
}

bool CMessageSIP::SetRequestUri(const CKivString& uri) {
    if (msg_ == nullptr || uri.IsEmpty() || !Clean(uri)) return false;
    // The new URI is parsed completely before the old one is released, so a bad URI leaves the
    // message as it was. After osip_message_set_uri the message owns the parsed object.
    osip_uri_t* parsed = nullptr;
    if (osip_uri_init(&parsed) != 0) return false;
    if (osip_uri_parse(parsed, uri.GetText()) != 0) {
        osip_uri_free(parsed);
        return false;
    }
    if (msg_->req_uri != nullptr) osip_uri_free(msg_->req_uri);
    msg_->req_uri = nullptr;
    osip_message_set_uri(msg_, parsed);
    return true;
}

bool CMessageSIP::SetStatusCode(int code) {
    // SIP status codes run from 100 to 699. A code other than zero also turns the message into a
    // response for IsRequest and the method tests.
    if (msg_ == nullptr || code < 100 || code > 699) return false;
    osip_message_set_status_code(msg_, code);
    if (msg_->sip_version == nullptr) osip_message_set_version(msg_, osip_strdup("SIP/2.0"));
    return true;
}

bool CMessageSIP::SetReasonPhrase(const CKivString& reason) {
    if (msg_ == nullptr || !Clean(reason)) return false;
    if (msg_->reason_phrase != nullptr) osip_free(msg_->reason_phrase);
    msg_->reason_phrase = nullptr;
    osip_message_set_reason_phrase(msg_, osip_strdup(reason.GetText()));
    return true;
}

namespace {

// The typed setters of libosip2 parse the value; a value with a line break
// never reaches them.
template <typename F>
bool SetTyped(osip_message_t* msg, const CKivString& text, F&& set) {
    // Empty text is refused here, so a false result covers no message, no text, a line break and a
    // libosip2 parse error alike.
    if (msg == nullptr || text.IsEmpty() || HasLineBreak(text.GetText())) return false;
    return set(msg, text.GetText()) == 0;
}

} // namespace

// A message has a single From, so the old one is freed and cleared before the new one is set. If
// the new text is then refused, the message is left without a From; SetTo, SetCallId, SetCSeq and
// SetContentType work the same way.
bool CMessageSIP::SetFrom(const CKivString& text) {
    if (msg_ != nullptr && msg_->from != nullptr) {
        osip_from_free(msg_->from);
        msg_->from = nullptr;
    }
    return SetTyped(msg_, text, osip_message_set_from);
}

bool CMessageSIP::SetTo(const CKivString& text) {
    if (msg_ != nullptr && msg_->to != nullptr) {
        osip_to_free(msg_->to);
        msg_->to = nullptr;
    }
    return SetTyped(msg_, text, osip_message_set_to);
}

bool CMessageSIP::SetCallId(const CKivString& text) {
    if (msg_ != nullptr && msg_->call_id != nullptr) {
        osip_call_id_free(msg_->call_id);
        msg_->call_id = nullptr;
    }
    return SetTyped(msg_, text, osip_message_set_call_id);
}

bool CMessageSIP::SetCSeq(const CKivString& text) {
    if (msg_ != nullptr && msg_->cseq != nullptr) {
        osip_cseq_free(msg_->cseq);
        msg_->cseq = nullptr;
    }
    return SetTyped(msg_, text, osip_message_set_cseq);
}

// Adds to the list of Contacts and replaces nothing: after a second call GetContact still returns
// the first.
bool CMessageSIP::SetContact(const CKivString& text) { return SetTyped(msg_, text, osip_message_set_contact); }

bool CMessageSIP::SetContactFromParts(const CKivString& displayName, const CKivString& user, const CKivString& host,
                                      int port, const CKivString& suffix) {
    const CKivString address = CSipAddress::BuildSipAddress(host, port, user, displayName);
    if (address.IsEmpty()) return false;
    // The suffix goes directly behind the built address, so it must bring its own separator, as in
    // ";expires=3600".
    return SetContact(address + suffix);
}

bool CMessageSIP::SetAuthorization(const CKivString& text) {
    return SetTyped(msg_, text, osip_message_set_authorization);
}

bool CMessageSIP::SetProxyAuthorization(const CKivString& text) {
    return SetTyped(msg_, text, osip_message_set_proxy_authorization);
}

bool CMessageSIP::SetContentType(const CKivString& text) {
    if (msg_ != nullptr && msg_->content_type != nullptr) {
        osip_content_type_free(msg_->content_type);
        msg_->content_type = nullptr;
    }
    return SetTyped(msg_, text, osip_message_set_content_type);
}

// Passes the length explicitly, so libosip2 does not have to look for a terminator. Content-Length
// needs no setter, as libosip2 works it out when the message is written.
bool CMessageSIP::SetBody(const CKivString& body) {
    if (msg_ == nullptr || body.IsEmpty()) return false;
    return osip_message_set_body(msg_, body.GetText(), static_cast<size_t>(body.GetLength())) == 0;
}

bool CMessageSIP::SetAllow(const CKivString& text) { return SetTyped(msg_, text, osip_message_set_allow); }

bool CMessageSIP::SetAccept(const CKivString& text) { return SetTyped(msg_, text, osip_message_set_accept); }

// Adds a header even if one of that name exists, so calling SetExpires twice leaves two Expires
// headers. An empty value is allowed, unlike in the typed setters.
bool CMessageSIP::SetHeader(const CKivString& name, const CKivString& value) {
    if (msg_ == nullptr || !SipText::IsToken(name.GetText()) || !Clean(value)) return false;
    return osip_message_set_header(msg_, name.GetText(), value.GetText()) == 0;
}

bool CMessageSIP::SetExpires(int seconds) {
    CKivString text;
    text.Format("%d", seconds);
    return SetHeader("Expires", text);
}

bool CMessageSIP::AddVia(const CKivString& version, const CKivString& transport, const CKivString& host, int port,
                         const CKivString& branch) {
    if (msg_ == nullptr || host.IsEmpty() || port < 1 || port > 65535) return false;
    CKivString text;
    // Version "2.0", transport "UDP", host "pbx", port 5060 and branch "z9hG4bK1" give
    // "SIP/2.0/UDP pbx:5060;branch=z9hG4bK1;rport". The rport without a value asks the peer to
    // answer to the port the request came from.
    text.Format("SIP/%s/%s %s:%d;branch=%s;rport", version.GetText(), transport.GetText(), host.GetText(), port,
                branch.GetText());
    return SetTyped(msg_, text, osip_message_set_via);
}

// Stops at the first Via that is refused. Those before it stay in the message, so after false the
// message is partly filled and should not be sent. An empty list succeeds.
bool CMessageSIP::AddVias(const CKivStringList& vias) {
    for (auto* n = vias.GetHead(); n != nullptr; n = n->next) {
        if (!SetTyped(msg_, n->text, osip_message_set_via)) return false;
    }
    return true;
}

// Route and Record-Route values are written exactly as given (they come from
// the route set, which keeps the peer's bytes), after checking that each is an
// address.
bool CMessageSIP::AddRoutes(const CKivStringList& routes) {
    for (auto* n = routes.GetHead(); n != nullptr; n = n->next) {
        SSipAddressParts parts;
        // The parsed parts are discarded, as Parse serves only as a check. SetHeader stores the
        // text as a plain header, whereas libosip2's typed form would write it anew. As in
        // AddVias, routes added before a failure remain.
        if (!CSipAddress::Parse(n->text, parts) || !SetHeader("Route", n->text)) return false;
    }
    return true;
}

// Same check and same partial result on failure as AddRoutes; the order of the list is kept, which
// matters because a peer builds its route set from it.
bool CMessageSIP::AddRecordRoutes(const CKivStringList& routes) {
    for (auto* n = routes.GetHead(); n != nullptr; n = n->next) {
        SSipAddressParts parts;
        if (!CSipAddress::Parse(n->text, parts) || !SetHeader("Record-Route", n->text)) return false;
    }
    return true;
}

} // namespace KivPhoneSDK
