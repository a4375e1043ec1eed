// The owner of every connection client. On the server worker thread it makes
// a client with its own worker thread for each new browser connection,
// passes each received text to that thread, and when the connection is gone
// has the browser's SIP account unregistered at once and tears the client
// down over three ticks of the 30-second sweep (timer 1001): marked on the
// first, its thread asked to end on the second, deleted on the third.
//
// Only the server worker thread touches the two client tables; they need no
// lock.
#pragma once

#include <cstdint>

#include "frontend/wss/KivWebSocketServerLib.h"
#include "syslib/KivHash.h"
#include "syslib/KivTimerTick.h"

namespace KivWebSocketServer {

class CKivWebSocketClient;

// The sweep timer of the closing clients and its period.
constexpr int kTimerClientSweep = 1001;
constexpr int kClientSweepPeriodMs = 30000;

// Thread messages of a client's thread.
constexpr int kClientMsgText = 101;        // value: text bytes (owned by the record), data: length
constexpr int kClientMsgUnRegister = 102;  // the SIP account unregisters

// Close states of a client in the closing table.
constexpr int kCloseJustDisconnected = 0;
constexpr int kCloseMarked = 1;
constexpr int kCloseStopping = -1;

using CKivClientTable = KivSystemLib::CKivHash<uint64_t, uint64_t, CKivWebSocketClient*>;

class CKivWebSocketServerLibEx : public CKivWebSocketServerLib, public KivSystemLib::CKivTimerTickLib {
public:
    static constexpr uint32_t kClientBuckets = 4096;

    CKivWebSocketServerLibEx();
    // Deletes every client of both tables (each stops and joins its thread),
    // then the glue and the registry.
    ~CKivWebSocketServerLibEx() override;

    void OnConnected(uint64_t connectionId, const KivSystemLib::CKivString& remoteAddress,
                     int remotePort) override;
    void OnText(uint64_t connectionId, const KivSystemLib::CKivString& text) override;
    void OnDisconnected(uint64_t connectionId) override;
    // Timer 1001: one sweep tick over the closing table.
    void OnTimer(int timerId) override;

    // Stops every client's thread (waiting for it) and deletes every client;
    // the table stays usable.
    void StopAllClients(CKivClientTable& table);

    CKivClientTable& GetActiveClients() { return active_; }
    CKivClientTable& GetClosingClients() { return closing_; }

private:
    CKivClientTable active_;
    CKivClientTable closing_;
};

} // namespace KivWebSocketServer
