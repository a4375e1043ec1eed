/*
 * Copies the account into the struct both managers take and forwards calls to them. A failed
 * status query leaves its code in lastError_, the same field the inline wrappers of the class
 * write.
 */
#include "sip/facade/UserAgentServiceBinding.h"

namespace KivPhoneSDK {

bool CUserAgentServiceBinding::Setup(const Account& account) {
    SSipServiceAccount a;
    a.localIP = account.localIP;
    a.localPort = account.localPort;
    a.login = account.login;
    a.password = account.password;
    a.server = account.server;
    a.ownAddress = account.ownAddress;
    a.domain = account.domain;
    // Both setups run before the results are combined, so a failed chat setup does not keep the
    // busy-lamp manager from receiving the account.
    const bool chat = chat_.Setup(a);
    const bool busyLamp = busyLamp_.Setup(a);
    return chat && busyLamp;
}

void CUserAgentServiceBinding::UnsubscribeAll() {
    chat_.UnsubscribeAll();
    busyLamp_.UnsubscribeAll();
}

int CUserAgentServiceBinding::BusyLampGetContactStatus(const CKivString& contact) {
    const int status = busyLamp_.BusyLampGetContactStatus(contact);
    if (status == -1) lastError_ = busyLamp_.GetErrorCode();
    return status;
}

} // namespace KivPhoneSDK
