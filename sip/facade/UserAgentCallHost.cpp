#include "sip/facade/UserAgentCallHost.h"

#include <cstdlib>
#include <vector>

#include "sip/call/CallSIP.h"

namespace KivPhoneSDK {
namespace {

// The payload numbers of a list of decimal texts; texts that are no number
// in 0..127 are left out.
std::vector<int> PayloadTypes(const CKivStringList& payloads) {
    std::vector<int> types;
    // The limit of 64 counts accepted numbers, not list entries, so refused texts use up no room.
    // Order and duplicates are kept as they come.
    for (const CKivStringList::Node* n = payloads.GetHead(); n != nullptr && types.size() < 64; n = n->next) {
        const char* text = n->text.GetText();
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        // The first test refuses texts without digits, the second refuses trailing characters.
        // "101" gives 101, while "", "96a", "-1" and "128" are left out. A number too long for a
        // long is clamped by strtol to its limits and so fails the range test too.
        if (end != text && *end == '\0' && value >= 0 && value <= 127) types.push_back(static_cast<int>(value));
    }
    return types;
}

} // namespace

// The call is given a pointer to this host, so the host must outlive it. The host keeps no pointer
// to the call; the caller has to hold on to the result.
CCallObject* CUserAgentCallHost::CreateCall(int line) { return new CCallSIP(line, this); }

// Both ports are set to -1 before the first check, so a caller that gets false for a negative or
// closed line reads no stale ports. In that case the address is left as it was.
bool CUserAgentCallHost::GetLineMedia(int line, CKivString& address, int& audioPort, int& videoPort) {
    CMediaRTP& media = core_.GetMedia();
    audioPort = -1;
    videoPort = -1;
    if (line < 0 || !media.IsLineOpen(line)) return false;
    address = media.GetLocalIP(line);
    // A line without a local address of its own falls back to the core's, so the SDP still has an
    // address to offer.
    if (address.IsEmpty()) address = core_.GetLocalAddress();
    return media.GetLocalPorts(line, audioPort, videoPort);
}

void CUserAgentCallHost::SetLineRemoteAudio(int line, const char* address, int port, bool send, bool receive) {
    if (line >= 0) core_.GetMedia().SetRemoteAudio(line, address, port, send, receive);
}

// The interface has no send flag for video, so a fixed true goes where SetLineRemoteAudio passes
// its send argument. Only receiving can be switched by the call.
void CUserAgentCallHost::SetLineRemoteVideo(int line, const char* address, int port, bool receive) {
    if (line >= 0) core_.GetMedia().SetRemoteVideo(line, address, port, true, receive);
}

void CUserAgentCallHost::StopLineMedia(int line) {
    if (line >= 0) core_.GetMedia().StopLineAudio(line, true, true);
}

// GetLineMedia answers only for an open line, so anything still needed from it must be read before
// this closes the line.
void CUserAgentCallHost::ReleaseLineMedia(int line) {
    if (line >= 0) core_.GetMedia().CloseLine(line);
}

void CUserAgentCallHost::SetLineHold(int line, bool hold) {
    if (line < 0) return;
    if (hold) core_.GetMedia().HoldLine(line);
    else core_.GetMedia().UnHoldLine(line);
}

void CUserAgentCallHost::SetLineTelephoneEvent(int line, int payloadType) {
    if (line >= 0) core_.GetMedia().SetTelephoneEventType(line, payloadType);
}

void CUserAgentCallHost::WatchLineAudio(int line, bool due) {
    if (line >= 0) core_.GetMedia().WatchAudio(line, due);
}

void CUserAgentCallHost::SetLinePayloads(int line, const CKivStringList& audioPayloads,
                                         const CKivStringList& videoPayloads) {
    if (line < 0) return;
    // The media line needs the call's codec for in-band digits and its
    // payload numbers to tell audio from video.
    const std::vector<int> audio = PayloadTypes(audioPayloads);
    const std::vector<int> video = PayloadTypes(videoPayloads);
    // The arrays are locals and end with this method, so the media must not keep the pointers. A
    // list with no valid number is still handed over, with a count of 0 and possibly a null
    // pointer.
    core_.GetMedia().SetAudioPayloadTypes(line, audio.data(), static_cast<int>(audio.size()));
    core_.GetMedia().SetVideoPayloadTypes(line, video.data(), static_cast<int>(video.size()));
}

// The queue is fetched anew at each use, and without one the arguments are not even evaluated. The
// do/while (0) makes the macro a single statement. Commas in the event's arguments do no harm,
// because they stand inside its own parentheses.
#define KIV_QUEUE(call) \
    do {                                          \
        if (CKivUserAgentEventUI* q = Queue()) q->call; \
    } while (0)

void CUserAgentCallHost::PostDialCallStarted(int line, const char* displayName, const char* userName,
                                             const char* dialled) {
    KIV_QUEUE(PostDialCallStarted(line, displayName, userName, dialled));
}
void CUserAgentCallHost::PostDialingCall(int line, int status, const char* reason) {
    KIV_QUEUE(PostDialingCall(line, status, reason));
}
void CUserAgentCallHost::PostDialCallFailed(int line, int status, const char* reason, const char* contact) {
    KIV_QUEUE(PostDialCallFailed(line, status, reason, contact));
}
void CUserAgentCallHost::PostDialCallTimedOut(int line) { KIV_QUEUE(PostDialCallTimedOut(line)); }
void CUserAgentCallHost::PostRingTone(bool started) { KIV_QUEUE(PostDialCallRingTone(started)); }
void CUserAgentCallHost::PostBusyTone(bool started) { KIV_QUEUE(PostDialCallBusyTone(started)); }
void CUserAgentCallHost::PostCallConnected(int line, bool dialledHere, const char* audioDirection,
                                           const char* videoDirection, const CKivStringList& audioPayloads,
                                           const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                                           const CKivStringList& videoRtpMaps, const char* remoteAddress,
                                           int remoteAudioPort) {
    SetLinePayloads(line, audioPayloads, videoPayloads);
    KIV_QUEUE(PostCallConnected(line, dialledHere, audioDirection, videoDirection, audioPayloads, audioRtpMaps,
                                videoPayloads, videoRtpMaps, remoteAddress, remoteAudioPort));
}
void CUserAgentCallHost::PostHungupCall(int line) { KIV_QUEUE(PostHungupCall(line)); }
void CUserAgentCallHost::RaiseIncomingCallStarted(const char* callId, const char* callerUserName,
                                                  const char* calleeUserName, const char* audioDirection,
                                                  const char* videoDirection, const char* callerDisplayName,
                                                  const CKivStringList& audioPayloads,
                                                  const CKivStringList& audioRtpMaps,
                                                  const CKivStringList& videoPayloads,
                                                  const CKivStringList& videoRtpMaps, const char* callerAddress,
                                                  const char* calleeAddress) {
    KIV_QUEUE(RaiseIncomingCallStarted(callId, callerUserName, calleeUserName, audioDirection, videoDirection,
                                       callerDisplayName, audioPayloads, audioRtpMaps, videoPayloads, videoRtpMaps,
                                       callerAddress, calleeAddress));
}
void CUserAgentCallHost::RaiseIncomingRefreshCallStarted(int line, const char* audioDirection,
                                                         const char* videoDirection,
                                                         const CKivStringList& audioPayloads,
                                                         const CKivStringList& audioRtpMaps,
                                                         const CKivStringList& videoPayloads,
                                                         const CKivStringList& videoRtpMaps) {
    SetLinePayloads(line, audioPayloads, videoPayloads);
    KIV_QUEUE(RaiseIncomingRefreshCallStarted(line, audioDirection, videoDirection, audioPayloads, audioRtpMaps,
                                              videoPayloads, videoRtpMaps));
}
void CUserAgentCallHost::PostAddCallHistory(bool outgoing, const char* text1, const char* text2, const char* text3,
                                            uint64_t startTime, uint64_t endTime, uint64_t duration, int status) {
    KIV_QUEUE(PostAddCallHistory(outgoing, text1, text2, text3, startTime, endTime, duration, status));
}
void CUserAgentCallHost::PostTryingToHold(int line) { KIV_QUEUE(PostTryingToHold(line)); }
void CUserAgentCallHost::PostSuccessToHold(int line) { KIV_QUEUE(PostSuccessToHold(line)); }
void CUserAgentCallHost::PostFailToHold(int line) { KIV_QUEUE(PostFailToHold(line)); }
void CUserAgentCallHost::PostTryingToUnHold(int line) { KIV_QUEUE(PostTryingToUnHold(line)); }
void CUserAgentCallHost::PostSuccessToUnHold(int line) { KIV_QUEUE(PostSuccessToUnHold(line)); }
void CUserAgentCallHost::PostFailToUnHold(int line) { KIV_QUEUE(PostFailToUnHold(line)); }
void CUserAgentCallHost::PostHoldCall(int line) { KIV_QUEUE(PostHoldCall(line)); }
void CUserAgentCallHost::PostUnHoldCall(int line) { KIV_QUEUE(PostUnHoldCall(line)); }
void CUserAgentCallHost::PostTransferCallAccepted(int line) { KIV_QUEUE(PostTransferCallAccepted(line)); }
void CUserAgentCallHost::PostTransferCallFailed(int line, int status, const char* reason) {
    KIV_QUEUE(PostTransferCallFailed(line, status, reason));
}

void CUserAgentCallHost::PostDigitDTMF(int line, const char* digit) { KIV_QUEUE(PostDigitDTMF(line, digit)); }

#undef KIV_QUEUE

} // namespace KivPhoneSDK
