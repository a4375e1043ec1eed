// The WebSocket glue between the secure WebSocket server, whose handlers run
// on its own I/O thread, and the server worker thread, on which everything
// else of the front end runs.
//
// The I/O thread's handlers touch only the connection registry and the
// global send lock; open, message and close become runnable records (codes
// 103, 104, 105) delivered on the server worker thread, where the glue
// filters the keep-alive word and hands the rest to its owner. The glue also
// sends event texts and runs the keep-alive cycle (timers 2001, 2002, 2012):
// the word is sent to every connection twice, and at the third step every
// connection that has not sent it back since the previous third step is
// closed with status 1000.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/KivSync.h"
#include "syslib/KivRunnableUI.h"
#include "syslib/KivString.h"
#include "syslib/KivTimerTick.h"

namespace KivWebSocketServer {

class CKivConnectionRegistry;
class CKivWebSocketServerLib;
class Connection;
class Message;
class SocketServer;

// The keep-alive word, exchanged in both directions.
constexpr const char* kKeepAliveWord = "KivWebPhoneALIVE";

// Runnable codes posted from the I/O thread.
constexpr int kRunnableConnected = 103;
constexpr int kRunnableText = 104;
constexpr int kRunnableDisconnected = 105;

// Keep-alive timers.
constexpr int kTimerAliveFirst = 2001;
constexpr int kTimerAliveSecond = 2002;
constexpr int kTimerAliveCheck = 2012;

constexpr int kDefaultKeepAlivePeriodMs = 20000;

// Close statuses and reasons of the connections that the gateway closes: a
// browser that stopped answering the keep-alive, one whose requests would
// exceed its bound, one for which no session could be made, and every
// browser when the gateway stops.
constexpr int kStatusNormal = 1000;
constexpr int kStatusGoingAway = 1001;
constexpr int kStatusPolicyViolation = 1008;
constexpr int kStatusTryAgainLater = 1013;
constexpr const char* kKeepAliveMissed = "keep-alive missed";
constexpr const char* kGatewayStopping = "gateway stopping";
constexpr const char* kTooManyRequests = "too many requests";
constexpr const char* kTryAgainLater = "try again later";

struct SCloseReason {
    int status;
    const char* reason;
};

inline constexpr SCloseReason kCloseReasons[] = {
    {kStatusNormal, kKeepAliveMissed},
    {kStatusGoingAway, kGatewayStopping},
    {kStatusPolicyViolation, kTooManyRequests},
    {kStatusTryAgainLater, kTryAgainLater},
};

// How long a stop waits for the browsers to answer its close frames.
constexpr int kStopCloseWaitMs = 1000;

// The keep-alive period in seconds: the setting "wss.keepalive_seconds"
// (20 by default, 4 to 3600).
int KeepAlivePeriodSeconds();

// The payload of codes 103 (remote address and port) and 104 (message text).
class CKivRunnableDataWSS : public KivSystemLib::CKivRunnableNodeUI {
public:
    KivSystemLib::CKivString text;
    uint16_t port = 0;
};

class CKivRunnableWSS : public KivSystemLib::CKivRunnableUILib {
public:
    // Delivers 103, 104 and 105; ignores other codes.
    void OnRunnable(int code, uint64_t value, uint64_t data, KivSystemLib::CKivRunnableNodeUI* payload) override;

    virtual void OnConnected(uint64_t connectionId, const KivSystemLib::CKivString& remoteAddress,
                             int remotePort) = 0;
    virtual void OnText(uint64_t connectionId, const KivSystemLib::CKivString& text) = 0;
    virtual void OnDisconnected(uint64_t connectionId) = 0;
};

class CWebSocketWSS : public CKivRunnableWSS, public KivSystemLib::CKivTimerTickLib {
public:
    explicit CWebSocketWSS(CKivConnectionRegistry* registry) : registry_(registry) {}

    void OnConnected(uint64_t connectionId, const KivSystemLib::CKivString& remoteAddress, int remotePort) override;
    // The exact keep-alive word clears the connection's alive flag and goes no
    // further; every other text is forwarded.
    void OnText(uint64_t connectionId, const KivSystemLib::CKivString& text) override;
    void OnDisconnected(uint64_t connectionId) override;

    virtual void ForwardConnected(uint64_t connectionId, const KivSystemLib::CKivString& remoteAddress,
                                  int remotePort) = 0;
    virtual void ForwardText(uint64_t connectionId, const KivSystemLib::CKivString& text) = 0;
    virtual void ForwardDisconnected(uint64_t connectionId) = 0;

protected:
    CKivConnectionRegistry* registry_;
};

class CKivWebSocketMain : public CWebSocketWSS {
public:
    CKivWebSocketMain(CKivWebSocketServerLib* owner, CKivConnectionRegistry* registry);
    // Stops.
    ~CKivWebSocketMain() override;

