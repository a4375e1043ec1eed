#include "frontend/session/KivWorkerSession.h"

#include "frontend/session/KivWebSocketClient.h"
#include "frontend/session/KivWebSocketPhone.h"
#include "platform/KivClock.h"
#include "platform/KivLog.h"
#include "syslib/KivThreadUI.h"
#include "syslib/KivTimerTick.h"

namespace KivWebSocketServer {

namespace {

// How often an ending session looks whether its answers have come, and a
// restarting one (a second Initialize) whether the old account is done.
constexpr int kEndWatchTimer = 1;
constexpr int kRestartWatchTimer = 2;
constexpr int kWatchPeriodMs = 20;

// The session's log name, as its connection's own lines have it.
std::string ScopeName(const CKivWebSocketClient* client) {
    char name[64];
    KivPlatform::FormatLogSession(name, sizeof name, client->GetConnectionId(), client->GetRemoteAddress().GetText(),
                                  client->GetRemotePort());
    return name;
}

} // namespace

// The timer of an ending or restarting session, in the session's scope.
class CKivSessionWatch : public KivSystemLib::CKivTimerTickLib {
public:
    explicit CKivSessionWatch(CKivWorkerSession* session) : session_(session) {}
    void OnTimer(int timerId) override {
        if (timerId == kEndWatchTimer) session_->CheckEnd();
        else if (timerId == kRestartWatchTimer) session_->CheckRestart();
    }

private:
    CKivWorkerSession* session_;
};

CKivWorkerSession::CKivWorkerSession(CKivWebSocketClient* client)
    : client_(client),
      scope_(std::make_unique<KivSystemLib::CSysRegistrationScope>(
          static_cast<size_t>(KivSystemLib::MaxThreadRegistrations()), ScopeName(client).c_str())) {
    KivSystemLib::CSysScopeEntry in(scope_.get());
    watch_ = new CKivSessionWatch(this);
    session_ = new CKivWebSocketPhone(client_, client_->GetRemoteAddress(), client_->GetRemotePort());
}

CKivWorkerSession::~CKivWorkerSession() {
    {
        KivSystemLib::CSysScopeEntry in(scope_.get());
        DropHeldTexts();
        delete watch_;
        watch_ = nullptr;
        delete session_;
        session_ = nullptr;
    }
    scope_.reset();
}

void CKivWorkerSession::OnText(std::string text) {
    if (session_ && !ending_ && (session_->IsRestarting() || !held_.empty())) {
        // Requests after a second Initialize wait for it, in order; they
        // count as not yet handled, so the connection's bound on unhandled
        // requests bounds them too.
        held_.push_back(std::move(text));
        return;
    }
    RunText(text);
    if (session_ && session_->IsRestarting() && watch_) watch_->StartTimer(kRestartWatchTimer, kWatchPeriodMs);
}

void CKivWorkerSession::RunText(const std::string& text) {
    // A text that reaches an ending session is not run.
    if (session_ && !ending_) session_->ReceiveText(text.data(), text.size());
    client_->TextHandled();
}

void CKivWorkerSession::DropHeldTexts() {
    for (size_t i = 0; i < held_.size(); ++i) client_->TextHandled();
    held_.clear();
}

void CKivWorkerSession::CheckRestart() {
    if (!session_ || ending_) {
        DropHeldTexts();
        return;
    }
    if (session_->ContinueRestart()) {
        // The held requests run in order until one of them is another
        // Initialize that has to wait.
        while (!held_.empty() && !session_->IsRestarting()) {
            const std::string text = std::move(held_.front());
            held_.pop_front();
            RunText(text);
        }
    }
    if (session_->IsRestarting() && watch_) watch_->StartTimer(kRestartWatchTimer, kWatchPeriodMs);
}

void CKivWorkerSession::OnEnd(int timeoutMs) {
    const int64_t deadline = KivPlatform::ClockNowMs() + static_cast<int64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    if (ending_) {
        if (deadline < endDeadlineMs_) endDeadlineMs_ = deadline;
    } else {
        ending_ = true;
        endDeadlineMs_ = deadline;
        DropHeldTexts();
        if (watch_) watch_->StopTimer(kRestartWatchTimer);
        if (session_) session_->EndSession();
    }
    CheckEnd();
}

void CKivWorkerSession::CheckEnd() {
    if (!ending_ || client_->HasEnded()) return;
    const bool done = !session_ || session_->IsEnded() || KivPlatform::ClockNowMs() >= endDeadlineMs_;
    if (!done) {
        if (watch_) watch_->StartTimer(kEndWatchTimer, kWatchPeriodMs);
        return;
    }
    if (watch_) watch_->StopTimer(kEndWatchTimer);
    client_->MarkEnded();
}

} // namespace KivWebSocketServer
