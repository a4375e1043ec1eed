#include "webrtc/stun/KivStunMain.h"

#include "platform/KivClock.h"
#include "syslib/KivSettings.h"
#include "webrtc/stun/KivStunIntegrity.h"
#include "webrtc/stun/KivStunLib.h"

#include <openssl/rand.h>

using KivSystemLib::CKivSettings;

namespace KivWebRTC {

namespace {

int SettingInt(const char* key, long long fallback, long long min, long long max) {
    return static_cast<int>(CKivSettings::GetInt(key, fallback, min, max));
}

CStunLimits LimitsFromSettings() {
    CStunLimits limits;
    limits.maxMessageBytes = static_cast<size_t>(SettingInt("stun.max_message_bytes", 256, 20, 65535 + 20));
    limits.maxUsernameBytes = static_cast<size_t>(SettingInt("stun.max_username_bytes", 2047, 1, 65535));
    return limits;
}

} // namespace

CStunMain::CStunMain(CStunLib& owner, std::unique_ptr<CStunTimerHook> timers)
    : CStunTick(std::move(timers), SettingInt("stun.retransmit_interval_ms", 1000, 1, 3600000),
                SettingInt("stun.watchdog_ms", 39500, 1, 86400000)),
      owner_(owner), limits_(LimitsFromSettings()),
      maxErrorsPerSecond_(SettingInt("stun.max_error_answers_per_second", 100, 0, 1000000)) {}

CStunMain::~CStunMain() = default;

void CStunMain::HandleMessage(const uint8_t* data, size_t len, const CStunAddress& from) {
    // The watchdog waits for the browser: only its authenticated check or
    // its signed answer stops it, never a stranger's datagram.
    CStunMessage msg;
    if (!msg.Parse(data, len, limits_)) return;
    if (msg.type == kStunBindingRequest)
        OnBindingRequest(msg, from);
    else if (msg.type == kStunBindingSuccess)
        OnSuccessResponse(msg);
    // Error responses and every other type are ignored.
}

bool CStunMain::CheckUsername(const CStunMessage& msg) const {
    return msg.hasUsername && !texts_.localUfrag.empty() && !texts_.remoteUfrag.empty() &&
           msg.usernameFirst == texts_.localUfrag && msg.usernameSecond == texts_.remoteUfrag;
}

void CStunMain::OnBindingRequest(const CStunMessage& msg, const CStunAddress& from) {
    // An ICE check always ends with FINGERPRINT: a request without a valid
    // one is not taken for one and is dropped unanswered.
    if (!CStunIntegrity::CheckFingerprint(msg)) return;
    if (!msg.hasUsername) {
        SendError(msg, 400, "Bad Request", from);
        return;
    }
    // MESSAGE-INTEGRITY must be followed by nothing but the FINGERPRINT
    // (which CheckMessageIntegrity checks with the HMAC).
    if (!CheckUsername(msg) || !msg.hasIntegrity || msg.fingerprintOffset != msg.integrityOffset + 4 + kStunIntegritySize ||
        !CStunIntegrity::CheckMessageIntegrity(msg, texts_.localPassword)) {
        SendError(msg, 401, "Unauthenticated", from);
        return;
    }
    if (IsWatchdogRunning()) StopWatchdog();
    owner_.OnBindingRequest(from);
    std::vector<uint8_t> bytes;
    if (BuildBindingResponse(msg, from, bytes)) SendResponse(bytes, from);
    CStunMessage request;
    if (BuildBindingRequest(request, bytes)) SendRequest(request, std::move(bytes));
}

void CStunMain::SendError(const CStunMessage& request, int code, const char* reason, const CStunAddress& to) {
    const int64_t now = KivPlatform::ClockNowNs();
    if (errorsInWindow_ == 0 || now - errorWindowStartNs_ >= 1000000000 || now < errorWindowStartNs_) {
        errorWindowStartNs_ = now;
        errorsInWindow_ = 0;
    }
    if (errorsInWindow_ >= maxErrorsPerSecond_) {
        ++droppedErrors_;
        return;
    }
    std::vector<uint8_t> bytes;
    if (!BuildErrorResponse(request, code, reason, bytes) || bytes.size() > request.raw.size()) return;
    ++errorsInWindow_;
    SendResponse(bytes, to);
}

void CStunMain::OnSuccessResponse(const CStunMessage& msg) {
    // Only the answer to the outstanding request, signed with the browser's
    // password, ends the retransmission.
    if (!IsRetransmitting() || msg.transactionId != savedTransactionId_) return;
    if (!CStunIntegrity::CheckMessageIntegrity(msg, texts_.remotePassword)) return;
    if (msg.hasFingerprint && !CStunIntegrity::CheckFingerprint(msg)) return;
    if (IsWatchdogRunning()) StopWatchdog();
    StopRetransmission();
    savedRequest_.clear();
}

bool CStunMain::BuildBindingRequest(CStunMessage& msg, std::vector<uint8_t>& out) const {
    out.clear();
    if (texts_.localUfrag.empty() || texts_.remoteUfrag.empty() || texts_.remotePassword.empty())
        return false;
    if (texts_.remoteUfrag.size() + 1 + texts_.localUfrag.size() > limits_.maxUsernameBytes) return false;
    msg = CStunMessage{};
    msg.type = kStunBindingRequest;
    if (RAND_bytes(msg.transactionId.data(), static_cast<int>(msg.transactionId.size())) != 1) return false;
    msg.hasUsername = true;
    msg.usernameFirst = texts_.remoteUfrag;
    msg.usernameSecond = texts_.localUfrag;
    msg.useCandidate = true;
    return msg.Serialize(texts_.remotePassword, true, out);
}

bool CStunMain::BuildBindingResponse(const CStunMessage& request, const CStunAddress& source,
                                     std::vector<uint8_t>& out) const {
    out.clear();
    if (texts_.localPassword.empty()) return false;
    CStunMessage msg;
    msg.type = kStunBindingSuccess;
    msg.transactionId = request.transactionId;
    msg.hasXorMappedAddress = true;
    msg.xorMappedFamily = kStunFamilyIPv4;
    msg.xorMappedAddress = source;
    return msg.Serialize(texts_.localPassword, true, out);
}

bool CStunMain::BuildErrorResponse(const CStunMessage& request, int code, const char* reason,
                                   std::vector<uint8_t>& out) {
    CStunMessage msg;
    msg.type = kStunBindingError;
    msg.transactionId = request.transactionId;
    msg.hasErrorCode = true;
    msg.errorClass = static_cast<uint8_t>(code / 100);
    msg.errorNumber = static_cast<uint8_t>(code % 100);
    msg.errorReason = reason;
    return msg.Serialize(std::string(), true, out);
}

void CStunMain::SendRequest(const CStunMessage& msg, std::vector<uint8_t> bytes) {
    // The request is outstanding before it leaves, so that an answer handled
    // from inside the send finds it.
    savedRequest_ = std::move(bytes);
    savedTransactionId_ = msg.transactionId;
    StartRetransmission();
    const std::vector<uint8_t> copy = savedRequest_;
    owner_.SendStunRequest(copy.data(), copy.size());
}

void CStunMain::SendResponse(const std::vector<uint8_t>& bytes, const CStunAddress& to) {
    owner_.SendStunResponse(bytes.data(), bytes.size(), to);
}

void CStunMain::Resend() {
    if (savedRequest_.empty()) return;
    const std::vector<uint8_t> copy = savedRequest_;
    owner_.SendStunRequest(copy.data(), copy.size());
}

void CStunMain::OnTimeout(int timerId) {
    if (timerId == kRetransmitTimerId) savedRequest_.clear();
    owner_.OnStunFailure(kTimeoutText);
}

} // namespace KivWebRTC
