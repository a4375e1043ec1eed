// One call line of the RTP line library: the audio endpoint, the video pair
// and the two DTMF generators, with the line's flags. The line sends what
// the browser side hands over and raises what arrives through the library's
// event operations.
#pragma once

#include "sip/dtmf/GenInBandDTMF.h"
#include "sip/dtmf/GenRTPBasedDTMF.h"
#include "sip/rtp/AudioCOMM.h"
#include "sip/rtp/VideoCOMM.h"

namespace KivPhoneSDK {

class CKivLibRTP;

// Error of an in-band digit on a call whose codec cannot carry it.
constexpr int kErrorNotSupported = 45;

class CLine : public CAudioCOMM, public CVideoCOMM, public CGenInBandDTMF, public CGenRTPBasedDTMF {
public:
    CLine(CKivLibRTP* events, int number);
    ~CLine() override;

    // Closes the line if open, opens the audio socket and the video pair.
    // False with error 11 (all sockets closed) when a socket cannot be
    // opened. Success clears the send and receive flags.
    bool OpenLine(const char* bindIP, const char* localIP, int audioPort, int videoPort);
    void CloseLine();

    // Sends, replaces with a digit's packet, or drops one outgoing packet.
    // While the line is held nothing of the call's audio or video goes out
    // (RTCP goes on: it keeps the peer's view of the session).
    void PostAudio(const uint8_t* data, int length);
    void PostVideo(const uint8_t* data, int length) {
        if (!hold_) SendVideoRtp(data, length);
    }
    void PostRtcp(const uint8_t* data, int length) { SendVideoRtcp(data, length); }

    void SetRemoteAudio(const char* ip, int port, bool send, bool receive);
    void SetRemoteVideo(const char* ip, int port, bool receive) { SetRemoteVideoAddress(receive, ip, port); }
    // The call's audio and video payload types: the audio source latches
    // only on these (or the telephone-event type), the first audio one
    // decides whether in-band digits can be carried.
    void SetAudioPayloadTypes(const int* types, int count);
    void SetVideoPayloadTypes(const int* types, int count);

    // Ends the call's audio: flags as given, hold cleared, every pending
    // digit (both generators), the withhold counter and the last received
    // event timestamp reset.
    void StopLineAudio(bool stopSend, bool stopReceive);
    // False with error 45 when the call's codec is not PCMU or PCMA, the
    // index is not a digit with a tone pair (0-11) or the ring has no room.
    bool SendDigitInBand(int index);
    void SendDigitRTP(int payloadType, int eventCode) { QueueDigit(payloadType, eventCode); }

    // Once a second for the line's call (see CAudioSocket::WatchAudio);
    // audio is never due while the line is closed, held or not receiving.
    void WatchLineAudio(bool due, int lostSeconds, int64_t nowMs) {
        WatchAudio(due && open_ && !hold_ && receiveAudio_, lostSeconds, nowMs);
    }

    bool IsOpen() const { return open_; }
    bool IsHold() const { return hold_; }
    void SetHold(bool hold) { hold_ = hold; }
    bool IsSendAudio() const { return sendAudio_; }
    bool IsReceiveAudio() const { return receiveAudio_; }
    const CKivString& GetLocalIP() const { return localIP_; }
    int GetLineError() const { return lineError_; }
    int GetNumber() const { return number_; }

    // Received media, raised to the library's events.
    void OnSessionLost() override;
    void OnAudioMedia(const uint8_t* data, int length) override;
    void OnDigitReceived(const char* digit) override;
    void OnVideoMedia(const uint8_t* data, int length) override;
    void OnRtcpMedia(const uint8_t* data, int length) override;

private:
    void SendInBand(const uint8_t* data, int length);
    bool MayRaiseAudio() const { return open_ && !hold_ && receiveAudio_; }

    CKivLibRTP* events_;
    int number_;
    bool open_ = false;
    bool hold_ = false;
    bool sendAudio_ = false;
    bool receiveAudio_ = false;
    int lineError_ = 0;
    CKivString localIP_;
};

} // namespace KivPhoneSDK