    // On the server worker thread. Stops what runs, reads the certificate
    // input (empty: the installation's default chain and key, the settings
    // "wss.cert_pem" and "wss.key_pem" (PEM or "file:PATH"), or, when both
    // are unset, a self-signed pair made once per process (only one of them
    // set fails the start); a text holding
    // a private key block and a certificate block: the PEM itself; anything
    // else: the path of a PEM file, of which 16,000 bytes at most are read),
    // makes the server and starts its I/O thread, which binds and listens on
    // the bind address (SetBindAddress; every local IPv4 address when empty)
    // with the path as the endpoint's pattern ("/" when empty). False when the input can't be read or holds no usable
    // chain and key, or the thread can't start.
    // The endpoint and the listening socket are made before the thread
    // starts: a path that is no valid expression, a port outside 0..65535
    // or one that can't be bound fail the start too (GetStartError says why).
    bool Start(int port, const KivSystemLib::CKivString& certificate, const KivSystemLib::CKivString& path);
    enum class StartError { None, Certificate, Pattern, Listen, Thread };
    // The address that the next start binds (an IPv4 or IPv6 address text;
    // empty: every local IPv4 address). One that is no address, or not this
    // machine's, fails the start as a listen failure.
    void SetBindAddress(const std::string& address) { bindAddress_ = address; }
    // On the server worker thread, while running: reads the certificate input
    // as Start does and makes it the TLS context of the connections accepted
    // from now on; open connections keep theirs. False (the current one kept)
    // when not running or the input can't be read or holds no usable pair.
    bool ReloadCertificate(const KivSystemLib::CKivString& certificate);
    // Why the last start failed (None after a successful one).
    StartError GetStartError() const { return startError_; }
    // Closes every connection with 1001 "gateway stopping" (waiting a moment
    // for the answers), stops the keep-alive, the transport and its I/O
    // thread (waiting for it) and empties the registry. Nothing when not
    // running.
    void Stop();
    // Clears every alive flag; disabled: stops the cycle; enabled: period
    // max(seconds, 4) s and arms the first step. Always true.
    bool KeepAlive(bool enable, int seconds);
    // One unfragmented text frame under the global send lock; false (nothing
    // sent) when not running.
    bool SendText(const std::shared_ptr<Connection>& connection, const KivSystemLib::CKivString& text);
    // The event-text send of a browser session, on the server worker thread:
    // dropped silently when not running or when the id is not registered.
    bool SendTextTo(uint64_t connectionId, const KivSystemLib::CKivString& text);
    // Removes the id from the registry and, when it was there, sends a close
    // frame with status 1000 (under the global send lock).
    void CloseConnection(uint64_t connectionId);
    // Any thread: removes the id from the registry and, when it was there,
    // sends a close frame with this status and reason and posts the
    // connection's disconnection to this object, as the close of the browser
    // would. False when the id was not registered.
    bool RefuseConnection(uint64_t connectionId, int status, const char* reason);
    // Any thread: a text of this connection has been handled (or dropped),
    // so it no longer counts against the connection's bound.
    void TextHandled(uint64_t connectionId);

    void OnTimer(int timerId) override;
    void SendAliveToAll();
    void CloseDeadConnections();
    // Sends every connection the close of a stopping gateway and waits up to
    // kStopCloseWaitMs for their answers.
    void CloseAllGoingAway();

    void ForwardConnected(uint64_t connectionId, const KivSystemLib::CKivString& remoteAddress,
                          int remotePort) override;
    void ForwardText(uint64_t connectionId, const KivSystemLib::CKivString& text) override;
    void ForwardDisconnected(uint64_t connectionId) override;

    bool IsRunning() const { return running_.load(); }
    int GetKeepAlivePeriodMs() const { return periodMs_; }
    // The endpoint pattern of the last start ("/" for an empty path).
    const std::string& GetPathPattern() const { return pathPattern_; }
    // The TCP port bound by the last successful start (0 while stopped);
    // useful when the port given was 0.
    unsigned short GetBoundPort() const { return boundPort_.load(); }
    CKivConnectionRegistry* GetRegistry() const { return registry_; }

    // Handlers of the transport, on the I/O thread.
    void OnOpen(const std::shared_ptr<Connection>& connection);
    void OnMessage(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Message>& message);
    void OnClose(const std::shared_ptr<Connection>& connection, int status, const std::string& reason);
    void OnError(const std::shared_ptr<Connection>& connection);

private:
    void RunServer();

    CKivWebSocketServerLib* owner_;
    std::unique_ptr<SocketServer> server_;
    std::atomic<bool> running_{false};
    std::thread ioThread_;
    int periodMs_ = kDefaultKeepAlivePeriodMs;
    std::string pathPattern_;
    std::string bindAddress_;
    std::atomic<unsigned short> boundPort_{0};
    StartError startError_ = StartError::None;
    uint32_t maxPendingTexts_ = 1000;
};

// The process-wide lock held around every frame and close that the glue sends.
KivPlatform::RecursiveLock& GlobalSendLock();

} // namespace KivWebSocketServer
