#include "sip/rtp/Line.h"

#include <cstring>

#include "sip/rtp/KivLibRTP.h"

namespace KivPhoneSDK {

CLine::CLine(CKivLibRTP* events, int number) : events_(events), number_(number) {}

CLine::~CLine() { CloseLine(); }

bool CLine::OpenLine(const char* bindIP, const char* localIP, int audioPort, int videoPort) {
    if (open_) CloseLine();
    if (!OpenAudio(bindIP, audioPort) || !OpenVideoPair(bindIP, videoPort)) {
        CloseLine();
        lineError_ = kErrorSocketOpen;
        return false;
    }
    open_ = true;
    sendAudio_ = false;
    receiveAudio_ = false;
    localIP_ = localIP;
    // Nothing of an earlier call's negotiation decides what this one latches.
    AcceptedPayloadTypes().Clear();
    AcceptedVideoPayloadTypes().Clear();
    SetTelephoneEventType(kTelephoneEventPayloadType);
    return true;
}

void CLine::CloseLine() {
    open_ = false;
    CloseAudio();
    CloseVideoPair();
}

void CLine::SetRemoteAudio(const char* ip, int port, bool send, bool receive) {
    SendState().withhold = 0;
    SetRemote(ip, port);
    sendAudio_ = send;
    receiveAudio_ = receive;
}

void CLine::SetAudioPayloadTypes(const int* types, int count) {
    AcceptedPayloadTypes().Clear();
    for (int i = 0; types && i < count; ++i) AcceptedPayloadTypes().Add(types[i]);
}

void CLine::SetVideoPayloadTypes(const int* types, int count) {
    AcceptedVideoPayloadTypes().Clear();
    for (int i = 0; types && i < count; ++i) AcceptedVideoPayloadTypes().Add(types[i]);
}

void CLine::StopLineAudio(bool stopSend, bool stopReceive) {
    hold_ = false;
    sendAudio_ = !stopSend;
    receiveAudio_ = !stopReceive;
    ClearEvents();
    ClearSamples();
    SendState().withhold = 0;
    ResetReceivedEvent();
}

bool CLine::SendDigitInBand(int index) {
    const int codec = AcceptedPayloadTypes().First();
    if ((codec != 0 && codec != 8) || !GenerateDigit(index)) {
        lineError_ = kErrorNotSupported;
        return false;
    }
    return true;
}

void CLine::SendInBand(const uint8_t* data, int length) {
    CPacketRTP header;
    uint8_t packet[kReceiveBufferSize];
    if (length > static_cast<int>(sizeof packet) || !header.ParseHeader(data, length) ||
        (header.payloadType != 0 && header.payloadType != 8)) {
        // Not a G.711 packet: nothing can carry the tone in its place, so
        // the packet is withheld and the tone moves on by one block.
        uint8_t discard[160];
        ReadBlock(discard, sizeof discard);
        return;
    }
    std::memcpy(packet, data, static_cast<size_t>(length));
    const int offset = static_cast<int>(header.payload - data);
    ReadEncoded(packet + offset, header.payloadLength, header.payloadType == 8);
    SendToRemote(packet, length);
}

void CLine::PostAudio(const uint8_t* data, int length) {
    if (!sendAudio_ || hold_ || !open_ || !data || length <= 0) return;
    if (HasPendingSamples()) {
        SendInBand(data, length);
        return;
    }
    if (HasQueuedEvents()) {
        uint8_t packet[kEventPacketSize];
        int packetLength = 0;
        if (BuildNextEventPacket(SendState(), data, length, packet, packetLength))
            SendToRemote(packet, packetLength);
        return;
    }
    if (SendState().withhold > 0) {
        --SendState().withhold;
        return;
    }
    SendToRemote(data, length);
}

void CLine::OnSessionLost() { events_->OnAudioSessionLost(number_); }

void CLine::OnAudioMedia(const uint8_t* data, int length) {
    if (MayRaiseAudio()) events_->OnAudioDataRTP(number_, data, length);
}

void CLine::OnDigitReceived(const char* digit) {
    if (MayRaiseAudio()) events_->OnDigitDTMF(number_, digit);
}

void CLine::OnVideoMedia(const uint8_t* data, int length) { events_->OnVideoDataRTP(number_, data, length); }

void CLine::OnRtcpMedia(const uint8_t* data, int length) { events_->OnVideoDataRTCP(number_, data, length); }

} // namespace KivPhoneSDK
