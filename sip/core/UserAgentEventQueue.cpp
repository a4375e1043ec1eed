/*
 * Turns each user-agent event into a numbered post and later turns that post back into one or two
 * calls on the event sink. The Post operations pack their arguments either into the post's 64-bit
 * value (a line or an on/off flag) or, when there is more to carry, into a heap record. Once the
 * attached thread runs the post, OnRunnable hands it to Dispatch, which picks the sink call by the
 * event code. The Raise operations skip the queue and call the sink directly with the caller's own
 * arguments. Posting needs a successful AttachQueue first, whereas raising needs only a sink.
 */
#include "sip/core/UserAgentEventQueue.h"

#include "syslib/KivThreadUI.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivRunnableNodeUI;

namespace {

// Turns a start time in seconds into a whole day number for the call history event. For example,
// 1700000000 / 86400 gives day 19675, the remaining 80000 seconds being dropped.
constexpr uint64_t kSecondsPerDay = 86400;

// Starts a record for an event that names a line. The line is not checked here: callers test it
// with IsEventLine first, so that a refused line never allocates. The caller owns the record until
// it passes it to PostRecord.
CKivUserAgentEventUIMsg* NewLineMsg(int line) {
    auto* msg = new CKivUserAgentEventUIMsg;
    msg->line = line;
    return msg;
}

// Starts a record for the chat and busy-lamp events, which are keyed by contact instead of by
// line. The line field keeps its default 0 and is not read for these events. The caller owns the
// record until PostRecord takes it.
CKivUserAgentEventUIMsg* NewContactMsg(const char* contact) {
    auto* msg = new CKivUserAgentEventUIMsg;
    msg->contact = contact;
    return msg;
}

} // namespace

// Identifies the calling thread by the body pointer in its thread-local data and compares it with
// the one remembered from the last successful attach. DetachQueue leaves attachedBody_ as it was,
// so the pointer alone does not prove a binding; that is why IsAttached is tested along with it.
bool CKivUserAgentEventUI::AttachQueue() {
    KivSystemLib::CSysThreadTls* tls = KivSystemLib::GetThreadTls();
    // Tested before the current binding is touched, so a call from a thread without a body leaves
    // an existing attachment as it is.
    if (!tls || !tls->body) return false;
    // Re-attaching would drop what is queued: keep the binding when it is
    // already this thread's.
    if (IsAttached() && attachedBody_ == tls->body) return true;
    if (!AttachToThread()) return false;
    // Recorded only after the attach succeeded, since a later call trusts this pointer to decide
    // that it has nothing to do.
    attachedBody_ = tls->body;
    return true;
}

// Posts an event that needs no record; value is 0, or 1 for the "started" half of a tone event.
// With no payload there is nothing to free when the post fails.
bool CKivUserAgentEventUI::PostPlain(int code, uint64_t value) { return PostRunnable(code, value, 0, nullptr); }

// Posts an event whose only argument is its line, carried in the post's value so that no record is
// allocated. The range test comes before the cast because a negative line would turn into a huge
// unsigned value: -1 would become 2^64 - 1.
bool CKivUserAgentEventUI::PostLine(int code, int line) {
    if (!IsEventLine(line)) return false;
    return PostRunnable(code, static_cast<uint64_t>(line), 0, nullptr);
}

// Takes ownership of msg in both outcomes: the queue has it after a successful post, and it is
// deleted here after a failed one. Callers must therefore not touch the record after this call,
// whatever it returns.
bool CKivUserAgentEventUI::PostRecord(int code, CKivUserAgentEventUIMsg* msg) {
    if (PostRunnable(code, 0, 0, msg)) return true;
    delete msg;
    return false;
}

// The status code and reason are put into a record because they must outlast the caller's stack
// frame; the plain registration events have no arguments and go through PostPlain.
bool CKivUserAgentEventUI::PostFailToRegister(int statusCode, const char* reason) {
    auto* msg = new CKivUserAgentEventUIMsg;
    msg->statusCode = statusCode;
    msg->reason = reason;
    return PostRecord(kEvtFailToRegister, msg);
}

bool CKivUserAgentEventUI::PostFailToReRegister(int statusCode, const char* reason) {
    auto* msg = new CKivUserAgentEventUIMsg;
    msg->statusCode = statusCode;
    msg->reason = reason;
    return PostRecord(kEvtFailToReRegister, msg);
}

