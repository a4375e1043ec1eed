// One browser session as its session worker holds it: the session itself
// (the phone), its registration scope, the requests held behind a second
// Initialize, and the watch of its end. Everything here runs on the worker,
// inside the session's scope, so the session's registrations stay its own
// and its log lines name its connection.
//
// When the connection has gone (or the server stops) the session is ended at
// once: calls hung up, account un-registered. The worker keeps serving the
// session's SIP socket until the registrar has answered (its challenge
// answered too) or the end's time-out has passed; then the handle reports
// the end to the server worker thread, which has the worker destroy the
// session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "syslib/KivRegistrationScope.h"

namespace KivWebSocketServer {

class CKivWebSocketClient;
class CKivWebSocketPhone;
class CKivSessionWatch;

class CKivWorkerSession {
public:
    // On the worker: builds the session in a scope of its own.
    explicit CKivWorkerSession(CKivWebSocketClient* client);
    // On the worker: ends what is left of the session in its scope, then the
    // scope, which removes and logs anything the session left registered.
    ~CKivWorkerSession();
    CKivWorkerSession(const CKivWorkerSession&) = delete;
    CKivWorkerSession& operator=(const CKivWorkerSession&) = delete;

    // A request text of the browser (run now, or held behind a second
    // Initialize).
    void OnText(std::string text);
    // The session ends, waiting at most timeoutMs for the answers its end
    // needs; a second call can only shorten the wait.
    void OnEnd(int timeoutMs);
    // The watch timer: the end's progress, and a second Initialize's.
    void CheckEnd();
    void CheckRestart();

    CKivWebSocketClient* GetClient() const { return client_; }
    KivSystemLib::CSysRegistrationScope* GetScope() const { return scope_.get(); }

private:
    void RunText(const std::string& text);
    void DropHeldTexts();

    CKivWebSocketClient* client_;
    std::unique_ptr<KivSystemLib::CSysRegistrationScope> scope_;
    CKivWebSocketPhone* session_ = nullptr;
    CKivSessionWatch* watch_ = nullptr;
    bool ending_ = false;  // its end has begun; the handle tells when it is done
    int64_t endDeadlineMs_ = 0;
    // Requests received while a second Initialize waits.
    std::deque<std::string> held_;
};

} // namespace KivWebSocketServer
