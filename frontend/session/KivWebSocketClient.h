// One browser connection's client: a worker thread of its own, on which the
// connection's whole browser session runs (created when the thread starts,
// deleted when it ends, with the thread's DTLS contexts), and a runnable on
// the server worker thread through which the session's event texts reach
// the browser.
//
// When the connection has gone (or the server stops) the session is ended on
// its thread at once: calls hung up, account un-registered. The thread keeps
// serving the SIP socket until the registrar has answered (its challenge
// answered too) or the end's time-out has passed, then the client reports
// that it has ended, so that its owner can release the thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "frontend/session/KivSessionOutput.h"
#include "syslib/KivRunnableUI.h"
#include "syslib/KivString.h"
#include "syslib/KivThreadUI.h"

namespace KivWebSocketServer {

class CKivWebSocketPhone;
class CKivWebSocketServerLibEx;

// The runnable code of an event text to send, and its payload.
constexpr int kClientRunnableSend = 101;

class CKivWebSocketClientDataUI : public KivSystemLib::CKivRunnableNodeUI {
public:
    KivSystemLib::CKivString text;
};

class CKivClientEndWatch;

class CKivWebSocketClient : public KivSystemLib::CKivThreadUILib,
                            public KivSystemLib::CKivRunnableUILib,
                            public CKivSessionOutput {
public:
    CKivWebSocketClient(CKivWebSocketServerLibEx* owner, uint64_t connectionId,
                        const KivSystemLib::CKivString& remoteAddress, int remotePort);
    // Detaches the runnable, stops the thread and waits for it (bounded and
    // then forced when the end request could not be posted).
    ~CKivWebSocketClient() override;

    // On the client's thread.
    void OnThreadStart() override;
    void OnThreadStop() override;
    void OnThreadMessage(int msgId, uint64_t value, uint64_t data) override;
    void OnThreadDataDropped(int msgId, uint64_t value, uint64_t data) override;
    // On the server worker thread: code 101 sends the event text.
    void OnRunnable(int code, uint64_t value, uint64_t data, KivSystemLib::CKivRunnableNodeUI* payload) override;

    // The session's output. SendEventText posts the text to the runnable
    // (any thread; the client's thread uses it); false when the runnable has
    // been detached. StopTimeoutMs is the setting "session.stop_timeout_ms".
    bool SendEventText(const KivSystemLib::CKivString& text) override;
    int StopTimeoutMs() const override;
    // Any thread: has the session end, waiting at most timeoutMs for the
    // answers its end needs. A second call can only shorten the wait. False
    // when the thread no longer takes records.
    bool BeginEnd(int timeoutMs);
    // The session's end is done (or its time-out passed); the owner then
    // hears of it through OnClientEnded.
    bool HasEnded() const { return ended_.load(); }
    // On the client's thread: the end's progress (the watch timer).
    void CheckEnd();
    // On the client's thread: a second Initialize's progress (the watch
    // timer); runs the requests held behind it once it has run.
    void CheckRestart();
    // Asks the thread to end unless asked already.
    void AskThreadToEnd();
    // Waits for the thread as the sweep's last step does.
    void WaitThreadEnd();

    uint64_t GetConnectionId() const { return connectionId_; }
    const KivSystemLib::CKivString& GetRemoteAddress() const { return remoteAddress_; }
    int GetRemotePort() const { return remotePort_; }
    int GetCloseState() const { return closeState_; }
    void SetCloseState(int state) { closeState_ = state; }
    // The session; touch it only on the client's thread.
    CKivWebSocketPhone* GetSession() const { return session_; }

private:
    CKivWebSocketPhone* session_ = nullptr;
    CKivWebSocketServerLibEx* owner_;
    uint64_t connectionId_;
    KivSystemLib::CKivString remoteAddress_;
    int remotePort_;
    int closeState_ = 0;
    bool endAsked_ = false;
    bool threadDone_ = false;
    // The end of the session, on the client's thread.
    CKivClientEndWatch* endWatch_ = nullptr;
    bool ending_ = false;
    int64_t endDeadlineMs_ = 0;
    std::atomic<bool> ended_{false};
    // Requests received while a second Initialize waits.
    struct HeldText {
        char* bytes;
        size_t length;
    };
    std::deque<HeldText> held_;
    void RunText(char* bytes, size_t length);
    void DropHeldTexts();
};

} // namespace KivWebSocketServer