// The three general text fields are filled in the order display name, user name, dialled number.
// Dispatch reads them back by position, so both places must change together.
bool CKivUserAgentEventUI::PostDialCallStarted(int line, const char* callerDisplayName, const char* callerUserName,
                                               const char* dialledNumber) {
    // Refused before the record exists, so this early return has nothing to free. The other
    // line-bearing posts that use a record follow the same order.
    if (!IsEventLine(line)) return false;
    auto* msg = NewLineMsg(line);
    msg->text1 = callerDisplayName;
    msg->text2 = callerUserName;
    msg->text3 = dialledNumber;
    return PostRecord(kEvtDialCallStarted, msg);
}

bool CKivUserAgentEventUI::PostDialingCall(int line, int statusCode, const char* reason) {
    if (!IsEventLine(line)) return false;
    auto* msg = NewLineMsg(line);
    msg->statusCode = statusCode;
    msg->reason = reason;
    return PostRecord(kEvtDialingCall, msg);
}

// Shares its sink event with PostDialCallTimedOut, which needs no record because its status,
// reason and empty contact are fixed at delivery.
bool CKivUserAgentEventUI::PostDialCallFailed(int line, int statusCode, const char* reason,
                                              const char* redirectContact) {
    if (!IsEventLine(line)) return false;
    auto* msg = NewLineMsg(line);
    msg->statusCode = statusCode;
    msg->reason = reason;
    msg->redirectContact = redirectContact;
    return PostRecord(kEvtDialCallFailed, msg);
}

// One event code serves both directions of a call; dialledHere travels in the record and the sink
// method is chosen only at delivery. The four payload and rtp-map lists are assigned into the
// record, and the remote media address and port use the same two fields as the SIP trace peer.
bool CKivUserAgentEventUI::PostCallConnected(int line, bool dialledHere, const char* audioDirection,
                                             const char* videoDirection, const CKivStringList& audioPayloads,
                                             const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                                             const CKivStringList& videoRtpMaps, const char* remoteMediaAddress,
                                             int remoteAudioPort) {
    if (!IsEventLine(line)) return false;
    auto* msg = NewLineMsg(line);
    msg->dialledHere = dialledHere;
    msg->audioDirection = audioDirection;
    msg->videoDirection = videoDirection;
    msg->audioPayloads = audioPayloads;
    msg->audioRtpMaps = audioRtpMaps;
    msg->videoPayloads = videoPayloads;
    msg->videoRtpMaps = videoRtpMaps;
    msg->address = remoteMediaAddress;
    msg->port = remoteAudioPort;
    return PostRecord(kEvtCallConnected, msg);
}

// Identified by call id, not by line, so there is no line test and the post fails only when the
// queue refuses it.
bool CKivUserAgentEventUI::PostIncomingCallEnded(const char* callId) {
    auto* msg = new CKivUserAgentEventUIMsg;
    msg->callId = callId;
    return PostRecord(kEvtIncomingCallEnded, msg);
}

bool CKivUserAgentEventUI::PostTransferCallFailed(int line, int statusCode, const char* reason) {
    if (!IsEventLine(line)) return false;
    auto* msg = NewLineMsg(line);
    msg->statusCode = statusCode;
    msg->reason = reason;
    return PostRecord(kEvtTransferCallFailed, msg);
}

bool CKivUserAgentEventUI::PostDigitDTMF(int line, const char* digit) {
    if (!IsEventLine(line)) return false;
    auto* msg = NewLineMsg(line);
    msg->digit = digit;
    return PostRecord(kEvtDigitDTMF, msg);
}

// The counts are stored by index: 0 new, 1 old, 2 new urgent, 3 old urgent. Dispatch passes them
// on in that same order, so swapping two indexes here would silently swap the numbers the sink
// sees.
bool CKivUserAgentEventUI::PostVoiceMailMsg(bool messagesWaiting, int newCount, int oldCount, int newUrgentCount,
                                            int oldUrgentCount, const char* messageAccount) {
    auto* msg = new CKivUserAgentEventUIMsg;
    msg->messagesWaiting = messagesWaiting;
    msg->voiceCounts[0] = newCount;
    msg->voiceCounts[1] = oldCount;
    msg->voiceCounts[2] = newUrgentCount;
    msg->voiceCounts[3] = oldUrgentCount;
    msg->messageAccount = messageAccount;
    return PostRecord(kEvtVoiceMailMsg, msg);
}

// Uses the same contactStatus field as PostBusyLampContactStatus; only the event code tells the
// two apart at delivery.
bool CKivUserAgentEventUI::PostChatContactStatus(const char* contact, int status) {
    auto* msg = NewContactMsg(contact);
    msg->contactStatus = status;
    return PostRecord(kEvtChatContactStatus, msg);
}

