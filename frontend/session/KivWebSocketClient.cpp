#include "frontend/session/KivWebSocketClient.h"

#include "frontend/session/KivWebSocketServerLibEx.h"
#include "frontend/wss/KivWebSocketMain.h"
#include "platform/KivMessageQueue.h"

namespace KivWebSocketServer {

using KivSystemLib::CKivRunnableNodeUI;
using KivSystemLib::CKivString;

CKivWebSocketClient::CKivWebSocketClient(CKivWebSocketServerLibEx* owner, uint64_t connectionId,
                                         const CKivString& remoteAddress, int remotePort)
    : owner_(owner), connectionId_(connectionId), remoteAddress_(remoteAddress), remotePort_(remotePort) {}

CKivWebSocketClient::~CKivWebSocketClient() { KivSystemLib::CKivRunnableUILib::Close(); }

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

void CKivWebSocketClient::TextHandled() {
    if (owner_ && owner_->GetMain()) owner_->GetMain()->TextHandled(connectionId_);
}

void CKivWebSocketClient::MarkEnded() {
    if (ended_.exchange(true)) return;
    if (owner_) owner_->OnClientEnded(connectionId_);
}

bool CKivWebSocketClient::TakeRecordPlace() {
    // As many as one thread's queue took when each session had its own.
    if (queued_.load(std::memory_order_relaxed) >= KivPlatform::kQueueQuota) return false;
    queued_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace KivWebSocketServer
