// One browser connection's handle on the server worker thread: its session
// runs on a session worker (KivSessionWorker.h) and reaches the browser
// through this handle, which is the session's output. A runnable on the
// server worker thread carries the session's event texts to the browser.
//
// The handle outlives its session: it is deleted only once the session's
// worker has confirmed that the session is gone, so the session's output is
// valid for as long as the session can call it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frontend/session/KivSessionOutput.h"
#include "syslib/KivRunnableUI.h"
#include "syslib/KivString.h"

namespace KivWebSocketServer {

class CKivSessionWorker;
class CKivWebSocketServerLibEx;

// The runnable code of an event text to send, and its payload.
constexpr int kClientRunnableSend = 101;

class CKivWebSocketClientDataUI : public KivSystemLib::CKivRunnableNodeUI {
public:
    KivSystemLib::CKivString text;
};

class CKivWebSocketClient : public KivSystemLib::CKivRunnableUILib, public CKivSessionOutput {
public:
    CKivWebSocketClient(CKivWebSocketServerLibEx* owner, uint64_t connectionId,
                        const KivSystemLib::CKivString& remoteAddress, int remotePort);
    // Detaches the runnable.
    ~CKivWebSocketClient() override;

    // On the server worker thread: code 101 sends the event text.
    void OnRunnable(int code, uint64_t value, uint64_t data, KivSystemLib::CKivRunnableNodeUI* payload) override;

    // The session's output, called on the session's worker. SendEventText
    // posts the text to the runnable; false when the runnable has been
    // detached. StopTimeoutMs is the setting "session.stop_timeout_ms".
    bool SendEventText(const KivSystemLib::CKivString& text) override;
    int StopTimeoutMs() const override;

    // The worker: a request text of this connection has been run or dropped,
    // so it no longer counts against the connection's bound.
    void TextHandled();
    // The worker: the session's end is done (or its time-out passed); the
    // owner hears of it on the server worker thread.
    void MarkEnded();
    bool HasEnded() const { return ended_.load(); }

    // The session's own quota of records waiting on its worker: the server
    // worker thread takes a place for each record it posts, the worker
    // gives it back when it takes the record. False when the quota is full.
    bool TakeRecordPlace();
    void GiveRecordPlace() { queued_.fetch_sub(1, std::memory_order_relaxed); }

    uint64_t GetConnectionId() const { return connectionId_; }
    const KivSystemLib::CKivString& GetRemoteAddress() const { return remoteAddress_; }
    int GetRemotePort() const { return remotePort_; }
    // The server worker thread only.
    int GetCloseState() const { return closeState_; }
    void SetCloseState(int state) { closeState_ = state; }
    CKivSessionWorker* GetWorker() const { return worker_; }
    void SetWorker(CKivSessionWorker* worker) { worker_ = worker; }

private:
    CKivWebSocketServerLibEx* owner_;
    uint64_t connectionId_;
    KivSystemLib::CKivString remoteAddress_;
    int remotePort_;
    int closeState_ = 0;
    CKivSessionWorker* worker_ = nullptr;
    std::atomic<bool> ended_{false};
    std::atomic<size_t> queued_{0};
};

} // namespace KivWebSocketServer
