#include "sip/chat/IsComposingBody.h"

namespace KivPhoneSDK {

CKivString CIsComposingBody::WriteActive() {
    return "<?xml version='1.0' encoding='UTF-8'?>\n"
           "<isComposing xmlns='urn:ietf:params:xml:ns:im-iscomposing'\n"
           "  xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\n"
           "    <state>active</state>\n"
           "    <contenttype>text/html</contenttype>\n"
           "    <refresh>10</refresh>\n"
           "\r</isComposing>";
}

int CIsComposingBody::Read(const CKivString& body) {
    if (body.Find("<state>active</state>") >= 0) return kActive;
    if (body.Find("<state>idle</state>") >= 0) return kIdle;
    return kNone;
}

} // namespace KivPhoneSDK
