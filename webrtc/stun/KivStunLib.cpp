#include "webrtc/stun/KivStunLib.h"

namespace KivWebRTC {

CStunLib::CStunLib(std::unique_ptr<CStunTimerHook> timers)
    : engine_(std::make_unique<CStunMain>(*this, std::move(timers))) {}

CStunLib::~CStunLib() = default;

void CStunProcess::ProcessStunPacket(const uint8_t* data, size_t len, const CStunAddress& from) {
    StunEngine().SetTexts(texts_);
    StunEngine().HandleMessage(data, len, from);
}

} // namespace KivWebRTC
