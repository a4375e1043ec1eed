#include "sip/message/SipAddress.h"

#include <cstring>
#include <string>

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include "sip/message/SipParser.h"
#include "sip/message/SipText.h"

namespace KivPhoneSDK {
namespace {

using SipText::HasLineBreak;

// A display name that is already one quoted-string: starts and ends with '"'
// and every inner '"' or '\' is escaped.
bool IsQuotedString(const char* text) {
    const size_t n = std::strlen(text);
    if (n < 2 || text[0] != '"' || text[n - 1] != '"') return false;
    for (size_t i = 1; i + 1 < n; ++i) {
        if (text[i] == '\\') {
            if (i + 2 >= n) return false; // the escape would take the closing quote
            ++i;
        } else if (text[i] == '"') {
            return false;
        }
    }
    return true;
}

std::string QuoteDisplayName(const char* text) {
    if (IsQuotedString(text)) return text;
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    out += '"';
    return out;
}

// Owns a parsed From-like address.
struct FromHolder {
    osip_from_t* from = nullptr;
    ~FromHolder() {
        if (from != nullptr) osip_from_free(from);
    }
};

bool ParseFrom(const CKivString& text, FromHolder& holder) {
    EnsureSipParser();
    if (text.IsEmpty() || HasLineBreak(text.GetText())) return false;
    const CKivString normal = CSipAddress::AngleNormalize(text);
    if (osip_from_init(&holder.from) != 0) return false;
    if (osip_from_parse(holder.from, normal.GetText()) != 0) return false;
    return holder.from->url != nullptr;
}

// Port of a parsed URI: 5060 when absent; false when present but not 1..65535.
bool UriPort(const osip_uri_t* url, int& port) {
    port = 5060;
    if (url->port == nullptr || url->port[0] == '\0') return true;
    return SipText::ParsePort(url->port, port);
}

void AddPairs(osip_list_t* list, CKivStringList& names, CKivStringList& values) {
    const int size = osip_list_size(list);
    for (int i = 0; i < size; ++i) {
        auto* p = static_cast<osip_generic_param_t*>(osip_list_get(list, i));
        if (p == nullptr) continue;
        names.AddTail(p->gname);
        values.AddTail(p->gvalue);
    }
}

bool ListsClean(const CKivStringList* a, const CKivStringList* b) {
    for (const CKivStringList* l : {a, b}) {
        if (l == nullptr) continue;
        for (auto* n = l->GetHead(); n != nullptr; n = n->next) {
            if (HasLineBreak(n->text.GetText())) return false;
        }
    }
    return true;
}

char* Dup(const char* text) { return osip_strdup(text); }

// Writes a from-like address through libosip2; paramNames may be null.
CKivString WriteAddress(const CKivString& host, int port, const CKivString& user, const CKivString& displayName,
                        const CKivStringList* paramNames, const CKivStringList* paramValues,
                        const CKivStringList* headerNames, const CKivStringList* headerValues) {
    EnsureSipParser();
    if (HasLineBreak(host.GetText()) || HasLineBreak(user.GetText()) || HasLineBreak(displayName.GetText()) ||
        !ListsClean(paramNames, paramValues) || !ListsClean(headerNames, headerValues)) {
        return CKivString();
    }
    osip_from_t* from = nullptr;
    osip_uri_t* url = nullptr;
    if (osip_from_init(&from) != 0) return CKivString();
    if (osip_uri_init(&url) != 0) {
        osip_from_free(from);
        return CKivString();
    }
    osip_from_set_url(from, url);
    osip_uri_set_scheme(url, Dup("sip"));
    if (!user.IsEmpty()) osip_uri_set_username(url, Dup(user.GetText()));
    if (!host.IsEmpty()) osip_uri_set_host(url, Dup(host.GetText()));
    if (port != 0 && port != -1) osip_uri_set_port(url, Dup(std::to_string(port).c_str()));
    if (paramNames != nullptr && paramValues != nullptr) {
        auto* v = paramValues->GetHead();
        for (auto* n = paramNames->GetHead(); n != nullptr && v != nullptr; n = n->next, v = v->next) {
            osip_uri_uparam_add(url, Dup(n->text.GetText()), v->text.IsEmpty() ? nullptr : Dup(v->text.GetText()));
        }
    }
    if (headerNames != nullptr && headerValues != nullptr) {
        auto* v = headerValues->GetHead();
        for (auto* n = headerNames->GetHead(); n != nullptr && v != nullptr; n = n->next, v = v->next) {
            osip_uri_uheader_add(url, Dup(n->text.GetText()), Dup(v->text.GetText()));
        }
    }
    if (!displayName.IsEmpty()) osip_from_set_displayname(from, Dup(QuoteDisplayName(displayName.GetText()).c_str()));
    char* out = nullptr;
    CKivString result;
    if (osip_from_to_str(from, &out) == 0 && out != nullptr) result = out;
    osip_free(out);
    osip_from_free(from);
    // libosip2 leaves the brackets out when there is no display name.
    if (!result.IsEmpty() && result.GetAt(0) != '<' && displayName.IsEmpty()) result = "<" + result + ">";
    return result;
}

} // namespace

CKivString CSipAddress::AngleNormalize(const CKivString& text) {
    CKivString copy(text);
    copy.MakeLower();
    copy.Remove(' ');
    copy.Remove('\t');
    if (copy.Find("sip:") == 0 || copy.Find("sips:") == 0) return "<" + text + ">";
    if (copy.Find("<sip:") < 0 && copy.Find("<sips:") < 0) return "<sip:" + text + ">";
    return text;
}

bool CSipAddress::Parse(const CKivString& text, SSipAddressParts& parts) {
    parts = SSipAddressParts();
    FromHolder holder;
    if (!ParseFrom(text, holder)) return false;
    const osip_uri_t* url = holder.from->url;
    int port = 5060;
    if (!UriPort(url, port)) return false;
    parts.port = port;
    parts.displayName = holder.from->displayname;
    parts.host = url->host;
    CKivString user(url->username);
    const int semi = user.Find(";");
    if (semi >= 0) user = user.Left(semi);
    parts.user = user;
    osip_uri_param_t* p = nullptr;
    if (osip_uri_uparam_get_byname(const_cast<osip_uri_t*>(url), const_cast<char*>("maddr"), &p) == 0 && p != nullptr)
        parts.maddr = p->gvalue;
    p = nullptr;
    if (osip_uri_uparam_get_byname(const_cast<osip_uri_t*>(url), const_cast<char*>("transport"), &p) == 0 &&
        p != nullptr)
        parts.transport = p->gvalue;
    AddPairs(const_cast<osip_list_t*>(&url->url_params), parts.paramNames, parts.paramValues);
    AddPairs(const_cast<osip_list_t*>(&url->url_headers), parts.headerNames, parts.headerValues);
    return true;
}

bool CSipAddress::ParseSipAddress(const CKivString& text, CKivString& host, int& port, CKivString& user,
                                  CKivString& displayName) {
    CKivString maddr, transport;
    return ParseSipAddressEx(text, host, port, user, displayName, maddr, transport);
}

bool CSipAddress::ParseSipAddressEx(const CKivString& text, CKivString& host, int& port, CKivString& user,
                                    CKivString& displayName, CKivString& maddr, CKivString& transport) {
    host = "";
    user = "";
    displayName = "";
    maddr = "";
    transport = "";
    port = 5060;
    SSipAddressParts parts;
    if (!Parse(text, parts)) return false;
    host = parts.host;
    port = parts.port;
    user = parts.user;
    displayName = parts.displayName;
    maddr = parts.maddr;
    transport = parts.transport;
    return true;
}

bool CSipAddress::ParseHostPort(const CKivString& text, CKivString& host, int& port) {
    CKivString user, display;
    return ParseSipAddress(text, host, port, user, display);
}

CKivString CSipAddress::BuildSipAddress(const CKivString& host, int port, const CKivString& user,
                                        const CKivString& displayName, const CKivStringList* paramNames,
                                        const CKivStringList* paramValues, const CKivStringList* headerNames,
                                        const CKivStringList* headerValues) {
    return WriteAddress(host, port, user, displayName, paramNames, paramValues, headerNames, headerValues);
}

CKivString CSipAddress::BuildSipAddressEx(const CKivString& host, int port, const CKivString& user,
                                          const CKivString& displayName, const CKivString& maddr,
                                          const CKivString& transport) {
    CKivStringList names, values;
    if (!maddr.IsEmpty()) {
        names.AddTail("maddr");
        values.AddTail(maddr.GetText());
    }
    if (!transport.IsEmpty()) {
        names.AddTail("transport");
        values.AddTail(transport.GetText());
    }
    return WriteAddress(host, port, user, displayName, &names, &values, nullptr, nullptr);
}

CKivString CSipAddress::MakeHostPort(const CKivString& host, int port) {
    CKivString text = WriteAddress(host, port, CKivString(), CKivString(), nullptr, nullptr, nullptr, nullptr);
    text.Remove("<sip:");
    text.Remove(">");
    return text;
}

CKivString CSipAddress::ToPlainSipUri(const CKivString& text) {
    SSipAddressParts parts;
    if (!Parse(text, parts)) return CKivString();
    CKivString uri = WriteAddress(parts.host, parts.port == 5060 ? 0 : parts.port, parts.user, CKivString(),
                                  &parts.paramNames, &parts.paramValues, nullptr, nullptr);
    if (uri.GetAt(0) == '<') uri = uri.Mid(1, uri.GetLength() - 1);
    if (uri.GetLength() > 0 && uri.GetAt(uri.GetLength() - 1) == '>') uri = uri.Left(uri.GetLength() - 1);
    return uri;
}

CKivString CSipAddress::ToNameAddrNoPort(const CKivString& text) {
    SSipAddressParts parts;
    if (!Parse(text, parts)) return CKivString();
    return BuildSipAddressEx(parts.host, 0, parts.user, parts.displayName, parts.maddr, parts.transport);
}

CKivString CSipAddress::EnsureSipScheme(const CKivString& text) {
    CKivString head = text.Left(4);
    head.MakeUpper();
    if (head == "SIP:") return text;
    return "sip:" + text;
}

bool CSipAddress::ParseVia(const CKivString& text, CKivString& version, CKivString& transport, CKivString& branch,
                           CKivString& host, int& port) {
    version = "";
    transport = "";
    branch = "";
    host = "";
    port = 5060;
    EnsureSipParser();
    if (text.IsEmpty() || HasLineBreak(text.GetText())) return false;
    osip_via_t* via = nullptr;
    if (osip_via_init(&via) != 0) return false;
    bool ok = osip_via_parse(via, text.GetText()) == 0 && via->host != nullptr;
    int p = 5060;
    if (ok && via->port != nullptr && via->port[0] != '\0') ok = SipText::ParsePort(via->port, p);
    if (ok) {
        version = via->version;
        transport = via->protocol;
        host = via->host;
        port = p;
        osip_generic_param_t* b = nullptr;
        if (osip_via_param_get_byname(via, const_cast<char*>("branch"), &b) == 0 && b != nullptr) branch = b->gvalue;
    }
    osip_via_free(via);
    return ok;
}

bool CSipAddress::ParseCSeq(const CKivString& text, CKivString& method, CKivString& number) {
    method = "";
    number = "";
    EnsureSipParser();
    if (text.IsEmpty() || HasLineBreak(text.GetText())) return false;
    osip_cseq_t* cseq = nullptr;
    if (osip_cseq_init(&cseq) != 0) return false;
    uint32_t n = 0;
    const bool ok = osip_cseq_parse(cseq, text.GetText()) == 0 && cseq->method != nullptr &&
                    SipText::ParseUInt32(cseq->number, n);
    if (ok) {
        method = cseq->method;
        number = cseq->number;
    }
    osip_cseq_free(cseq);
    return ok;
}

} // namespace KivPhoneSDK
