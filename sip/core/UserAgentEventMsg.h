// The record of one queued user-agent event: copies of the event's
// arguments, so that the event can be delivered after the code that noticed
// it has returned. One record type serves every queued event that has
// arguments; each event uses only its own fields.
#pragma once

#include <cstdint>

#include "syslib/KivRunnableUI.h"
#include "syslib/KivString.h"
#include "syslib/KivStringList.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;
using KivSystemLib::CKivStringList;

class CKivUserAgentEventUIMsg : public KivSystemLib::CKivRunnableNodeUI {
public:
    int line = 0;
    CKivString callId;
    // Caller display name, caller user name, dialled number (dial started);
    // display name, user name, number (call history).
    CKivString text1, text2, text3;
    int statusCode = 0;
    CKivString reason;
    CKivString redirectContact;
    CKivString digit;
    // Voice mail.
    bool messagesWaiting = false;
    int voiceCounts[4] = {0, 0, 0, 0};
    CKivString messageAccount;
    // Chat and busy lamp.
    CKivString contact;
    int contactStatus = 0;
    CKivString chatMessage;
    int chatNumber = 0;
    bool chatFlag = false;
    // Call history.
    bool outgoing = false;
    uint64_t startTime = 0, endTime = 0, duration = 0;
    int historyStatus = 0;
    // Error.
    CKivString funcName, errorMsg;
    int errorCode = 0;
    // SIP trace.
    bool traceSend = false;
    CKivString traceText;
    // Trace peer, or the remote media address and audio port of a connected call.
    CKivString address;
    int port = 0;
    // Connected call.
    bool dialledHere = false;
    CKivString audioDirection, videoDirection;
    CKivStringList audioPayloads, audioRtpMaps, videoPayloads, videoRtpMaps;
};

} // namespace KivPhoneSDK
