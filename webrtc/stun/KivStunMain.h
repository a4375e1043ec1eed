// The STUN engine of one call's media end point: answers the browser's
// Binding Requests and, after each accepted one, sends a Binding Request of
// its own with USE-CANDIDATE, retransmitted until a Binding Success Response
// for it arrives; also runs the call's watchdog. IPv4 and Binding only.
//
// A Binding Request is checked as a short-term-credential server checks it:
// one without a FINGERPRINT, or with a wrong one, is not taken for an ICE
// check and is dropped; one without USERNAME gets 400 Bad Request; an
// unknown USERNAME, or a MESSAGE-INTEGRITY that is missing or does not
// verify with the call's password, gets 401 Unauthenticated. Error answers
// are bounded in rate per call ("stun.max_error_answers_per_second", 100;
// past it requests are dropped unanswered) and never larger than the
// request they answer, so that the port cannot be used to reflect traffic.
#pragma once

#include "webrtc/stun/KivStunMessage.h"
#include "webrtc/stun/KivStunTick.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KivWebRTC {

class CStunLib;

// The four ICE texts of a call: the local pair is the gateway's own (in the
// SDP it writes), the remote pair the browser's (from the browser's SDP).
struct CStunTexts {
    std::string localUfrag;
    std::string remoteUfrag;
    std::string localPassword;
    std::string remotePassword;
};

class CStunMain : private CStunTick {
public:
    static constexpr const char* kTimeoutText = "Error: Timeout";

    // Limits and periods come from the settings "stun.max_message_bytes"
    // (256), "stun.max_username_bytes" (2047), "stun.retransmit_interval_ms"
    // (1000) and "stun.watchdog_ms" (39500).
    CStunMain(CStunLib& owner, std::unique_ptr<CStunTimerHook> timers);
    ~CStunMain() override;

    void SetTexts(const CStunTexts& texts) { texts_ = texts; }
    const CStunTexts& Texts() const { return texts_; }

    // One datagram that passed the end point's STUN test. Stops the watchdog;
    // a malformed message is dropped; a Binding Request is checked and
    // answered; a Binding Success Response for the outstanding request stops
    // its retransmission; anything else is ignored.
    void HandleMessage(const uint8_t* data, size_t len, const CStunAddress& from);

    using CStunTick::IsRetransmitting;
    using CStunTick::IsWatchdogRunning;
    using CStunTick::OnTimer;
    using CStunTick::StartWatchdog;
    const CStunLimits& Limits() const { return limits_; }

    // USERNAME is "<local ufrag>:<remote ufrag>"; empty texts never match.
    bool CheckUsername(const CStunMessage& msg) const;

    // The messages the engine sends. The request gets a fresh random
    // transaction id; false when no id can be drawn or it does not fit.
    bool BuildBindingRequest(CStunMessage& msg, std::vector<uint8_t>& out) const;
    bool BuildBindingResponse(const CStunMessage& request, const CStunAddress& source,
                              std::vector<uint8_t>& out) const;
    // An error answer with ERROR-CODE (code, reason) and FINGERPRINT.
    static bool BuildErrorResponse(const CStunMessage& request, int code, const char* reason,
                                   std::vector<uint8_t>& out);
    // How many error answers were dropped past the rate bound.
    uint64_t DroppedErrorAnswers() const { return droppedErrors_; }

private:
    void OnBindingRequest(const CStunMessage& msg, const CStunAddress& from);
    void OnSuccessResponse(const CStunMessage& msg);
    // Sends the request once and starts its retransmission.
    void SendRequest(const CStunMessage& msg, std::vector<uint8_t> bytes);
    void SendResponse(const std::vector<uint8_t>& bytes, const CStunAddress& to);
    // Answers a refused request with the error, within the rate and size bounds.
    void SendError(const CStunMessage& request, int code, const char* reason, const CStunAddress& to);

    void Resend() override;
    void OnTimeout(int timerId) override;

    CStunLib& owner_;
    CStunLimits limits_;
    CStunTexts texts_;
    std::vector<uint8_t> savedRequest_;
    CStunMessage::TransactionId savedTransactionId_{};
    int maxErrorsPerSecond_ = 100;
    int64_t errorWindowStartNs_ = 0;  // start of the current one-second window
    int errorsInWindow_ = 0;
    uint64_t droppedErrors_ = 0;
};

} // namespace KivWebRTC
