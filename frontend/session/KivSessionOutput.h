// Where a browser session's results go: the event texts for its browser, and
// the end time-out that a second Initialize waits for the old account. The
// session calls it only on its own thread; whoever runs the session (the
// connection's client) implements it, so the session knows nothing of
// threads, queues or connections.
#pragma once

#include "syslib/KivString.h"

namespace KivWebSocketServer {

class CKivSessionOutput {
public:
    // Hands one event text on towards the browser; true when it was accepted.
    virtual bool SendEventText(const KivSystemLib::CKivString& text) = 0;
    // How long the end of an account waits for the registrar's answers (its
    // challenge answered too), in ms.
    virtual int StopTimeoutMs() const = 0;

protected:
    ~CKivSessionOutput() = default;
};

} // namespace KivWebSocketServer
