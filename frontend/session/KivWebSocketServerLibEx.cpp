#include "frontend/session/KivWebSocketServerLibEx.h"

#include "frontend/session/KivWebSocketClient.h"
#include "frontend/wss/KivWebSocketMain.h"
#include "syslib/KivSettings.h"

#include <malloc.h>

#include <chrono>
#include <cstring>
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
    active_.DeleteAll();
    closing_.DeleteAll();
}

void CKivWebSocketServerLibEx::OnConnected(uint64_t connectionId, const CKivString& remoteAddress, int remotePort) {
    if (reaper_.IsClosed()) reaper_.AttachToThread();
    CKivWebSocketClient* client = new (std::nothrow) CKivWebSocketClient(this, connectionId, remoteAddress, remotePort);
    if (!client) {
        RefuseClient(connectionId);
        return;
    }
    bool started = client->KivSystemLib::CKivRunnableUILib::AttachToThread() && client->StartThread(0);
    if (started && active_.Insert(connectionId, client)) return;
    delete client;  // detaches, stops and waits for its thread
    // No thread, descriptor or memory for this one: it alone is refused.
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
    char* copy = new char[length > 0 ? length : 1];
    if (length > 0) std::memcpy(copy, text.GetText(), length);
    if (client->PostThreadData(kClientMsgText, reinterpret_cast<uint64_t>(copy), length)) return;
    delete[] copy;
    // The session's queue is full (or its thread no longer takes texts):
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
        delete client;
        return;
    }
    // The session ends now; a thread that no longer takes records has
    // nothing left to end.
    if (!client->BeginEnd(StopTimeoutMs())) {
        closing_.RemoveKey(connectionId);
        delete client;
    }
}

void CKivWebSocketServerLibEx::OnClientEnded(uint64_t connectionId) {
    reaper_.PostRunnable(kReapClient, connectionId, 0, nullptr, true);
}

void CKivWebSocketServerLibEx::ReapClient(uint64_t connectionId) {
    CKivWebSocketClient* client = nullptr;
    if (!closing_.Lookup(connectionId, client) || !client->HasEnded()) return;
    closing_.RemoveKey(connectionId);
    client->KivSystemLib::CKivRunnableUILib::Close();
    client->AskThreadToEnd();
    client->WaitThreadEnd();
    delete client;
    ReturnFreedMemory();
}

void CKivWebSocketServerLibEx::ReturnFreedMemory() {
    // The sessions' memory was freed on their own threads, and the allocator
    // keeps freed pages until asked: once the last closing client is gone
    // (at most once a second), the free pages go back to the system, so that
    // a storm of connections leaves the process as large as it was.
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
    if (code == kReapClient) owner_->ReapClient(value);
}

void CKivWebSocketServerLibEx::OnTimer(int timerId) {
    if (timerId != kTimerClientSweep) return;
    auto pos = closing_.BeforeStart();
    uint64_t id = 0;
    CKivWebSocketClient* client = nullptr;
    while (closing_.GetNextAssoc(pos, id, client)) {
        switch (client->GetCloseState()) {
        case kCloseJustDisconnected:
            client->SetCloseState(kCloseMarked);
            break;
        case kCloseMarked:
            client->KivSystemLib::CKivRunnableUILib::Close();
            client->AskThreadToEnd();
            client->SetCloseState(kCloseStopping);
            break;
        default:
            closing_.RemoveKey(id);
            client->KivSystemLib::CKivRunnableUILib::Close();
            client->AskThreadToEnd();
            client->WaitThreadEnd();
            delete client;
            break;
        }
    }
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
    // their accounts are un-registered while their threads still serve the
    // answers, for at most the stop time-out.
    const int timeoutMs = StopTimeoutMs();
    std::vector<CKivWebSocketClient*> waiting;
    for (CKivWebSocketClient* c : clients)
        if (c->BeginEnd(timeoutMs)) waiting.push_back(c);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (CKivWebSocketClient* c : waiting) {
        while (!c->HasEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Then every thread is asked, so that they end side by side.
    for (CKivWebSocketClient* c : clients) {
        c->KivSystemLib::CKivRunnableUILib::Close();
        c->AskThreadToEnd();
    }
    for (CKivWebSocketClient* c : clients) c->WaitThreadEnd();
    for (CKivWebSocketClient* c : clients) delete c;
    active_.RemoveAll();
    closing_.RemoveAll();
}

} // namespace KivWebSocketServer
