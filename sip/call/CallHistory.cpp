#include "sip/call/CallHistory.h"

#include <ctime>

namespace KivPhoneSDK {

uint64_t CCallHistory::Now() const {
    const time_t now = std::time(nullptr);
    return now > 0 ? static_cast<uint64_t>(now) : 0;
}

void CCallHistory::Start(const char* text1, const char* text2, const char* text3, bool outgoing) {
    text1_ = text1;
    text2_ = text2;
    text3_ = text3;
    outgoing_ = outgoing;
    connected_ = false;
    start_ = end_ = Now();
    duration_ = 0;
    status_ = outgoing ? kOutgoing : kIncomingMissed;
    reportPending_ = true;
}

void CCallHistory::Connected() {
    connected_ = true;
    start_ = end_ = Now();
    if (!outgoing_) status_ = kIncomingAnswered;
}

void CCallHistory::End() {
    if (connected_) {
        end_ = Now();
        // A clock set back during the call gives 0, never a wrapped value.
        duration_ = end_ >= start_ ? end_ - start_ : 0;
    } else {
        duration_ = 0;
    }
    Report();
}

void CCallHistory::Rejected() {
    duration_ = 0;
    status_ = kIncomingRejected;
    Report();
}

void CCallHistory::Report() {
    if (!reportPending_) return;
    reportPending_ = false;
    OnReport(outgoing_, text1_.GetText(), text2_.GetText(), text3_.GetText(), start_, end_, duration_, status_);
}

} // namespace KivPhoneSDK
