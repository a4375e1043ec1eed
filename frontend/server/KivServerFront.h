// What the server state drives of the WebSocket front: the secure WebSocket
// server with its glue, the owner of the connection clients with their two
// client tables, and the sweep timer of disconnected clients. Everything is
// called on the server worker thread.
#pragma once

namespace KivWebRTC {

class CKivServerFront {
public:
    virtual ~CKivServerFront() = default;

    // Starts the transport and its keep-alive; false when it cannot start,
    // with GetStartError giving the server error code to report.
    virtual bool Start(const char* listenIP, int listenPort, const char* certPem, const char* pathURL) = 0;
    virtual int GetStartError() const = 0;
    // The sweep of disconnected clients (timer 1001) on the front's timer tick.
    virtual void StartSweep(int periodMs) = 0;
    virtual void StopSweep() = 0;
    // Stops and deletes every client of the active table, then of the closing table.
    virtual void StopAllClients() = 0;
    // Stops the transport, its keep-alive and its I/O thread; empties the registry.
    virtual void StopServer() = 0;
    // The connection registry's entry count, read under its lock.
    virtual int GetConnectionCount() = 0;
    virtual bool KeepAlive(bool enable, int seconds) = 0;
    // While listening: the certificate input for new connections; false
    // (the current one kept) when it is not usable.
    virtual bool ReloadCertificate(const char* certPem) {
        (void)certPem;
        return false;
    }
    // The address the next Start binds; empty: every local IPv4 address.
    virtual void SetBindAddress(const char* address) { (void)address; }
};

// The front of this build, not listening. On the server worker thread.
CKivServerFront* CreateServerFront();

} // namespace KivWebRTC
