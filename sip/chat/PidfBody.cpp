#include "sip/chat/PidfBody.h"

namespace KivPhoneSDK {

int CPidfBody::ReadContactState(const CKivString& body) {
    CKivString lower = body;
    lower.MakeLower();
    if (lower.Find("<rpid:busy/>") >= 0) return kChatBusy;
    if (lower.Find("<rpid:away/>") >= 0) return kChatAway;
    if (lower.Find("<rpid:on-the-phone/>") >= 0) return kChatOnThePhone;
    if (lower.Find("<basic>closed</basic>") >= 0) return kChatOffline;
    return kChatOnline;
}

void CPidfBody::MapOwnStatus(int status, const char*& activity, const char*& basic) {
    basic = "open";
    switch (status) {
    case 1:
        activity = "unknown";
        basic = "closed";
        break;
    case 2: activity = "away"; break;
    case 3: activity = "on-the-phone"; break;
    case 4: activity = "busy"; break;
    default: activity = "unknown"; break;
    }
}

CKivString CPidfBody::EscapeXml(const CKivString& text) {
    CKivString out;
    const char* p = text.GetText();
    for (; *p != '\0'; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: {
            const char one[2] = {*p, '\0'};
            out += one;
        }
        }
    }
    return out;
}

CKivString CPidfBody::Write(const CKivString& entity, const CKivString& tupleId, const CKivString& personId,
                            int ownStatus) {
    const char* activity = nullptr;
    const char* basic = nullptr;
    MapOwnStatus(ownStatus, activity, basic);
    CKivString doc = "<?xml version='1.0' encoding='UTF-8'?><presence xmlns='urn:ietf:params:xml:ns:pidf' "
                     "xmlns:dm='urn:ietf:params:xml:ns:pidf:data-model' "
                     "xmlns:rpid='urn:ietf:params:xml:ns:pidf:rpid' "
                     "xmlns:c='urn:ietf:params:xml:ns:pidf:cipid' entity='";
    doc += EscapeXml(entity);
    doc += "'><tuple id='";
    doc += EscapeXml(tupleId);
    doc += "'><status><basic>";
    doc += basic;
    doc += "</basic></status></tuple><dm:person id='";
    doc += EscapeXml(personId);
    doc += "'><rpid:activities><rpid:";
    doc += activity;
    doc += "/></rpid:activities></dm:person></presence>";
    return doc;
}

} // namespace KivPhoneSDK
