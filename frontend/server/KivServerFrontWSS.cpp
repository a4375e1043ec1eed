// The front of the gateway: the owner of the connection clients over the
// WebSocket glue and its transport.
#include "frontend/server/KivServerErrors.h"
#include "frontend/server/KivServerFront.h"
#include "frontend/session/KivWebSocketServerLibEx.h"
#include "frontend/wss/KivConnectionRegistry.h"
#include "frontend/wss/KivWebSocketMain.h"

namespace KivWebRTC {

namespace {

using KivWebSocketServer::CKivWebSocketServerLibEx;

class CKivServerFrontWSS final : public CKivServerFront {
public:
    bool Start(const char* listenIP, int listenPort, const char* certPem, const char* pathURL) override {
        return lib_.Start(CKivString(listenIP), listenPort, CKivString(certPem), CKivString(pathURL));
    }
    // The glue gives no code of its own for a failed start (certificate
    // input unreadable or unusable, I/O thread not started): it is reported
    // as a parameter that is not correct.
    int GetStartError() const override { return kServerErrParameter; }
    void StartSweep(int periodMs) override { lib_.StartTimer(KivWebSocketServer::kTimerClientSweep, periodMs); }
    void StopSweep() override { lib_.StopTimer(KivWebSocketServer::kTimerClientSweep); }
    void StopAllClients() override {
        lib_.StopAllClients(lib_.GetActiveClients());
        lib_.StopAllClients(lib_.GetClosingClients());
    }
    void StopServer() override {
        if (lib_.GetMain()) lib_.GetMain()->Stop();
    }
    int GetConnectionCount() override { return lib_.GetRegistry() ? lib_.GetRegistry()->GetCount() : 0; }
    bool KeepAlive(bool enable, int seconds) override {
        return lib_.GetMain() ? lib_.GetMain()->KeepAlive(enable, seconds) : false;
    }

private:
    CKivWebSocketServerLibEx lib_;
};

} // namespace

CKivServerFront* CreateServerFront() { return new CKivServerFrontWSS(); }

} // namespace KivWebRTC
