// The owner side of the WebSocket glue: the class that receives the
// connection events of the secure WebSocket server on the server worker
// thread. It creates the process's connection registry and the glue object
// (CKivWebSocketMain) and deletes both when it is destroyed.
#pragma once

#include <cstdint>

#include "syslib/KivString.h"

namespace KivWebSocketServer {

class CKivWebSocketMain;
class CKivConnectionRegistry;

class CKivWebSocketServerLib {
public:
    CKivWebSocketServerLib();
    // Stops the transport, then deletes the glue and the registry.
    virtual ~CKivWebSocketServerLib();
    CKivWebSocketServerLib(const CKivWebSocketServerLib&) = delete;
    CKivWebSocketServerLib& operator=(const CKivWebSocketServerLib&) = delete;

    // Called on the server worker thread, in the order the I/O thread saw them.
    virtual void OnConnected(uint64_t connectionId, const KivSystemLib::CKivString& remoteAddress,
                             int remotePort) = 0;
    virtual void OnText(uint64_t connectionId, const KivSystemLib::CKivString& text) = 0;
    virtual void OnDisconnected(uint64_t connectionId) = 0;

    // On the server worker thread: starts the transport (listenIp is not
    // used: the server binds the glue's bind address, by default every local
    // IPv4 address), clears every
    // alive flag and arms the keep-alive cycle with a 20-second period.
    // False when the transport could not start.
    bool Start(const KivSystemLib::CKivString& listenIp, int listenPort,
               const KivSystemLib::CKivString& certificate, const KivSystemLib::CKivString& path);

    CKivWebSocketMain* GetMain() const { return main_; }
    CKivConnectionRegistry* GetRegistry() const { return registry_; }

private:
    CKivConnectionRegistry* registry_;
    CKivWebSocketMain* main_;
};

} // namespace KivWebSocketServer
