#include "frontend/wss/KivWebSocketServerLib.h"

#include "frontend/wss/KivConnectionRegistry.h"
#include "frontend/wss/KivWebSocketMain.h"

namespace KivWebSocketServer {

CKivWebSocketServerLib::CKivWebSocketServerLib()
    : registry_(new CKivConnectionRegistry()), main_(new CKivWebSocketMain(this, registry_)) {
    CKivConnectionRegistry::SetProcessRegistry(registry_);
}

CKivWebSocketServerLib::~CKivWebSocketServerLib() {
    delete main_;
    delete registry_;
}

bool CKivWebSocketServerLib::Start(const KivSystemLib::CKivString& listenIp, int listenPort,
                                   const KivSystemLib::CKivString& certificate,
                                   const KivSystemLib::CKivString& path) {
    (void)listenIp;
    if (!main_->Start(listenPort, certificate, path)) return false;
    // Clears every alive flag and arms the first step with the installation's period.
    main_->KeepAlive(true, KeepAlivePeriodSeconds());
    return true;
}

} // namespace KivWebSocketServer
