#include "frontend/session/KivWebSocketServerLibEx.h"

#include "frontend/session/KivWebSocketClient.h"
#include "frontend/wss/KivWebSocketMain.h"
#include "platform/KivLog.h"
#include "syslib/KivSettings.h"

#include <malloc.h>

#include <chrono>
#include <new>
#include <thread>
#include <vector>

namespace KivWebSocketServer {

using KivSystemLib::CKivString;

CKivWebSocketServerLibEx::CKivWebSocketServerLibEx() {
    active_.InitHashTable(kClientBuckets, false);
    closing_.InitHashTable(kClientBuckets, false);
}

CKivWebSocketServerLibEx::~CKivWebSocketServerLibEx() {
    StopAllTimers();
    // No session may call its handle once the handles go.
    workers_.Stop();
    DeleteAllClients();
}

void CKivWebSocketServerLibEx::Orphan(CKivWebSocketClient* client) {
    client->SetCloseState(kCloseStopping);
    client->GetWorker()->PostDestroy(client->GetConnectionId());
    orphans_.push_back(client);
}

void CKivWebSocketServerLibEx::DeleteAllClients() {
    for (CKivWebSocketClient* client : orphans_) delete client;
    orphans_.clear();
    for (CKivClientTable* table : {&active_, &closing_}) {
        auto pos = table->BeforeStart();
        CKivWebSocketClient* client = nullptr;
        while (table->GetNextAssoc(pos, client)) delete client;
        table->RemoveAll();
    }
}

void CKivWebSocketServerLibEx::OnConnected(uint64_t connectionId, const CKivString& remoteAddress, int remotePort) {
    if (reaper_.IsClosed()) reaper_.AttachToThread();
    CKivSessionWorker* worker = workers_.Pick();
    CKivWebSocketClient* existing = nullptr;
    CKivWebSocketClient* client = worker && !active_.Lookup(connectionId, existing)
                                      ? new (std::nothrow) CKivWebSocketClient(this, connectionId, remoteAddress, remotePort)
                                      : nullptr;
    if (!client) {
        RefuseClient(connectionId);
        return;
    }
    client->SetWorker(worker);
    if (client->KivSystemLib::CKivRunnableUILib::AttachToThread() && worker->PostOpen(client)) {
        if (active_.Insert(connectionId, client)) {
            ++worker->load;
            return;
        }
        // No memory for the table: the worker has the session already, so
        // it is destroyed there, and the handle is kept until the workers stop.
        Orphan(client);
        RefuseClient(connectionId);
        return;
    }
    delete client;
    // No worker, descriptor or memory for this one: it alone is refused.
    RefuseClient(connectionId);
}

void CKivWebSocketServerLibEx::RefuseClient(uint64_t connectionId) {
    if (GetMain()) GetMain()->RefuseConnection(connectionId, kStatusTryAgainLater, kTryAgainLater);
}

void CKivWebSocketServerLibEx::OnText(uint64_t connectionId, const CKivString& text) {
    CKivWebSocketClient* client = nullptr;
    if (!active_.Lookup(connectionId, client)) {
        if (GetMain()) GetMain()->TextHandled(connectionId);
        return;
    }
    const size_t length = static_cast<size_t>(text.GetLength());
    if (client->GetWorker()->PostText(client, text.GetText(), length)) return;
    // The session's quota is full (or its worker no longer takes texts):
    // this connection is closed instead of losing its requests silently.
    if (GetMain()) {
        GetMain()->TextHandled(connectionId);
        GetMain()->RefuseConnection(connectionId, kStatusPolicyViolation, kTooManyRequests);
    }
}

void CKivWebSocketServerLibEx::OnDisconnected(uint64_t connectionId) {
    std::optional<CKivWebSocketClient*> removed = active_.RemoveKey(connectionId);
    if (!removed) return;
    CKivWebSocketClient* client = *removed;
    client->SetCloseState(kCloseJustDisconnected);
    if (!closing_.Insert(connectionId, client)) {
        Orphan(client);
        return;
    }
    // The session ends now; a worker that no longer takes records has
    // destroyed its sessions already.
    if (!client->GetWorker()->PostEnd(connectionId, StopTimeoutMs())) DeleteClient(connectionId);
}

void CKivWebSocketServerLibEx::OnClientEnded(uint64_t connectionId) {
    reaper_.PostRunnable(kReapClient, connectionId, 0, nullptr, true);
}

void CKivWebSocketServerLibEx::OnSessionDestroyed(uint64_t connectionId) {
    reaper_.PostRunnable(kReapDestroyed, connectionId, 0, nullptr, true);
}

void CKivWebSocketServerLibEx::RefuseFromWorker(uint64_t connectionId) {
    reaper_.PostRunnable(kReapRefuse, connectionId, 0, nullptr, true);
}

void CKivWebSocketServerLibEx::ReapClient(uint64_t connectionId) {
    CKivWebSocketClient* client = nullptr;
    if (!closing_.Lookup(connectionId, client) || !client->HasEnded()) return;
    client->SetCloseState(kCloseStopping);
    if (!client->GetWorker()->PostDestroy(connectionId)) DeleteClient(connectionId);
}

void CKivWebSocketServerLibEx::DeleteClient(uint64_t connectionId) {
    std::optional<CKivWebSocketClient*> removed = closing_.RemoveKey(connectionId);
    if (!removed) return;
    CKivWebSocketClient* client = *removed;
    if (client->GetWorker() && client->GetWorker()->load) --client->GetWorker()->load;
    delete client;
    ReturnFreedMemory();
}

void CKivWebSocketServerLibEx::ReturnFreedMemory() {
    // The allocator keeps freed pages until asked: once the last closing
    // client is gone (at most once a second), the free pages go back to the
    // system, so that a storm of connections leaves the process as large as
    // it was.
    if (!closing_.IsEmpty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastTrim_ < std::chrono::seconds(1)) return;
    lastTrim_ = now;
    malloc_trim(0);
}

int CKivWebSocketServerLibEx::StopTimeoutMs() {
    return static_cast<int>(
        KivSystemLib::CKivSettings::GetInt("session.stop_timeout_ms", kDefaultStopTimeoutMs, 0, 60000));
}

void CKivClientReaper::OnRunnable(int code, uint64_t value, uint64_t data, KivSystemLib::CKivRunnableNodeUI* payload) {
    (void)data;
    (void)payload;
    switch (code) {
    case kReapClient: owner_->ReapClient(value); break;
    case kReapDestroyed: owner_->DeleteClient(value); break;
    case kReapRefuse:
        if (owner_->GetMain()) owner_->GetMain()->RefuseConnection(value, kStatusTryAgainLater, kTryAgainLater);
        break;
    default: break;
    }
}

void CKivWebSocketServerLibEx::OnTimer(int timerId) {
    if (timerId != kTimerClientSweep) return;
    auto pos = closing_.BeforeStart();
    uint64_t id = 0;
    CKivWebSocketClient* client = nullptr;
    std::vector<uint64_t> gone;
    while (closing_.GetNextAssoc(pos, id, client)) {
        switch (client->GetCloseState()) {
        case kCloseJustDisconnected:
            client->SetCloseState(kCloseMarked);
            break;
        default:
            // Never reported its end (marked), or its worker has not yet
            // confirmed the destroy: the worker is asked (again).
            if (client->GetCloseState() == kCloseStopping)
                KIV_LOG_WARNING("#%llu: the session's worker has not confirmed its end; asking again",
                                static_cast<unsigned long long>(id));
            client->SetCloseState(kCloseStopping);
            if (!client->GetWorker()->PostDestroy(id)) gone.push_back(id);
            break;
        }
    }
    for (uint64_t g : gone) DeleteClient(g);
}

void CKivWebSocketServerLibEx::StopAllClients() {
    // The active clients and those still closing, all under one deadline: the
    // stop waits at most the stop time-out in all, however many tables.
    std::vector<CKivWebSocketClient*> clients;
    for (CKivClientTable* table : {&active_, &closing_}) {
        auto pos = table->BeforeStart();
        CKivWebSocketClient* client = nullptr;
        while (table->GetNextAssoc(pos, client)) clients.push_back(client);
    }
    // Every session ends first, side by side: their calls get their BYE and
    // their accounts are un-registered while their workers still serve the
    // answers, for at most the stop time-out.
    const int timeoutMs = StopTimeoutMs();
    std::vector<CKivWebSocketClient*> waiting;
    for (CKivWebSocketClient* c : clients)
        if (c->GetWorker()->PostEnd(c->GetConnectionId(), timeoutMs)) waiting.push_back(c);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (CKivWebSocketClient* c : waiting) {
        while (!c->HasEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Then the workers stop, side by side, each destroying the sessions
    // still on it; only then do the handles go.
    workers_.Stop();
    DeleteAllClients();
}

} // namespace KivWebSocketServer
