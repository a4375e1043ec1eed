// Reading message-summary bodies (message-waiting notices). Each reader works
// on the whole message text, lower-cased and with every blank removed.
#pragma once

#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

struct SVoiceMessageCounts {
    int newMessages = 0;
    int oldMessages = 0;
    int urgentNew = 0;
    int urgentOld = 0;
};

class CMessageSummary {
public:
    // The text after "message-account:" up to the next CR LF; empty when the
    // marker or the CR LF after it is missing.
    static CKivString GetMessageAccount(const CKivString& messageText);
    // The text after "messages-waiting:" up to the next CR LF (as above).
    static CKivString GetMessagesWaiting(const CKivString& messageText);
    // The counts of "voice-message: new/old (urgentNew/urgentOld)"; a count
    // whose separator is missing is read up to the line end, or is 0 when
    // there is nothing left. Counts are clamped to 0..2147483647. False when
    // the marker or the CR LF after it is missing.
    static bool GetVoiceMessage(const CKivString& messageText, SVoiceMessageCounts& counts);
};

} // namespace KivPhoneSDK
