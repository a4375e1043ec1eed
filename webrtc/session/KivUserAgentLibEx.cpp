/*
 * Relays the events of a SIP user agent to the owner set with SetOwner. Each handler tests owner_,
 * makes one call to the method of the same name on it and returns, so the owner runs on the thread
 * that raised the event and the caller waits until it is done. No handler stores, queues or
 * translates anything, and none calls another, so events reach the owner in the order they are
 * raised. With no owner an event is dropped, not kept for an owner set later.
 */
#include "webrtc/session/KivUserAgentLibEx.h"

namespace KivWebRTC {

// The call must go through owner_: without it the handler would call itself without end. The same
// holds for the handlers below.
void CKivUserAgentLibEx::OnInitialized() {
    if (owner_) owner_->OnInitialized();
}

// Leaves owner_ set, so a later OnInitialized reaches the same owner without another SetOwner.
void CKivUserAgentLibEx::OnUnInitialized() {
    if (owner_) owner_->OnUnInitialized();
}

// The Register and ReRegister events keep separate handlers with the same four steps: connecting,
// trying, fail and success. An owner that wants to treat both alike has to join them itself.
void CKivUserAgentLibEx::OnConnectingToRegister() {
    if (owner_) owner_->OnConnectingToRegister();
}

void CKivUserAgentLibEx::OnTryingToRegister() {
    if (owner_) owner_->OnTryingToRegister();
}

// The reason is neither read nor tested for null here; the owner gets the pointer as the user
// agent gave it.
void CKivUserAgentLibEx::OnFailToRegister(int statusCode, const char* reason) {
    if (owner_) owner_->OnFailToRegister(statusCode, reason);
}

void CKivUserAgentLibEx::OnSuccessToRegister() {
    if (owner_) owner_->OnSuccessToRegister();
}

void CKivUserAgentLibEx::OnConnectingToReRegister() {
    if (owner_) owner_->OnConnectingToReRegister();
}

void CKivUserAgentLibEx::OnTryingToReRegister() {
    if (owner_) owner_->OnTryingToReRegister();
}

// Has the same parameters as OnFailToRegister, so the compiler would not notice if the two
// forwarded to each other's method.
void CKivUserAgentLibEx::OnFailToReRegister(int statusCode, const char* reason) {
    if (owner_) owner_->OnFailToReRegister(statusCode, reason);
}

void CKivUserAgentLibEx::OnSuccessToReRegister() {
    if (owner_) owner_->OnSuccessToReRegister();
}

void CKivUserAgentLibEx::OnTryingToUnRegister() {
    if (owner_) owner_->OnTryingToUnRegister();
}

// Carries no status code or reason, unlike the two registration failures above, so the owner
// learns from it just that the step failed.
void CKivUserAgentLibEx::OnFailToUnRegister() {
    if (owner_) owner_->OnFailToUnRegister();
}

void CKivUserAgentLibEx::OnSuccessToUnRegister() {
    if (owner_) owner_->OnSuccessToUnRegister();
}

// Three strings stand side by side: display name, user name, dialled number. Swapping two of them
// would still compile, so keep this order when editing.
void CKivUserAgentLibEx::OnDialCallStarted(int line, const char* callerDisplayName, const char* callerUserName,
                                           const char* dialledNumber) {
    if (owner_) owner_->OnDialCallStarted(line, callerDisplayName, callerUserName, dialledNumber);
}

void CKivUserAgentLibEx::OnDialingCall(int line, int statusCode, const char* reason) {
    if (owner_) owner_->OnDialingCall(line, statusCode, reason);
}

// The redirectContact goes along with any failure, and nothing here checks whether it is null or
// empty.
void CKivUserAgentLibEx::OnDialCallFailed(int line, int statusCode, const char* reason, const char* redirectContact) {
    if (owner_) owner_->OnDialCallFailed(line, statusCode, reason, redirectContact);
}

// This and the next three tone events carry no line, so the owner can't tell from the event alone
// which call it belongs to. Starts and ends are not paired or counted here: two starts in a row
// arrive as two starts.
void CKivUserAgentLibEx::OnDialCallRingToneStarted() {
    if (owner_) owner_->OnDialCallRingToneStarted();
}

void CKivUserAgentLibEx::OnDialCallRingToneEnded() {
    if (owner_) owner_->OnDialCallRingToneEnded();
}

void CKivUserAgentLibEx::OnDialCallBusyToneStarted() {
    if (owner_) owner_->OnDialCallBusyToneStarted();
}

void CKivUserAgentLibEx::OnDialCallBusyToneEnded() {
    if (owner_) owner_->OnDialCallBusyToneEnded();
}

// The line number is what links this event to the later success or failure of the refresh; no
// state is kept here to join them.
void CKivUserAgentLibEx::OnTryingToRefreshCall(int line) {
    if (owner_) owner_->OnTryingToRefreshCall(line);
}

// The four lists have one type, so their order matters: audio payloads, audio maps, video
// payloads, video maps. Empty lists, or lists of unequal length, are passed on unchecked.
void CKivUserAgentLibEx::OnSuccessToRefreshCall(int line, const char* audioDirection, const char* videoDirection,
                                                const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                                const CKivStringList& videoPayloads,
                                                const CKivStringList& videoRtpMaps) {
    if (owner_)
        owner_->OnSuccessToRefreshCall(line, audioDirection, videoDirection, audioPayloads, audioRtpMaps, videoPayloads,
                                       videoRtpMaps);
}

void CKivUserAgentLibEx::OnFailToRefreshCall(int line, int statusCode, const char* reason) {
    if (owner_) owner_->OnFailToRefreshCall(line, statusCode, reason);
}

// Adds the remote media address and an audio port to the refresh parameters. There is no port for
// video in this event.
void CKivUserAgentLibEx::OnDialCallConnected(int line, const char* audioDirection, const char* videoDirection,
                                             const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                             const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                                             const char* remoteMediaAddress, int remoteAudioPort) {
    if (owner_)
        owner_->OnDialCallConnected(line, audioDirection, videoDirection, audioPayloads, audioRtpMaps, videoPayloads,
                                    videoRtpMaps, remoteMediaAddress, remoteAudioPort);
}

// Takes the same parameters as OnDialCallConnected but calls its own owner method, which is how
// the owner tells the two kinds of connection apart.
void CKivUserAgentLibEx::OnAcceptCallConnected(int line, const char* audioDirection, const char* videoDirection,
                                               const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                               const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                                               const char* remoteMediaAddress, int remoteAudioPort) {
    if (owner_)
        owner_->OnAcceptCallConnected(line, audioDirection, videoDirection, audioPayloads, audioRtpMaps, videoPayloads,
                                      videoRtpMaps, remoteMediaAddress, remoteAudioPort);
}

// No record of connected lines is kept here, so a hang-up is passed on even if no connected event
// came before it.
void CKivUserAgentLibEx::OnHungupCall(int line) {
    if (owner_) owner_->OnHungupCall(line);
}

// The call is named by callId here, not by a line number. The callerDisplayName comes sixth, after
// the two directions, and not beside callerUserName as in OnDialCallStarted.
void CKivUserAgentLibEx::OnIncomingCallStarted(const char* callId, const char* callerUserName,
                                               const char* calleeUserName, const char* audioDirection,
                                               const char* videoDirection, const char* callerDisplayName,
                                               const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                               const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                                               const char* callerAddress, const char* calleeAddress) {
    if (owner_)
        owner_->OnIncomingCallStarted(callId, callerUserName, calleeUserName, audioDirection, videoDirection,
                                      callerDisplayName, audioPayloads, audioRtpMaps, videoPayloads, videoRtpMaps,
                                      callerAddress, calleeAddress);
}

void CKivUserAgentLibEx::OnIncomingCallEnded(const char* callId) {
    if (owner_) owner_->OnIncomingCallEnded(callId);
}

// Unlike the dial tone events, the incoming ring tone names its call, so the owner can match start
// and end by callId when several calls come in.
void CKivUserAgentLibEx::OnIncomingCallRingToneStarted(const char* callId) {
    if (owner_) owner_->OnIncomingCallRingToneStarted(callId);
}

void CKivUserAgentLibEx::OnIncomingCallRingToneEnded(const char* callId) {
    if (owner_) owner_->OnIncomingCallRingToneEnded(callId);
}

// A failed transfer brings a status code and reason, while an accepted one brings the line alone.
void CKivUserAgentLibEx::OnTransferCallFailed(int line, int statusCode, const char* reason) {
    if (owner_) owner_->OnTransferCallFailed(line, statusCode, reason);
}

void CKivUserAgentLibEx::OnTransferCallAccepted(int line) {
    if (owner_) owner_->OnTransferCallAccepted(line);
}

// The digit is a string pointer, not a single character, and its content is not checked here.
void CKivUserAgentLibEx::OnDigitDTMF(int line, const char* digit) {
    if (owner_) owner_->OnDigitDTMF(line, digit);
}

// The four counts are all int and run new, old, new urgent, old urgent. With 3 new and 1 old
// message, swapping the first two would report 1 new and 3 old.
void CKivUserAgentLibEx::OnVoiceMailMsg(bool messagesWaiting, int newCount, int oldCount, int newUrgentCount,
                                        int oldUrgentCount, const char* messageAccount) {
    if (owner_)
        owner_->OnVoiceMailMsg(messagesWaiting, newCount, oldCount, newUrgentCount, oldUrgentCount, messageAccount);
}

void CKivUserAgentLibEx::OnAudioSessionLost(int line) {
    if (owner_) owner_->OnAudioSessionLost(line);
}

// The hold and unhold results are separate from OnHoldCall and OnUnHoldCall further down; neither
// kind sets off the other here.
void CKivUserAgentLibEx::OnSuccessToHold(int line) {
    if (owner_) owner_->OnSuccessToHold(line);
}

void CKivUserAgentLibEx::OnTryingToHold(int line) {
    if (owner_) owner_->OnTryingToHold(line);
}

void CKivUserAgentLibEx::OnFailToHold(int line) {
    if (owner_) owner_->OnFailToHold(line);
}

void CKivUserAgentLibEx::OnSuccessToUnHold(int line) {
    if (owner_) owner_->OnSuccessToUnHold(line);
}

void CKivUserAgentLibEx::OnTryingToUnHold(int line) {
    if (owner_) owner_->OnTryingToUnHold(line);
}

void CKivUserAgentLibEx::OnFailToUnHold(int line) {
    if (owner_) owner_->OnFailToUnHold(line);
}

// The status number is passed on without mapping or a range check, so its meaning must be agreed
// between user agent and owner.
void CKivUserAgentLibEx::OnChatContactStatus(const char* contact, int status) {
    if (owner_) owner_->OnChatContactStatus(contact, status);
}

// The message text and chatNumber both come back with the result, so the owner can match it to
// what was sent.
void CKivUserAgentLibEx::OnChatSendMsgTextSuccess(const char* contact, const char* message, int chatNumber) {
    if (owner_) owner_->OnChatSendMsgTextSuccess(contact, message, chatNumber);
}

// The message follows the reason here, whereas in the success event it comes right after the
// contact.
void CKivUserAgentLibEx::OnChatSendMsgTextFail(const char* contact, int statusCode, const char* reason,
                                               const char* message, int chatNumber) {
    if (owner_) owner_->OnChatSendMsgTextFail(contact, statusCode, reason, message, chatNumber);
}

void CKivUserAgentLibEx::OnChatSendMsgTypingSuccess(const char* contact, int chatNumber) {
    if (owner_) owner_->OnChatSendMsgTypingSuccess(contact, chatNumber);
}

void CKivUserAgentLibEx::OnChatSendMsgTypingFail(const char* contact, int statusCode, const char* reason,
                                                 int chatNumber) {
    if (owner_) owner_->OnChatSendMsgTypingFail(contact, statusCode, reason, chatNumber);
}

void CKivUserAgentLibEx::OnChatRecvMsgText(const char* contact, const char* message, bool flag) {
    if (owner_) owner_->OnChatRecvMsgText(contact, message, flag);
}

void CKivUserAgentLibEx::OnChatRecvMsgTypingStart(const char* contact) {
    if (owner_) owner_->OnChatRecvMsgTypingStart(contact);
}

void CKivUserAgentLibEx::OnChatRecvMsgTypingStop(const char* contact) {
    if (owner_) owner_->OnChatRecvMsgTypingStop(contact);
}

void CKivUserAgentLibEx::OnHoldCall(int line) {
    if (owner_) owner_->OnHoldCall(line);
}

void CKivUserAgentLibEx::OnUnHoldCall(int line) {
    if (owner_) owner_->OnUnHoldCall(line);
}

// Four uint64_t values stand in a row, so a swap would go unnoticed by the compiler. The duration
// is passed as given and not worked out from startTime and endTime.
void CKivUserAgentLibEx::OnAddCallHistory(bool outgoing, const char* displayName, const char* userName,
                                          const char* number, uint64_t startTime, uint64_t endTime, uint64_t duration,
                                          uint64_t startDay, int status) {
    if (owner_)
        owner_->OnAddCallHistory(outgoing, displayName, userName, number, startTime, endTime, duration, startDay,
                                 status);
}

void CKivUserAgentLibEx::OnBusyLampSubscribeSuccess(const char* contact) {
    if (owner_) owner_->OnBusyLampSubscribeSuccess(contact);
}

void CKivUserAgentLibEx::OnBusyLampSubscribeFailed(const char* contact, int statusCode, const char* reason) {
    if (owner_) owner_->OnBusyLampSubscribeFailed(contact, statusCode, reason);
}

void CKivUserAgentLibEx::OnBusyLampContactStatus(const char* contact, int status) {
    if (owner_) owner_->OnBusyLampContactStatus(contact, status);
}

// Runs once for each packet event, so slow work in the owner holds up the caller that delivers the
// packets. The data is binary, so length has to travel with the pointer.
void CKivUserAgentLibEx::OnAudioDataRTP(int line, const uint8_t* packet, int length) {
    if (owner_) owner_->OnAudioDataRTP(line, packet, length);
}

void CKivUserAgentLibEx::OnVideoDataRTP(int line, const uint8_t* packet, int length) {
    if (owner_) owner_->OnVideoDataRTP(line, packet, length);
}

// Video RTCP has its own handler, so the owner need not tell it from RTP by looking at the bytes.
// The handlers here have no counterpart for audio RTCP.
void CKivUserAgentLibEx::OnVideoDataRTCP(int line, const uint8_t* packet, int length) {
    if (owner_) owner_->OnVideoDataRTCP(line, packet, length);
}

// Returns nothing, so an answer to the refresh can't go back through this call; the owner has to
// give it by another way.
void CKivUserAgentLibEx::OnIncomingRefreshCallStarted(int line, const char* audioDirection, const char* videoDirection,
                                                      const CKivStringList& audioPayloads,
                                                      const CKivStringList& audioRtpMaps,
                                                      const CKivStringList& videoPayloads,
                                                      const CKivStringList& videoRtpMaps) {
    if (owner_)
        owner_->OnIncomingRefreshCallStarted(line, audioDirection, videoDirection, audioPayloads, audioRtpMaps,
                                             videoPayloads, videoRtpMaps);
}

// The errorCode comes last here, while the call events put statusCode before the reason.
void CKivUserAgentLibEx::OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) {
    if (owner_) owner_->OnKivErrorMsg(funcName, errorMsg, errorCode);
}

} // namespace KivWebRTC
