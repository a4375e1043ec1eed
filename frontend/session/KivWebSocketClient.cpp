#include "frontend/session/KivWebSocketClient.h"

#include "frontend/session/KivWebSocketPhone.h"
#include "frontend/session/KivWebSocketServerLibEx.h"
#include "frontend/wss/KivWebSocketMain.h"
#include "platform/KivClock.h"
#include "platform/KivLog.h"
#include "platform/KivThreadName.h"
#include "sip/facade/KivUserAgentLib.h"
#include "webrtc/dtls/KivContextDTLS.h"
#include "webrtc/session/KivPhoneMainWebRTC.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace KivWebSocketServer {

using KivSystemLib::CKivRunnableNodeUI;
using KivSystemLib::CKivString;

namespace {

// How often an ending session looks whether its answers have come.
constexpr int kEndWatchTimer = 1;
constexpr int kEndWatchPeriodMs = 20;
// How often a restarting session (a second Initialize) looks whether the old
// account is done.
constexpr int kRestartWatchTimer = 2;

} // namespace

// The timer of an ending session, on the client's thread.
class CKivClientEndWatch : public KivSystemLib::CKivTimerTickLib {
public:
    explicit CKivClientEndWatch(CKivWebSocketClient* client) : client_(client) {}
    void OnTimer(int timerId) override {
        if (timerId == kEndWatchTimer) client_->CheckEnd();
        else if (timerId == kRestartWatchTimer) client_->CheckRestart();
    }

private:
    CKivWebSocketClient* client_;
};

CKivWebSocketClient::CKivWebSocketClient(CKivWebSocketServerLibEx* owner, uint64_t connectionId,
                                         const CKivString& remoteAddress, int remotePort)
    : owner_(owner), connectionId_(connectionId), remoteAddress_(remoteAddress), remotePort_(remotePort) {}

CKivWebSocketClient::~CKivWebSocketClient() {
    KivSystemLib::CKivRunnableUILib::Close();
    AskThreadToEnd();
    WaitThreadEnd();
}

void CKivWebSocketClient::OnThreadStart() {
    endWatch_ = new CKivClientEndWatch(this);
    KivPlatform::SetCurrentThreadName("kiv-session");
    // Every line this thread logs (its SIP, its media) names its connection.
    KivPlatform::SetLogSession(connectionId_, remoteAddress_.GetText(), remotePort_);
    session_ = new CKivWebSocketPhone(this, remoteAddress_, remotePort_);
    OPENSSL_init_ssl(0, nullptr);
    // A context that can't be made leaves the thread without it; calls that
    // need it then fail in the DTLS layer.
    KivWebRTC::CreateServerContextDTLS();
    KivWebRTC::CreateClientContextDTLS();
}

void CKivWebSocketClient::OnThreadStop() {
    DropHeldTexts();
    delete endWatch_;
    endWatch_ = nullptr;
    delete session_;
    session_ = nullptr;
    KivWebRTC::FreeContextsDTLS();
    OPENSSL_thread_stop();
}

void CKivWebSocketClient::OnThreadMessage(int msgId, uint64_t value, uint64_t data) {
    switch (msgId) {
    case kClientMsgText: {
        char* bytes = reinterpret_cast<char*>(value);
        if (session_ && !ending_ && (session_->IsRestarting() || !held_.empty())) {
            // Requests after a second Initialize wait for it, in order; they
            // count as not yet handled, so the connection's bound on
            // unhandled requests bounds them too.
            held_.push_back({bytes, static_cast<size_t>(data)});
            break;
        }
        RunText(bytes, static_cast<size_t>(data));
        if (session_ && session_->IsRestarting() && endWatch_)
            endWatch_->StartTimer(kRestartWatchTimer, kEndWatchPeriodMs);
        break;
    }
    case kClientMsgEndSession: {
        const int64_t deadline = KivPlatform::ClockNowMs() + static_cast<int64_t>(value);
        if (ending_) {
            if (deadline < endDeadlineMs_) endDeadlineMs_ = deadline;
        } else {
            ending_ = true;
            endDeadlineMs_ = deadline;
            // A text that reaches an ending session is not run.
            DropHeldTexts();
            if (endWatch_) endWatch_->StopTimer(kRestartWatchTimer);
            if (session_) session_->EndSession();
        }
        CheckEnd();
        break;
    }
    default:
        break;
    }
}