bool CKivUserAgentEventUI::PostChatSendMsgTextSuccess(const char* contact, const char* message, int chatNumber) {
    auto* msg = NewContactMsg(contact);
    msg->chatMessage = message;
    msg->chatNumber = chatNumber;
    return PostRecord(kEvtChatSendMsgTextSuccess, msg);
}

// Carries the message text and chat number back along with the failure, so the sink can tell which
// message was not sent without keeping its own list.
bool CKivUserAgentEventUI::PostChatSendMsgTextFail(const char* contact, int statusCode, const char* reason,
                                                   const char* message, int chatNumber) {
    auto* msg = NewContactMsg(contact);
    msg->statusCode = statusCode;
    msg->reason = reason;
    msg->chatMessage = message;
    msg->chatNumber = chatNumber;
    return PostRecord(kEvtChatSendMsgTextFail, msg);
}

bool CKivUserAgentEventUI::PostChatSendMsgTypingSuccess(const char* contact, int chatNumber) {
    auto* msg = NewContactMsg(contact);
    msg->chatNumber = chatNumber;
    return PostRecord(kEvtChatSendMsgTypingSuccess, msg);
}

bool CKivUserAgentEventUI::PostChatSendMsgTypingFail(const char* contact, int statusCode, const char* reason,
                                                     int chatNumber) {
    auto* msg = NewContactMsg(contact);
    msg->statusCode = statusCode;
    msg->reason = reason;
    msg->chatNumber = chatNumber;
    return PostRecord(kEvtChatSendMsgTypingFail, msg);
}

bool CKivUserAgentEventUI::PostChatRecvMsgText(const char* contact, const char* message, bool flag) {
    auto* msg = NewContactMsg(contact);
    msg->chatMessage = message;
    msg->chatFlag = flag;
    return PostRecord(kEvtChatRecvMsgText, msg);
}

// The contact is the only argument, so the fresh record is posted directly and PostRecord frees it
// if the post fails.
bool CKivUserAgentEventUI::PostChatRecvMsgTypingStart(const char* contact) {
    return PostRecord(kEvtChatRecvMsgTypingStart, NewContactMsg(contact));
}

bool CKivUserAgentEventUI::PostChatRecvMsgTypingStop(const char* contact) {
    return PostRecord(kEvtChatRecvMsgTypingStop, NewContactMsg(contact));
}

// Reuses text1 to text3 for display name, user name and number. The start day is not stored:
// Dispatch derives it from startTime. The duration is passed on as given and is not computed from
// the two times.
bool CKivUserAgentEventUI::PostAddCallHistory(bool outgoing, const char* displayName, const char* userName,
                                              const char* number, uint64_t startTime, uint64_t endTime,
                                              uint64_t duration, int status) {
    auto* msg = new CKivUserAgentEventUIMsg;
    msg->outgoing = outgoing;
    msg->text1 = displayName;
    msg->text2 = userName;
    msg->text3 = number;
    msg->startTime = startTime;
    msg->endTime = endTime;
    msg->duration = duration;
    msg->historyStatus = status;
    return PostRecord(kEvtAddCallHistory, msg);
}

bool CKivUserAgentEventUI::PostBusyLampSubscribeSuccess(const char* contact) {
    return PostRecord(kEvtBusyLampSubscribeSuccess, NewContactMsg(contact));
}

bool CKivUserAgentEventUI::PostBusyLampSubscribeFailed(const char* contact, int statusCode, const char* reason) {
    auto* msg = NewContactMsg(contact);
    msg->statusCode = statusCode;
    msg->reason = reason;
    return PostRecord(kEvtBusyLampSubscribeFailed, msg);
}

bool CKivUserAgentEventUI::PostBusyLampContactStatus(const char* contact, int status) {
    auto* msg = NewContactMsg(contact);
    msg->contactStatus = status;
    return PostRecord(kEvtBusyLampContactStatus, msg);
}

bool CKivUserAgentEventUI::PostKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) {
    auto* msg = new CKivUserAgentEventUIMsg;
    msg->funcName = funcName;
    msg->errorMsg = errorMsg;
    msg->errorCode = errorCode;
    return PostRecord(kEvtKivErrorMsg, msg);
}

