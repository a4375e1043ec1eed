// One browser connection's client: a worker thread of its own, on which the
// connection's whole browser session runs (created when the thread starts,
// deleted when it ends, with the thread's DTLS contexts), and a runnable on
// the server worker thread through which the session's event texts reach
// the browser.
#pragma once

#include <cstdint>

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

class CKivWebSocketClient : public KivSystemLib::CKivThreadUILib, public KivSystemLib::CKivRunnableUILib {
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

    // Posts an event text to the runnable (any thread; the client's thread
    // uses it). False when the runnable has been detached.
    bool PostEventText(const KivSystemLib::CKivString& text);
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
};

} // namespace KivWebSocketServer
