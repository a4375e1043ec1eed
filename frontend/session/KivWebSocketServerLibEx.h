// The owner of every connection's session. On the server worker thread it
// gives each new browser connection a handle and a session on one of the
// session workers, and passes each received text to that session. When the
// connection is gone the session ends at once on its worker (its calls hung
// up, its account un-registered); as soon as that is done, or its time-out
// (the setting "session.stop_timeout_ms", 2,000 ms by default) has passed,
// the session's worker destroys it and confirms, and the handle is deleted.
// The 30-second sweep (timer 1001) stays as the safety net for a session
// that never reports its end: marked on its first tick, destroyed on its
// worker on the second (the handle goes once the worker confirms), and its
// destroy asked again on each later tick until it is confirmed. A
// connection for which no session can be made (no worker, no memory) is
// closed; the process goes on.
//
// Only the server worker thread touches the two client tables; they need no
// lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "frontend/session/KivSessionWorker.h"
#include "frontend/wss/KivWebSocketServerLib.h"
#include "syslib/KivHash.h"
#include "syslib/KivRunnableUI.h"
#include "syslib/KivTimerTick.h"

namespace KivWebSocketServer {

class CKivWebSocketClient;
class CKivWebSocketServerLibEx;

// The sweep timer of the closing clients and its period.
constexpr int kTimerClientSweep = 1001;
constexpr int kClientSweepPeriodMs = 30000;

// The reaper's runnable codes (value: connection id): a session has ended;
// a session's worker has destroyed it; a worker asks for a connection to be
// closed.
constexpr int kReapClient = 101;
constexpr int kReapDestroyed = 102;
constexpr int kReapRefuse = 103;

// The default of "session.stop_timeout_ms": how long the end of a session
// (disconnection or the server's stop) waits for the SIP answers it needs.
constexpr int kDefaultStopTimeoutMs = 2000;

// Close states of a client in the closing table.
constexpr int kCloseJustDisconnected = 0;
constexpr int kCloseMarked = 1;
constexpr int kCloseStopping = -1;

using CKivClientTable = KivSystemLib::CKivHash<uint64_t, uint64_t, CKivWebSocketClient*>;

// Brings the sessions' reports to the server worker thread.
class CKivClientReaper : public KivSystemLib::CKivRunnableUILib {
public:
    explicit CKivClientReaper(CKivWebSocketServerLibEx* owner) : owner_(owner) {}
    void OnRunnable(int code, uint64_t value, uint64_t data, KivSystemLib::CKivRunnableNodeUI* payload) override;

private:
    CKivWebSocketServerLibEx* owner_;
};

class CKivWebSocketServerLibEx : public CKivWebSocketServerLib, public KivSystemLib::CKivTimerTickLib {
public:
    static constexpr uint32_t kClientBuckets = 4096;

    CKivWebSocketServerLibEx();
    // Stops the session workers (the sessions still on them are destroyed
    // there), then deletes every handle of both tables, the glue and the
    // registry.
    ~CKivWebSocketServerLibEx() override;

    void OnConnected(uint64_t connectionId, const KivSystemLib::CKivString& remoteAddress,
                     int remotePort) override;
    void OnText(uint64_t connectionId, const KivSystemLib::CKivString& text) override;
    void OnDisconnected(uint64_t connectionId) override;
    // Timer 1001: one sweep tick over the closing table.
    void OnTimer(int timerId) override;

    // Ends the session of every client, active or closing (its calls and
    // account, waiting at most the stop time-out in all for their answers),
    // then stops the session workers (waiting for them) and deletes every
    // handle; both tables stay usable, and the workers start again with the
    // next connection.
    void StopAllClients();
    // Any thread: the session of this connection has ended.
    void OnClientEnded(uint64_t connectionId);
    // Any thread: a worker has destroyed the session of this connection.
    void OnSessionDestroyed(uint64_t connectionId);
    // Any thread: a worker could not keep this connection's session.
    void RefuseFromWorker(uint64_t connectionId);
    // On the server worker thread: has the worker destroy the closing
    // session of this connection when it has ended.
    void ReapClient(uint64_t connectionId);
    // On the server worker thread: the worker confirmed; the handle goes.
    void DeleteClient(uint64_t connectionId);
    // The setting "session.stop_timeout_ms" (0 to 60,000; default 2,000).
    static int StopTimeoutMs();

    CKivClientTable& GetActiveClients() { return active_; }
    CKivClientTable& GetClosingClients() { return closing_; }
    CKivSessionWorkerPool& GetWorkers() { return workers_; }

private:
    void RefuseClient(uint64_t connectionId);
    void ReturnFreedMemory();
    void DeleteAllClients();
    // A handle that no table could take (no memory): its session is
    // destroyed, and the handle is deleted once the workers have stopped.
    void Orphan(CKivWebSocketClient* client);

    CKivClientTable active_;
    CKivClientTable closing_;
    std::vector<CKivWebSocketClient*> orphans_;
    CKivClientReaper reaper_{this};
    CKivSessionWorkerPool workers_{this};
    std::chrono::steady_clock::time_point lastTrim_{};
};

} // namespace KivWebSocketServer
