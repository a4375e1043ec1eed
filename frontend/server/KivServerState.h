// The state of the server, owned by the server worker thread: whether the
// gateway runs, its listen address and port, the last error code, and the
// three long operations: the start sequence, the stop sequence and the
// registration of the server's addresses with the name service.
#pragma once

#include <memory>

#include "frontend/server/KivServerFront.h"
#include "syslib/KivString.h"

namespace KivWebRTC {

using KivSystemLib::CKivString;

// The period of the sweep of disconnected clients.
constexpr int kClientSweepPeriodMs = 30000;

class CKivServerState {
public:
    // Takes the front (created not listening).
    explicit CKivServerState(CKivServerFront* front);
    // Runs the stop sequence, then deletes the front.
    ~CKivServerState();
    CKivServerState(const CKivServerState&) = delete;
    CKivServerState& operator=(const CKivServerState&) = delete;

    bool Start(const char* listenIP, int listenPort, const char* certPem, const char* pathURL);
    void Stop();
    bool RegisterWebSocketIP();
    // While running: the front's new certificate for new connections.
    bool ReloadCertificate(const char* certPem);

    int GetErrorCode() const { return errorCode_; }
    void SetErrorCode(int code) { errorCode_ = code; }
    bool IsRunning() const { return running_ != 0; }
    const CKivString& GetListenIP() const { return listenIP_; }
    int GetListenPort() const { return listenPort_; }
    CKivServerFront& Front() { return *front_; }

private:
    void ReleaseSrtp();

    std::unique_ptr<CKivServerFront> front_;
    int errorCode_ = 0;
    CKivString listenIP_;
    int listenPort_ = 0;
    unsigned char running_ = 0;
    bool srtpStarted_ = false;  // one library start of this state is counted
};

} // namespace KivWebRTC
