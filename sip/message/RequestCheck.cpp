#include "sip/message/RequestCheck.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

namespace KivPhoneSDK {

bool CRequestCheck::CheckRequestLine(const CMessageSIP& msg, CKivString& failure) {
    if (msg.GetCallId().IsEmpty()) {
        failure = "Missing Call-ID header field";
        return false;
    }
    if (!msg.IsRequest() || msg.GetMethod().IsEmpty()) {
        failure = "Request Method missing";
        return false;
    }
    if (msg.GetRequestUri().IsEmpty()) {
        failure = "Request URI missing";
        return false;
    }
    return true;
}

bool CRequestCheck::IsMethodAllowed(const CMessageSIP& msg) {
    CKivString method = msg.GetMethod();
    if (method.IsEmpty()) return false;
    method.MakeUpper();
    CKivString allowed(kSipAllowList);
    return allowed.Find(method.GetText()) >= 0;
}

bool CRequestCheck::CheckMaxForwards(const CMessageSIP& msg) {
    const CKivString value = msg.GetHeader("Max-Forwards");
    return !(value == "0");
}

bool CRequestCheck::CheckAccept(const CMessageSIP& msg, CKivString& failure) {
    osip_message_t* raw = msg.Raw();
    if (raw == nullptr) return true;
    CKivString accepts;
    bool any = false;
    for (int pos = 0;;) {
        osip_header_t* h = nullptr;
        const int at = osip_message_header_get_byname(raw, "accept", pos, &h);
        if (at < 0 || h == nullptr) break;
        if (any) accepts += " ";
        accepts += h->hvalue;
        any = true;
        pos = at + 1;
    }
    if (any) {
        accepts.MakeUpper();
        if (accepts.Find("APPLICATION/SDP") < 0) {
            failure = "Can't proceed with media types in the Accept header field";
            return false;
        }
    }
    osip_header_t* enc = nullptr;
    if (osip_message_header_get_byname(raw, "accept-encoding", 0, &enc) >= 0 && enc != nullptr) {
        CKivString value(enc->hvalue);
        if (!value.IsEmpty()) {
            value.MakeUpper();
            if (value.Find("IDENTITY") < 0) {
                failure = "Cannot proceed with encoding types in the Accept-Encoding header field";
                return false;
            }
        }
    }
    return true;
}

} // namespace KivPhoneSDK
