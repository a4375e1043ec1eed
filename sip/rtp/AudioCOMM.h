// The audio RTP endpoint of a line: one UDP socket, the far end's address
// (learnt from genuine RTP of the call, see CRtpRemote), recognition of
// RFC 2833 digits among received audio, and the line's RTP send state.
#pragma once

#include <cstdint>

#include "sip/rtp/PacketRTP.h"
#include "sip/rtp/PayloadTypeSet.h"
#include "sip/rtp/RtpRemote.h"
#include "sip/rtp/SocketRTP.h"

namespace KivPhoneSDK {

constexpr int kAudioSocketBufferSize = 1000000;
// Error of a socket that cannot be opened.
constexpr int kErrorSocketOpen = 11;

class CAudioSocket : public CSocketRTP {
public:
    // Drops datagrams shorter than an RTP header and those from a source
    // other than the accepted one, then calls OnAudioDatagram.
    void OnDatagram(const uint8_t* data, int length, uint32_t fromAddr, int fromPort) override;
    virtual void OnSessionLost() {}
    virtual void OnAudioDatagram(const uint8_t* data, int length) { (void)data, (void)length; }

    void SetRemote(const char* ip, int port) { remote_.Set(ip, port); }
    const CRtpRemote& GetRemote() const { return remote_; }
    // The payload types a datagram may carry to latch the source (101 is
    // always accepted); an empty set accepts any.
    CPayloadTypeSet& AcceptedPayloadTypes() { return accepted_; }
    void ForgetSource() { remote_.Unlock(); }
    // One datagram to the remote address; nothing when it is unusable.
    void SendToRemote(const uint8_t* data, int length);

protected:
    CRtpRemote remote_;
    CPayloadTypeSet accepted_;
    int64_t relatchMs_ = 2000;
    uint8_t silenceMark_ = 0;
};

class CAudioCOMM : public CAudioSocket, public CPacketRTP {
public:
    // Closes, then opens on (bind IP, port; -1 or 0 from the pool) with
    // 1,000,000-byte buffers. False and error 11 on failure.
    bool OpenAudio(const char* bindIP, int port);
    void CloseAudio() { Close(); }

    // Telephone events (payload type 101) become digits; everything else
    // goes up as audio unchanged.
    void OnAudioDatagram(const uint8_t* data, int length) override;
    virtual void OnAudioMedia(const uint8_t* data, int length) { (void)data, (void)length; }
    virtual void OnDigitReceived(const char* digit) { (void)digit; }

    CPacketRTP& SendState() { return *this; }
    void ResetReceivedEvent() { lastEventTimestamp_ = 0; }
    int GetAudioError() const { return audioError_; }

protected:
    uint32_t lastEventTimestamp_ = 0;
    int audioError_ = 0;
};

} // namespace KivPhoneSDK
