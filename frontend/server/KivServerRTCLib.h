// The server core: the facade whose methods are the host's operations, and
// the server worker thread that owns the server state. Every method that
// reads or changes server state is marshalled to the worker as a numbered
// request; the host's thread waits for the answer except for DiagnosticLog
// and AdjustVideoFlowMode, which are only posted.
//
// Errors leave the core only through OnKivErrorMsg, on the host's thread:
// synchronously from Initialize, AddNetworkRouteWebRTC and
// RegisterWebSocketIP, and for dispatcher errors of sockets and threads from
// the event window that Initialize creates on its calling thread, when that
// thread pumps its messages.
#pragma once

#include <cstdint>

#include "frontend/server/KivServerFront.h"
#include "frontend/server/KivServerState.h"
#include "syslib/KivEventWindowUI.h"
#include "syslib/KivString.h"
#include "syslib/KivThreadUI.h"

namespace KivWebRTC {

using KivSystemLib::CKivString;

// Request ids of the server worker thread.
constexpr int SERVER_MSG_GET_ERROR_CODE = 101;
constexpr int SERVER_MSG_ADD_NETWORK_ROUTE = 104;
constexpr int SERVER_MSG_INITIALIZE = 105;
constexpr int SERVER_MSG_UNINITIALIZE = 106;
constexpr int SERVER_MSG_GET_CLIENT_COUNT = 107;
constexpr int SERVER_MSG_REGISTER_WEBSOCKET_IP = 108;
constexpr int SERVER_MSG_SET_PORT_RANGE_RTP = 109;
constexpr int SERVER_MSG_DIAGNOSTIC_LOG = 110;
constexpr int SERVER_MSG_KEEP_ALIVE = 111;
constexpr int SERVER_MSG_ADJUST_VIDEO_FLOW_MODE = 112;
constexpr int SERVER_MSG_RELOAD_CERTIFICATE = 113;
constexpr int SERVER_MSG_SET_LISTEN_ADDRESS_WSS = 114;

constexpr uint32_t kServerThreadStackBytes = 4032000;

// The argument record of one waited request, on the caller's stack. The
// worker writes only the two result fields.
struct CKivServerRequest {
    int int1 = 0, int2 = 0, int3 = 0, int4 = 0;
    CKivString text1, text2, text3;
    unsigned char enable = 0;
    unsigned char boolResult = 0;
    int intResult = 0;
};

// The worker thread and the server state it owns.
class CKivServerThreadRTC : public KivSystemLib::CKivThreadUILib {
public:
    // frontFactory makes the WebSocket front on the worker (CreateServerFront
    // when null).
    explicit CKivServerThreadRTC(CKivServerFront* (*frontFactory)() = nullptr);
    ~CKivServerThreadRTC() override;

    void OnThreadStart() override;
    void OnThreadStop() override;
    void OnThreadMessage(int msgId, uint64_t value, uint64_t data) override;
    // A waited request that was accepted but never ran still releases its caller.
    void OnThreadDataDropped(int msgId, uint64_t value, uint64_t data) override;

    // Worker thread only (tests read it between requests through the facade).
    CKivServerState* GetState() { return state_; }

private:
    void RunRequest(int msgId, uint64_t value);

    CKivServerFront* (*frontFactory_)();
    CKivServerState* state_ = nullptr;
};

class CKivServerRTCLib;

class CKivServerMainLibRTC : public CKivServerThreadRTC, public KivSystemLib::CKivErrorUILib {
public:
    CKivServerMainLibRTC(CKivServerRTCLib* facade, CKivServerFront* (*frontFactory)());
    ~CKivServerMainLibRTC() override;

    // Sends a waited request; the record's results stay at their initial
    // values when the worker no longer accepts records.
    void SendRequest(int msgId, CKivServerRequest& request);
    // Posts a request that carries its argument as the value.
    bool PostRequest(int msgId, uint64_t value);

    // On the calling thread: lastReportedCode := code, the table text when
    // errorMsg is empty, then the facade's OnKivErrorMsg.
    void ReportError(const char* funcName, const char* errorMsg, int code);
    // Dispatcher errors, unchanged and without touching lastReportedCode.
    void OnErrorMsg(const char* funcName, const char* errorMsg, int errorCode) override;

    int GetLastReportedCode() const { return lastReportedCode_; }

private:
    CKivServerRTCLib* facade_;
    int lastReportedCode_ = 0;
};

class CKivServerRTCLib {
public:
    // Starts the worker thread, which builds the server state with its front
    // (not listening). frontFactory: as for CKivServerThreadRTC.
    explicit CKivServerRTCLib(CKivServerFront* (*frontFactory)() = nullptr);
    // UnInitialize, then the worker ends (stop sequence once more).
    virtual ~CKivServerRTCLib();
    CKivServerRTCLib(const CKivServerRTCLib&) = delete;
    CKivServerRTCLib& operator=(const CKivServerRTCLib&) = delete;

    bool Initialize(const char* ListenIP, int ListenPort, const char* CertPEM, const char* PathURL);
    void UnInitialize();
    int GetKivErrorCode();
    CKivString GetKivErrorMsg();
    int GetClientCount();
    bool SetListenPortRangeRTP(int PortMinWebRTC, int PortMaxWebRTC, int PortMinSIP, int PortMaxSIP);
    bool DiagnosticLog(bool Enable);
    bool AddNetworkRouteWebRTC(const char* AssignedIP, const char* RouterIP);
    bool RegisterWebSocketIP();
    bool KeepAlive(bool Enable, int Seconds);
    bool AdjustVideoFlowMode(int ModeType);
    // While running: the certificate input (as Initialize's) becomes the one
    // of new connections; open ones go on with theirs. On failure the
    // current one stays and the error is reported.
    bool ReloadCertificate(const char* CertPEM);
    // The address that the WebSocket server binds at the next Initialize
    // (empty: every local IPv4 address); ListenIP stays the reported address.
    bool SetListenAddressWSS(const char* Address);

    // The one way errors leave the core; empty here.
    virtual void OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) {
        (void)funcName;
        (void)errorMsg;
        (void)errorCode;
    }

    CKivServerMainLibRTC* GetMain() { return main_; }

private:
    CKivServerMainLibRTC* main_;
};

// The facade whose error callback a subclass overrides (the COM class).
class CKivServerRTCLibEx : public CKivServerRTCLib {
public:
    using CKivServerRTCLib::CKivServerRTCLib;
};

} // namespace KivWebRTC
