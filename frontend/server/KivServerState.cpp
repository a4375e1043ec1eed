#include "frontend/server/KivServerState.h"

#include "frontend/server/KivNameService.h"
#include "frontend/server/KivServerErrors.h"
#include "webrtc/route/KivNetworkRouteLib.h"
#include "webrtc/session/KivBridgeSettings.h"
#include "webrtc/srtp/KivSrtpLibrary.h"

namespace KivWebRTC {

CKivServerState::CKivServerState(CKivServerFront* front) : front_(front) {}

CKivServerState::~CKivServerState() { Stop(); }

void CKivServerState::ReleaseSrtp() {
    if (srtpStarted_) {
        CKivSrtpLibrary::Stop();
        srtpStarted_ = false;
    }
}

void CKivServerState::Stop() {
    running_ = 0;
    // The sessions are ended before the SRTP library and the route table go,
    // so no session thread protects media after the library's shutdown or
    // reads a table that is being freed.
    front_->StopSweep();
    front_->StopAllClients();
    front_->StopServer();
    ReleaseSrtp();
    DeleteNetworkRouteTable();
}

bool CKivServerState::Start(const char* listenIP, int listenPort, const char* certPem, const char* pathURL) {
    Stop();
    listenIP_ = listenIP;  // null gives the empty text
    listenPort_ = listenPort;
    CreateNetworkRouteTable();
    SetListenAddressWebRTC(listenIP_);
    if (!CKivSrtpLibrary::Start()) {
        errorCode_ = kServerErrSrtp;
        return false;
    }
    srtpStarted_ = true;
    front_->StartSweep(kClientSweepPeriodMs);
    if (!front_->Start(listenIP_.GetText(), listenPort, certPem ? certPem : "", pathURL ? pathURL : "")) {
        errorCode_ = front_->GetStartError();
        ReleaseSrtp();
        DeleteNetworkRouteTable();
        return false;
    }
    running_ = 1;
    return true;
}

bool CKivServerState::ReloadCertificate(const char* certPem) {
    if (!running_) {
        errorCode_ = kServerErrNotInitialized;
        return false;
    }
    if (!front_->ReloadCertificate(certPem ? certPem : "")) {
        errorCode_ = kServerErrParameter;
        return false;
    }
    return true;
}

bool CKivServerState::RegisterWebSocketIP() {
    if (!running_) {
        errorCode_ = kServerErrNotInitialized;
        return false;
    }
    const int code = RegisterWithNameService(listenIP_.GetText());
    if (code != 0) {
        errorCode_ = code;
        return false;
    }
    return true;
}

} // namespace KivWebRTC
