// One extension watched by the busy lamp: its dialog-event subscription and
// the retransmission rows of its SUBSCRIBE and of the removal delay.
#pragma once
#include "sip/blf/DialogInfoBody.h"
#include "sip/chat/ChatContact.h"
#include "sip/chat/ServiceRequest.h"
#include "sip/digest/DigestAuth.h"

namespace KivPhoneSDK {

class CBusyLampContact {
public:
    enum Row { kRowSubscribe = 0, kRowUnused = 1, kRowRemoval = 2 };
    // Sent at once and again 1, 3, 5 and 9 ticks later; times out at tick 10.
    static constexpr int kSchedule[] = {0, 2, 4, 8, -1};

    CBusyLampContact(const CKivString& name, const CKivString& domain);
    CBusyLampContact(const CBusyLampContact&) = delete;
    CBusyLampContact& operator=(const CBusyLampContact&) = delete;

    CKivString name;
    CKivString key;
    CKivString toText;
    CKivString requestUri;
    bool subscribed = false;
    bool removing = false;
    bool done = false;
    int status = kLampUnknown;
    int refresh = -1; // ticks to the next refresh; -1 when none is due
    int cseq = 1;
    int lastSubscribeCSeq = 0;
    int lastExpires = 3600;
    bool challenged = false;
    bool confirmedByNotify = false; // a NOTIFY overtook the 2xx of the SUBSCRIBE
    SSubscriptionRecord sub;
    CDigestAuth digest;
    int error = 0;
    SRetransRow rows[3];
};

} // namespace KivPhoneSDK
