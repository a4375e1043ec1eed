#include "sip/chat/ChatContact.h"

#include "sip/message/SipAddress.h"

namespace KivPhoneSDK {

CChatContact::CChatContact(const CKivString& contactName, const CKivString& domain, bool watchFlag)
    : name(contactName), key(contactName), watch(watchFlag) {
    key.MakeLower();
    toText = CSipAddress::BuildSipAddress(domain, 0, contactName, "\"" + contactName + "\"");
    requestUri = CSipAddress::ToPlainSipUri(toText);
}

} // namespace KivPhoneSDK
