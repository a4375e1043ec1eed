/*
 * Builds a watched contact from its name: a lower-case key for lookups, a quoted To text and the
 * plain request URI.
 */
#include "sip/blf/BusyLampContact.h"

#include "sip/message/SipAddress.h"

namespace KivPhoneSDK {

CBusyLampContact::CBusyLampContact(const CKivString& contactName, const CKivString& domain)
    : name(contactName), key(contactName) {
    key.MakeLower();
    toText = CSipAddress::BuildSipAddress(domain, 0, contactName, "\"" + contactName + "\"");
    requestUri = CSipAddress::ToPlainSipUri(toText);
}

} // namespace KivPhoneSDK
