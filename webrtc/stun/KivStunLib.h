// What the media end point offers the STUN engine, and the base it derives.
//
// CStunLib: the four operations the engine calls (send a request to the peer,
// send a response to the source of the request it answers, a Binding Request
// was accepted, a timer ran out); it owns the engine.
// CStunProcess: adds the call's four ICE texts and the entry points the end
// point calls. Everything runs on the session's worker thread.
#pragma once

#include "webrtc/stun/KivStunMain.h"
#include "webrtc/stun/KivStunMessage.h"
#include "webrtc/stun/KivStunTimerHook.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace KivWebRTC {

class CStunLib {
public:
    virtual ~CStunLib();
    CStunLib(const CStunLib&) = delete;
    CStunLib& operator=(const CStunLib&) = delete;

    // Send a Binding Request to the peer address.
    virtual void SendStunRequest(const uint8_t* data, size_t len) = 0;
    // Send a response to the source of the request being answered.
    virtual void SendStunResponse(const uint8_t* data, size_t len, const CStunAddress& to) = 0;
    // A Binding Request passed its checks: its source has been checked and
    // becomes the peer address.
    virtual void OnBindingRequest(const CStunAddress& from) = 0;
    // A timer ran out ("Error: Timeout").
    virtual void OnStunFailure(const std::string& text) = 0;

protected:
    explicit CStunLib(std::unique_ptr<CStunTimerHook> timers);
    CStunMain& StunEngine() { return *engine_; }
    const CStunMain& StunEngine() const { return *engine_; }

private:
    std::unique_ptr<CStunMain> engine_;
};

class CStunProcess : public CStunLib {
public:
    // A datagram that passed the STUN test, with its source. The engine gets
    // the latest ICE texts first.
    void ProcessStunPacket(const uint8_t* data, size_t len, const CStunAddress& from);
    // (Re)starts the watchdog (timer 4002); done when the media checks start
    // and when the media is closed.
    void StartStunWatchdog() { StunEngine().StartWatchdog(); }
    bool IsStunRetransmitting() const { return StunEngine().IsRetransmitting(); }

    CStunTexts& StunTexts() { return texts_; }
    const CStunTexts& StunTexts() const { return texts_; }

protected:
    using CStunLib::CStunLib;

private:
    CStunTexts texts_;
};

} // namespace KivWebRTC