void CKivWebSocketClient::RunText(char* bytes, size_t length) {
    // A text that reaches an ending session is not run.
    if (session_ && !ending_) session_->ReceiveText(bytes, length);
    delete[] bytes;
    if (owner_ && owner_->GetMain()) owner_->GetMain()->TextHandled(connectionId_);
}

void CKivWebSocketClient::DropHeldTexts() {
    for (const HeldText& held : held_) {
        delete[] held.bytes;
        if (owner_ && owner_->GetMain()) owner_->GetMain()->TextHandled(connectionId_);
    }
    held_.clear();
}

void CKivWebSocketClient::CheckRestart() {
    if (!session_ || ending_) {
        DropHeldTexts();
        return;
    }
    if (session_->ContinueRestart()) {
        // The held requests run in order until one of them is another
        // Initialize that has to wait.
        while (!held_.empty() && !session_->IsRestarting()) {
            const HeldText held = held_.front();
            held_.pop_front();
            RunText(held.bytes, held.length);
        }
    }
    if (session_->IsRestarting() && endWatch_) endWatch_->StartTimer(kRestartWatchTimer, kEndWatchPeriodMs);
}

void CKivWebSocketClient::OnThreadDataDropped(int msgId, uint64_t value, uint64_t data) {
    (void)data;
    if (msgId != kClientMsgText) return;
    delete[] reinterpret_cast<char*>(value);
    if (owner_ && owner_->GetMain()) owner_->GetMain()->TextHandled(connectionId_);
}

bool CKivWebSocketClient::BeginEnd(int timeoutMs) {
    return PostThreadData(kClientMsgEndSession, static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs), 0, true);
}

void CKivWebSocketClient::CheckEnd() {
    if (!ending_ || ended_.load()) return;
    const bool done = !session_ || session_->IsEnded() || KivPlatform::ClockNowMs() >= endDeadlineMs_;
    if (!done) {
        if (endWatch_) endWatch_->StartTimer(kEndWatchTimer, kEndWatchPeriodMs);
        return;
    }
    if (endWatch_) endWatch_->StopTimer(kEndWatchTimer);
    ended_.store(true);
    if (owner_) owner_->OnClientEnded(connectionId_);
}

void CKivWebSocketClient::OnRunnable(int code, uint64_t value, uint64_t data, CKivRunnableNodeUI* payload) {
    (void)data;
    if (code != kClientRunnableSend) return;
    auto* record = dynamic_cast<CKivWebSocketClientDataUI*>(payload);
    if (!record || !owner_ || !owner_->GetMain()) return;
    owner_->GetMain()->SendTextTo(value, record->text);
}

bool CKivWebSocketClient::SendEventText(const CKivString& text) {
    auto* record = new CKivWebSocketClientDataUI();
    record->text = text;
    if (PostRunnable(kClientRunnableSend, connectionId_, 0, record)) return true;
    delete record;
    return false;
}

int CKivWebSocketClient::StopTimeoutMs() const { return CKivWebSocketServerLibEx::StopTimeoutMs(); }

void CKivWebSocketClient::AskThreadToEnd() {
    if (endAsked_) return;
    endAsked_ = true;
    StopThread(false);
}

void CKivWebSocketClient::WaitThreadEnd() {
    if (threadDone_) return;
    // The request to end fails only when the thread has already ended, so
    // the join below never waits for a thread that was not asked.
    StopThread(true);
    threadDone_ = true;
}

} // namespace KivWebSocketServer