// Sent and received messages share one event code, which keeps the two kinds in a single posting
// order; the flag in the record selects the sink method later.
bool CKivUserAgentEventUI::PostTraceSIP(bool sent, const char* message, const char* address, int port) {
    auto* msg = new CKivUserAgentEventUIMsg;
    msg->traceSend = sent;
    msg->traceText = message;
    msg->address = address;
    msg->port = port;
    return PostRecord(kEvtTraceSIP, msg);
}

// Calls the sink before returning and works whether or not the queue is attached. Being outside
// the queue, it can overtake events that were posted earlier but are still waiting.
void CKivUserAgentEventUI::RaiseInitialized() {
    if (sink_) sink_->OnInitialized();
}

void CKivUserAgentEventUI::RaiseUnInitialized() {
    if (sink_) sink_->OnUnInitialized();
}

void CKivUserAgentEventUI::RaiseIncomingCallStarted(
    const char* callId, const char* callerUserName, const char* calleeUserName, const char* audioDirection,
    const char* videoDirection, const char* callerDisplayName, const CKivStringList& audioPayloads,
    const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
    const char* callerAddress, const char* calleeAddress) {
    if (!sink_) return;
    // Texts go out never null; the caller's names without their quotes.
    const CKivString id(callId);
    // Works on local copies, so the caller's texts stay unchanged: a display name of "Bob" in
    // double quotes reaches the sink as plain Bob.
    CKivString callerUser(callerUserName), callerDisplay(callerDisplayName);
    callerUser.Remove('"');
    callerDisplay.Remove('"');
    // The unnamed strings live until the end of this call, so the text pointers are valid only
    // while the sink's method runs. A sink that needs them later must copy them.
    sink_->OnIncomingCallStarted(id.GetText(), callerUser.GetText(), CKivString(calleeUserName).GetText(),
                                 CKivString(audioDirection).GetText(), CKivString(videoDirection).GetText(),
                                 callerDisplay.GetText(),
                                 audioPayloads, audioRtpMaps, videoPayloads, videoRtpMaps,
                                 CKivString(callerAddress).GetText(), CKivString(calleeAddress).GetText());
    // Raised second, so the sink already knows the call by its id when the ring tone starts. The
    // id is a named local because both events use it.
    sink_->OnIncomingCallRingToneStarted(id.GetText());
}

void CKivUserAgentEventUI::RaiseIncomingRefreshCallStarted(int line, const char* audioDirection,
                                                           const char* videoDirection,
                                                           const CKivStringList& audioPayloads,
                                                           const CKivStringList& audioRtpMaps,
                                                           const CKivStringList& videoPayloads,
                                                           const CKivStringList& videoRtpMaps) {
    if (!sink_ || !IsEventLine(line)) return;
    sink_->OnIncomingRefreshCallStarted(line, CKivString(audioDirection).GetText(),
                                        CKivString(videoDirection).GetText(), audioPayloads, audioRtpMaps,
                                        videoPayloads, videoRtpMaps);
}

// Hands the packet pointer straight through without copying it, so the sink may read the bytes
// only during the call. The two video variants below work the same way.
void CKivUserAgentEventUI::RaiseAudioDataRTP(int line, const uint8_t* packet, int length) {
    if (sink_ && IsEventLine(line) && packet && length > 0) sink_->OnAudioDataRTP(line, packet, length);
}

void CKivUserAgentEventUI::RaiseVideoDataRTP(int line, const uint8_t* packet, int length) {
    if (sink_ && IsEventLine(line) && packet && length > 0) sink_->OnVideoDataRTP(line, packet, length);
}

void CKivUserAgentEventUI::RaiseVideoDataRTCP(int line, const uint8_t* packet, int length) {
    if (sink_ && IsEventLine(line) && packet && length > 0) sink_->OnVideoDataRTCP(line, packet, length);
}

// The cast yields null both for a post without a payload and for a payload of another type.
// Dispatch still delivers the codes that need no record and drops the others.
void CKivUserAgentEventUI::OnRunnable(int id, uint64_t value, uint64_t data, CKivRunnableNodeUI* payload) {
    (void)data;
    // The payload is freed by the runnable machinery after this returns.
    Dispatch(id, value, dynamic_cast<const CKivUserAgentEventUIMsg*>(payload));
}

