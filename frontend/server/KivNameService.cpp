#include "frontend/server/KivNameService.h"

#include "frontend/server/KivServerErrors.h"
#include "syslib/KivLocalAddress.h"
#include "syslib/KivSettings.h"
#include "syslib/KivSysUtil.h"

#include <cstring>
#include <string>

namespace KivWebRTC {

using KivSystemLib::CKivSettings;

CKivString BuildNameServiceQuery(const char* listenIP, const CKivStringList& localAddresses) {
    CKivString query;
    int n = 1;
    if (!CKivString::IsTextEmpty(listenIP)) {
        query.Format("I%d=%s", n, listenIP);
        n = 2;
    }
    for (const CKivStringList::Node* node = localAddresses.GetHead(); node; node = node->next) {
        const char* address = node->text.GetText();
        if (KivSystemLib::IsLoopbackOrLinkLocalIP(address)) continue;
        CKivString item;
        item.Format(query.IsEmpty() ? "I%d=%s" : "&I%d=%s", n, address);
        query += item;
        ++n;
    }
    return query;
}

CKivString BuildNameServiceURL(const char* host, const char* query) {
    CKivString url("http://");
    url += host ? host : "";
    url += "/KivDomainWebRTC/KivDomainWebRTC.ashx?";
    CKivString tail;
    tail.Format("%s&%s", query ? query : "", "Ver=2.0");
    url += tail;
    return url;
}

int ReadNameServiceReply(const CKivString& reply, const char* tag) {
    if (reply.IsEmpty()) return kServerErrNameServiceNoReply;
    const int tagLength = CKivString::TextLength(tag);
    if (tagLength != kNameServiceTagLength || reply.GetLength() < tagLength ||
        std::memcmp(reply.GetText(), tag, static_cast<size_t>(tagLength)) != 0)
        return kServerErrNameServiceTag;
    CKivString rest = reply.Mid(tagLength, reply.GetLength() - tagLength);
    if (rest.GetLength() > 5) {
        CKivString word = rest.Left(6);
        word.MakeUpper();
        if (word == "ERROR:") return kServerErrNameServiceError;
    }
    return 0;
}

int RegisterWithNameService(const char* listenIP) {
    const std::string host = CKivSettings::GetText("nameservice.host");
    const std::string tag = CKivSettings::GetTextOrFile("nameservice.tag");
    // Without a configured service there is nobody to ask: no reply.
    if (host.empty()) return kServerErrNameServiceNoReply;
    CKivStringList locals;
    KivSystemLib::GetLocalIPList(locals);
    const CKivString query = BuildNameServiceQuery(listenIP, locals);
    const CKivString url = BuildNameServiceURL(host.c_str(), query.GetText());
    CKivString error;  // the HTTP client's text is not passed on
    const CKivString reply = KivSystemLib::HttpGetText(url.GetText(), error);
    return ReadNameServiceReply(reply, tag.c_str());
}

} // namespace KivWebRTC
