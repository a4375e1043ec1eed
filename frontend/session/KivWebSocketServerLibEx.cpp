#include "frontend/session/KivWebSocketServerLibEx.h"

#include "frontend/session/KivWebSocketClient.h"

#include <cstring>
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
    auto* client = new CKivWebSocketClient(this, connectionId, remoteAddress, remotePort);
    bool started = client->KivSystemLib::CKivRunnableUILib::AttachToThread() && client->StartThread(0);
    if (started && active_.Insert(connectionId, client)) return;
    delete client;  // detaches, stops and waits for its thread
}

void CKivWebSocketServerLibEx::OnText(uint64_t connectionId, const CKivString& text) {
    CKivWebSocketClient* client = nullptr;
    if (!active_.Lookup(connectionId, client)) return;
    const size_t length = static_cast<size_t>(text.GetLength());
    char* copy = new char[length > 0 ? length : 1];
    if (length > 0) std::memcpy(copy, text.GetText(), length);
    if (!client->PostThreadData(kClientMsgText, reinterpret_cast<uint64_t>(copy), length)) delete[] copy;
}

void CKivWebSocketServerLibEx::OnDisconnected(uint64_t connectionId) {
    std::optional<CKivWebSocketClient*> removed = active_.RemoveKey(connectionId);
    if (!removed) return;
    CKivWebSocketClient* client = *removed;
    client->PostThreadData(kClientMsgUnRegister, 0, 0);
    client->SetCloseState(kCloseJustDisconnected);
    if (!closing_.Insert(connectionId, client)) delete client;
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

void CKivWebSocketServerLibEx::StopAllClients(CKivClientTable& table) {
    std::vector<CKivWebSocketClient*> clients;
    auto pos = table.BeforeStart();
    CKivWebSocketClient* client = nullptr;
    while (table.GetNextAssoc(pos, client)) clients.push_back(client);
    // Every thread is asked first, so that they end side by side.
    for (CKivWebSocketClient* c : clients) {
        c->KivSystemLib::CKivRunnableUILib::Close();
        c->AskThreadToEnd();
    }
    for (CKivWebSocketClient* c : clients) c->WaitThreadEnd();
    for (CKivWebSocketClient* c : clients) delete c;
    table.RemoveAll();
}

} // namespace KivWebSocketServer