// Sorts the event through four switches: codes without arguments or with a flag, codes whose line
// is in value, codes that need a record, and finally codes whose record names a line. A code that
// one switch does not know falls through its default to the next, so a new event must go into the
// group that matches how it was posted.
void CKivUserAgentEventUI::Dispatch(int id, uint64_t value, const CKivUserAgentEventUIMsg* msg) {
    // The sink is read once per event, so a SetEventSink made inside a callback takes effect from
    // the next event. The sink being called must therefore stay alive until its event has been
    // delivered.
    CKivUserAgentEvents* s = sink_;
    if (!s) return;
    // Lines carried in the post's value.
    const int valueLine = value <= static_cast<uint64_t>(kMaxEventLine) ? static_cast<int>(value) : -1;
    // Read only by the two tone events; for the line events the same value is a line number, where
    // 0 is a valid line and not "off".
    const bool flag = value != 0;

    switch (id) {
    case kEvtConnectingToRegister: s->OnConnectingToRegister(); return;
    case kEvtTryingToRegister: s->OnTryingToRegister(); return;
    case kEvtSuccessToRegister: s->OnSuccessToRegister(); return;
    case kEvtConnectingToReRegister: s->OnConnectingToReRegister(); return;
    case kEvtTryingToReRegister: s->OnTryingToReRegister(); return;
    case kEvtSuccessToReRegister: s->OnSuccessToReRegister(); return;
    case kEvtTryingToUnRegister: s->OnTryingToUnRegister(); return;
    case kEvtFailToUnRegister:
        // The hook runs before the sink is told, and a false answer drops the event for good; it
        // is not queued again.
        if (OnUnRegisterOutcome()) s->OnFailToUnRegister();
        return;
    case kEvtSuccessToUnRegister:
        if (OnUnRegisterOutcome()) s->OnSuccessToUnRegister();
        return;
    case kEvtDialCallRingTone:
        if (flag)
            s->OnDialCallRingToneStarted();
        else
            s->OnDialCallRingToneEnded();
        return;
    case kEvtDialCallBusyTone:
        if (flag)
            s->OnDialCallBusyToneStarted();
        else
            s->OnDialCallBusyToneEnded();
        return;
    default: break;
    }

    switch (id) {
    case kEvtDialCallTimedOut:
        // Raised as an ordinary dial failure, so a sink handles a timeout and a refused call in
        // one method. 408 is SIP's Request Timeout status, and the contact is empty because there
        // is no redirect.
        if (valueLine >= 0) s->OnDialCallFailed(valueLine, 408, "Request Timeout", "");
        return;
    case kEvtHungupCall:
        if (valueLine >= 0) s->OnHungupCall(valueLine);
        return;
    case kEvtTransferCallAccepted:
        if (valueLine >= 0) s->OnTransferCallAccepted(valueLine);
        return;
    case kEvtAudioSessionLost:
        if (valueLine >= 0) s->OnAudioSessionLost(valueLine);
        return;
    case kEvtSuccessToHold:
        if (valueLine >= 0) s->OnSuccessToHold(valueLine);
        return;
    case kEvtTryingToHold:
        if (valueLine >= 0) s->OnTryingToHold(valueLine);
        return;
    case kEvtFailToHold:
        if (valueLine >= 0) s->OnFailToHold(valueLine);
        return;
    case kEvtSuccessToUnHold:
        if (valueLine >= 0) s->OnSuccessToUnHold(valueLine);
        return;
    case kEvtTryingToUnHold:
        if (valueLine >= 0) s->OnTryingToUnHold(valueLine);
        return;
    case kEvtFailToUnHold:
        if (valueLine >= 0) s->OnFailToUnHold(valueLine);
        return;
    case kEvtHoldCall:
        if (valueLine >= 0) s->OnHoldCall(valueLine);
        return;
    case kEvtUnHoldCall:
        if (valueLine >= 0) s->OnUnHoldCall(valueLine);
        return;
    default: break;
    }

    // The rest carry a record.
    if (!msg) return;
    // The texts passed from here on point into the record, which is freed after delivery, so the
    // sink must copy whatever it wants to keep.
    const CKivUserAgentEventUIMsg& m = *msg;
    switch (id) {
    case kEvtFailToRegister: s->OnFailToRegister(m.statusCode, m.reason.GetText()); return;
    case kEvtFailToReRegister: s->OnFailToReRegister(m.statusCode, m.reason.GetText()); return;
    case kEvtIncomingCallEnded:
        // The call's end goes out before the end of its ring tone, and both calls read the id from
        // the same record.
        s->OnIncomingCallEnded(m.callId.GetText());
        s->OnIncomingCallRingToneEnded(m.callId.GetText());
        return;
    case kEvtVoiceMailMsg:
        s->OnVoiceMailMsg(m.messagesWaiting, m.voiceCounts[0], m.voiceCounts[1], m.voiceCounts[2], m.voiceCounts[3],
                          m.messageAccount.GetText());
        return;
    case kEvtChatContactStatus: s->OnChatContactStatus(m.contact.GetText(), m.contactStatus); return;
    case kEvtChatSendMsgTextSuccess:
        s->OnChatSendMsgTextSuccess(m.contact.GetText(), m.chatMessage.GetText(), m.chatNumber);
        return;
    case kEvtChatSendMsgTextFail:
        s->OnChatSendMsgTextFail(m.contact.GetText(), m.statusCode, m.reason.GetText(), m.chatMessage.GetText(),
                                 m.chatNumber);
        return;
    case kEvtChatSendMsgTypingSuccess: s->OnChatSendMsgTypingSuccess(m.contact.GetText(), m.chatNumber); return;
    case kEvtChatSendMsgTypingFail:
        s->OnChatSendMsgTypingFail(m.contact.GetText(), m.statusCode, m.reason.GetText(), m.chatNumber);
        return;
    case kEvtChatRecvMsgText: s->OnChatRecvMsgText(m.contact.GetText(), m.chatMessage.GetText(), m.chatFlag); return;
    case kEvtChatRecvMsgTypingStart: s->OnChatRecvMsgTypingStart(m.contact.GetText()); return;
    case kEvtChatRecvMsgTypingStop: s->OnChatRecvMsgTypingStop(m.contact.GetText()); return;
    case kEvtAddCallHistory:
        // The day number is a whole-number division of the start time, so a call that runs past
        // midnight UTC is filed under the day it began.
        s->OnAddCallHistory(m.outgoing, m.text1.GetText(), m.text2.GetText(), m.text3.GetText(), m.startTime,
                            m.endTime, m.duration, m.startTime / kSecondsPerDay, m.historyStatus);
        return;
    case kEvtBusyLampSubscribeSuccess: s->OnBusyLampSubscribeSuccess(m.contact.GetText()); return;
    case kEvtBusyLampSubscribeFailed:
        s->OnBusyLampSubscribeFailed(m.contact.GetText(), m.statusCode, m.reason.GetText());
        return;
    case kEvtBusyLampContactStatus: s->OnBusyLampContactStatus(m.contact.GetText(), m.contactStatus); return;
    case kEvtKivErrorMsg: s->OnKivErrorMsg(m.funcName.GetText(), m.errorMsg.GetText(), m.errorCode); return;
    case kEvtTraceSIP:
        if (m.traceSend)
            s->OnTraceSendSIP(m.traceText.GetText(), m.address.GetText(), m.port);
        else
            s->OnTraceRecvSIP(m.traceText.GetText(), m.address.GetText(), m.port);
        return;
    default: break;
    }

    // Events that name their line in the record.
    if (!IsEventLine(m.line)) return;
    // Reached only with a record whose line is in range. The check repeats the one made when
    // posting, because OnRunnable is public and may be handed a record that did not come through
    // the Post operations.
    switch (id) {
    case kEvtDialCallStarted:
        s->OnDialCallStarted(m.line, m.text1.GetText(), m.text2.GetText(), m.text3.GetText());
        return;
    case kEvtDialingCall: s->OnDialingCall(m.line, m.statusCode, m.reason.GetText()); return;
    case kEvtDialCallFailed:
        s->OnDialCallFailed(m.line, m.statusCode, m.reason.GetText(), m.redirectContact.GetText());
        return;
    case kEvtCallConnected:
        // Both branches pass the same arguments; only the sink method differs, so a change to the
        // argument list has to be made in both.
        if (m.dialledHere)
            s->OnDialCallConnected(m.line, m.audioDirection.GetText(), m.videoDirection.GetText(), m.audioPayloads,
                                   m.audioRtpMaps, m.videoPayloads, m.videoRtpMaps, m.address.GetText(), m.port);
        else
            s->OnAcceptCallConnected(m.line, m.audioDirection.GetText(), m.videoDirection.GetText(), m.audioPayloads,
                                     m.audioRtpMaps, m.videoPayloads, m.videoRtpMaps, m.address.GetText(), m.port);
        return;
    case kEvtTransferCallFailed: s->OnTransferCallFailed(m.line, m.statusCode, m.reason.GetText()); return;
    case kEvtDigitDTMF: s->OnDigitDTMF(m.line, m.digit.GetText()); return;
    default: return;  // 122, 124 and unknown codes
    }
}

} // namespace KivPhoneSDK
