// Session workers: a fixed pool of worker threads (the setting
// "session.workers") on which every browser session runs. A session is
// given at connect to the worker with the fewest sessions and stays on it
// for life, so everything of one session still lives on one thread and
// needs no lock.
//
// The server worker thread addresses each record to a session by its
// connection (open, request text, end, destroy); a record for a session
// that is gone is dropped. Each session has its own quota of waiting
// records (its handle counts them); the worker's queue has only a large
// safety bound. A session is destroyed on its worker by a posted destroy,
// which the worker confirms to the server worker thread once the session
// and its registration scope are gone.
//
// A worker whose waits keep failing closes its sessions' connections (their
// browsers reconnect); nothing of it ends the process.
//
// Each worker makes its DTLS contexts at its start and frees them, with
// OpenSSL's state of the thread, at its end, after the sessions still on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "syslib/KivThreadUI.h"

namespace KivWebSocketServer {

class CKivWebSocketClient;
class CKivWebSocketServerLibEx;
class CKivWorkerSession;

// The default of "session.workers": a few busy workers relay more per core
// than one per core or one per session.
constexpr int kDefaultSessionWorkers = 4;

// Thread messages of a session worker (value: the connection id).
constexpr int kWorkerMsgOpen = 201;     // data: the handle (CKivWebSocketClient*)
constexpr int kWorkerMsgText = 202;     // data: the text (std::string*, owned by the record)
constexpr int kWorkerMsgEnd = 203;      // data: the end's time-out in ms
constexpr int kWorkerMsgDestroy = 204;  // the session goes; confirmed to the owner

// The safety bound of a worker's queue: far above what its sessions' own
// quotas let in.
constexpr size_t kWorkerQueueBound = 1000000;

class CKivSessionWorker : public KivSystemLib::CKivThreadUILib {
public:
    CKivSessionWorker(CKivWebSocketServerLibEx* owner, int index);
    ~CKivSessionWorker() override;

    // Any thread; false when the worker does not take records (nothing
    // then belongs to it).
    bool PostOpen(CKivWebSocketClient* client);
    // The text is posted for the session of this handle, within its quota.
    bool PostText(CKivWebSocketClient* client, const char* bytes, size_t length);
    bool PostEnd(uint64_t connectionId, int timeoutMs);
    bool PostDestroy(uint64_t connectionId);

    void OnThreadStart() override;
    void OnThreadStop() override;
    void OnThreadMessage(int msgId, uint64_t value, uint64_t data) override;
    void OnThreadDataDropped(int msgId, uint64_t value, uint64_t data) override;
    // The worker's waits keep failing: its sessions' sockets and timers are
    // not served, so their connections are closed ("try again later"); the
    // browsers reconnect to a worker that serves them. The process goes on.
    void OnThreadWaitFailing() override;

    // The sessions given to this worker and not yet confirmed gone; the
    // server worker thread's own count.
    size_t load = 0;

private:
    CKivWorkerSession* FindSession(uint64_t connectionId) const;
    void Destroy(uint64_t connectionId);

    CKivWebSocketServerLibEx* owner_;
    int index_;
    std::unordered_map<uint64_t, CKivWorkerSession*> sessions_;
};

class CKivSessionWorkerPool {
public:
    explicit CKivSessionWorkerPool(CKivWebSocketServerLibEx* owner) : owner_(owner) {}
    ~CKivSessionWorkerPool() { Stop(); }
    CKivSessionWorkerPool(const CKivSessionWorkerPool&) = delete;
    CKivSessionWorkerPool& operator=(const CKivSessionWorkerPool&) = delete;

    // On the server worker thread: the worker for a new session, the one
    // with the fewest sessions; the pool starts (the setting
    // "session.workers", 1 to 256, 4 by default) on first use. Null when no
    // worker runs.
    CKivSessionWorker* Pick();
    // Stops every worker and waits for it; the sessions still on a worker
    // are destroyed on it first. The pool starts again on the next Pick.
    void Stop();
    // The setting "session.workers".
    static int ConfiguredWorkers();
    const std::vector<std::unique_ptr<CKivSessionWorker>>& Workers() const { return workers_; }

private:
    CKivWebSocketServerLibEx* owner_;
    std::vector<std::unique_ptr<CKivSessionWorker>> workers_;
};

} // namespace KivWebSocketServer
