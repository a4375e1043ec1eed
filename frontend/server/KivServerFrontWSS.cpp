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
        // Port 0 would listen on a port that nobody asked for and nobody
        // could be told: refused like a port that can't be bound.
        if (listenPort < 1 || listenPort > 65535) {
            startError_ = kServerErrListen;
            return false;
        }
        if (lib_.Start(CKivString(listenIP), listenPort, CKivString(certPem), CKivString(pathURL))) return true;
        // A port that can't be bound is the listen failure; everything else
        // (certificate input unreadable or unusable, a path that is no valid
        // pattern, an I/O thread that can't start) is a parameter that is not
        // correct.
        startError_ = lib_.GetMain()->GetStartError() == KivWebSocketServer::CKivWebSocketMain::StartError::Listen
                          ? kServerErrListen
                          : kServerErrParameter;
        return false;
    }
    int GetStartError() const override { return startError_; }
    bool ReloadCertificate(const char* certPem) override {
        return lib_.GetMain() && lib_.GetMain()->ReloadCertificate(CKivString(certPem));
    }
    void SetBindAddress(const char* address) override {
        if (lib_.GetMain()) lib_.GetMain()->SetBindAddress(address ? address : "");
    }
    void StartSweep(int periodMs) override { lib_.StartTimer(KivWebSocketServer::kTimerClientSweep, periodMs); }
    void StopSweep() override { lib_.StopTimer(KivWebSocketServer::kTimerClientSweep); }
    void StopAllClients() override { lib_.StopAllClients(); }
    void StopServer() override {
        if (lib_.GetMain()) lib_.GetMain()->Stop();
    }
    int GetConnectionCount() override { return lib_.GetRegistry() ? lib_.GetRegistry()->GetCount() : 0; }
    bool KeepAlive(bool enable, int seconds) override {
        return lib_.GetMain() ? lib_.GetMain()->KeepAlive(enable, seconds) : false;
    }

private:
    CKivWebSocketServerLibEx lib_;
    int startError_ = kServerErrParameter;
};

} // namespace

CKivServerFront* CreateServerFront() { return new CKivServerFrontWSS(); }

} // namespace KivWebRTC
