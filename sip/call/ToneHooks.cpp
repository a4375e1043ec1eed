#include "sip/call/ToneHooks.h"

namespace KivPhoneSDK {

void CDialRing::OnProvisional(int statusCode, const char* reason) {
    (void)reason;
    if (statusCode == 180)
        OnRingToneStarted();
    else if (statusCode == 183)
        OnRingToneEnded();
}

void CBusyRing::OnFinal(int line, int statusCode, const char* reason, const char* contact) {
    (void)line, (void)reason, (void)contact;
    if ((statusCode == 486 || statusCode == 480) && !busyOn_) {
        busyOn_ = true;
        OnBusyToneStarted();
    }
}

void CBusyRing::Stop(int line) {
    (void)line;
    if (!busyOn_) return;
    busyOn_ = false;
    OnBusyToneEnded();
}

} // namespace KivPhoneSDK
