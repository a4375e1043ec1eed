#include "frontend/server/KivServerRTCLib.h"

#include "frontend/server/KivServerErrors.h"
#include "frontend/session/KivAllowedServers.h"
#include "platform/KivSync.h"
#include "platform/KivThreadName.h"
#include "sip/facade/KivUserAgentLib.h"
#include "syslib/KivSocketLibUDP.h"
#include "webrtc/route/KivNetworkRouteLib.h"
#include "webrtc/session/KivBridgeSettings.h"

namespace KivWebRTC {

namespace {

bool IsAnyAddress(const CKivString& text) { return text == "0.0.0.0"; }

} // namespace

// ---- worker thread ---------------------------------------------------------

CKivServerThreadRTC::CKivServerThreadRTC(CKivServerFront* (*frontFactory)())
    : frontFactory_(frontFactory ? frontFactory : &CreateServerFront) {}

CKivServerThreadRTC::~CKivServerThreadRTC() { StopThread(true); }

void CKivServerThreadRTC::OnThreadStart() {
    KivPlatform::SetCurrentThreadName("kiv-server");
    state_ = new CKivServerState(frontFactory_());
}

void CKivServerThreadRTC::OnThreadStop() {
    delete state_;  // runs the stop sequence, then deletes the front
    state_ = nullptr;
}

void CKivServerThreadRTC::OnThreadMessage(int msgId, uint64_t value, uint64_t data) {
    RunRequest(msgId, value);
    if (data) reinterpret_cast<KivPlatform::AutoResetEvent*>(data)->Set();
}

void CKivServerThreadRTC::OnThreadDataDropped(int, uint64_t, uint64_t data) {
    if (data) reinterpret_cast<KivPlatform::AutoResetEvent*>(data)->Set();
}

void CKivServerThreadRTC::RunRequest(int msgId, uint64_t value) {
    if (!state_) return;
    auto* request = reinterpret_cast<CKivServerRequest*>(value);
    switch (msgId) {
    case SERVER_MSG_GET_ERROR_CODE:
        request->intResult = state_->GetErrorCode();
        break;
    case SERVER_MSG_ADD_NETWORK_ROUTE: {
        CNetworkRouteTable& table = ProcessRouteTable().RouteTable();
        if (!table.IsPresent()) {
            state_->SetErrorCode(kServerErrNotInitialized);
            request->boolResult = 0;
            break;
        }
        const CKivString& assigned = request->text1;
        const CKivString& router = request->text2;
        if (!assigned.IsEmpty() && !IsAnyAddress(assigned) && (router.IsEmpty() || !IsAnyAddress(router)) &&
            table.Add(assigned, router)) {
            request->boolResult = 1;
        } else {
            state_->SetErrorCode(0);
            request->boolResult = 0;
        }
        break;
    }
    case SERVER_MSG_INITIALIZE:
        request->boolResult = state_->Start(request->text1.GetText(), request->int1, request->text2.GetText(),
                                            request->text3.GetText())
                                  ? 1
                                  : 0;
        break;
    case SERVER_MSG_UNINITIALIZE:
        state_->Stop();
        break;
    case SERVER_MSG_GET_CLIENT_COUNT:
        request->intResult = state_->IsRunning() ? state_->Front().GetConnectionCount() : 0;
        break;
    case SERVER_MSG_REGISTER_WEBSOCKET_IP:
        request->boolResult = state_->RegisterWebSocketIP() ? 1 : 0;
        break;
    case SERVER_MSG_SET_PORT_RANGE_RTP:
        KivSocketLib::SetPortPoolUDP(request->int1, request->int2);
        KivPhoneSDK::CKivUserAgentLib::SetPortRangeRTP(request->int3, request->int4);
        break;
    case SERVER_MSG_DIAGNOSTIC_LOG:
        break;
    case SERVER_MSG_KEEP_ALIVE:
        request->boolResult = state_->Front().KeepAlive(request->enable != 0, request->int1) ? 1 : 0;
        break;
    case SERVER_MSG_RELOAD_CERTIFICATE:
        request->boolResult = state_->ReloadCertificate(request->text1.GetText()) ? 1 : 0;
        break;
    case SERVER_MSG_SET_LISTEN_ADDRESS_WSS:
        state_->Front().SetBindAddress(request->text1.GetText());
        request->boolResult = 1;
        break;
    case SERVER_MSG_ADJUST_VIDEO_FLOW_MODE:
        SetVideoFlowMode(static_cast<int>(static_cast<int64_t>(value)));
        break;
    default:
        break;
    }
}

// ---- worker with the error sink --------------------------------------------

CKivServerMainLibRTC::CKivServerMainLibRTC(CKivServerRTCLib* facade, CKivServerFront* (*frontFactory)())
    : CKivServerThreadRTC(frontFactory), facade_(facade) {}

CKivServerMainLibRTC::~CKivServerMainLibRTC() {
    // Once more as the worker goes: window gone, server stopped; then the
    // worker ends (its stop sequence runs again and the state is deleted).
    GetErrorMain()->DestroyEventWindow();
    CKivServerRequest request;
    SendRequest(SERVER_MSG_UNINITIALIZE, request);
    StopThread(true);
    GetErrorMain()->DetachSink();
}

void CKivServerMainLibRTC::SendRequest(int msgId, CKivServerRequest& request) {
    KivPlatform::AutoResetEvent done;
    if (PostThreadData(msgId, reinterpret_cast<uint64_t>(&request), reinterpret_cast<uint64_t>(&done)))
        done.Wait();
}

bool CKivServerMainLibRTC::PostRequest(int msgId, uint64_t value) { return PostThreadData(msgId, value, 0); }

void CKivServerMainLibRTC::ReportError(const char* funcName, const char* errorMsg, int code) {
    lastReportedCode_ = code;
    CKivString text;
    if (CKivString::IsTextEmpty(errorMsg))
        text = GetServerErrorText(code);
    else
        text = errorMsg;
    if (facade_) facade_->OnKivErrorMsg(funcName, text.GetText(), code);
}

void CKivServerMainLibRTC::OnErrorMsg(const char* funcName, const char* errorMsg, int errorCode) {
    if (facade_) facade_->OnKivErrorMsg(funcName, errorMsg, errorCode);
}

// ---- facade -----------------------------------------------------------------

CKivServerRTCLib::CKivServerRTCLib(CKivServerFront* (*frontFactory)())
    : main_(new CKivServerMainLibRTC(this, frontFactory)) {
    main_->StartThread(kServerThreadStackBytes);
}

CKivServerRTCLib::~CKivServerRTCLib() {
    UnInitialize();
    delete main_;
}

bool CKivServerRTCLib::Initialize(const char* ListenIP, int ListenPort, const char* CertPEM, const char* PathURL) {
    KivSystemLib::CKivErrorMainUI* errorMain = main_->GetErrorMain();
    errorMain->DestroyEventWindow();
    if (!errorMain->CreateEventWindow()) {
        main_->ReportError("Initialize", "", kServerErrNoWindow);
        return false;
    }
    if (!KivWebSocketServer::CKivAllowedServers::FromSettings().IsUsable()) {
        main_->ReportError("Initialize", "the setting sip.allowed_servers holds no valid entry", kServerErrParameter);
        return false;
    }
    CKivServerRequest request;
    request.text1 = ListenIP;
    request.text2 = CertPEM;
    request.text3 = PathURL;
    request.int1 = ListenPort;
    main_->SendRequest(SERVER_MSG_INITIALIZE, request);
    if (request.boolResult) return true;
    main_->ReportError("Initialize", "", GetKivErrorCode());
    return false;
}

void CKivServerRTCLib::UnInitialize() {
    main_->GetErrorMain()->DestroyEventWindow();
    CKivServerRequest request;
    main_->SendRequest(SERVER_MSG_UNINITIALIZE, request);
}

int CKivServerRTCLib::GetKivErrorCode() {
    CKivServerRequest request;
    main_->SendRequest(SERVER_MSG_GET_ERROR_CODE, request);
    return request.intResult;
}

CKivString CKivServerRTCLib::GetKivErrorMsg() { return GetServerErrorText(main_->GetLastReportedCode()); }

int CKivServerRTCLib::GetClientCount() {
    CKivServerRequest request;
    main_->SendRequest(SERVER_MSG_GET_CLIENT_COUNT, request);
    return request.intResult;
}

bool CKivServerRTCLib::SetListenPortRangeRTP(int PortMinWebRTC, int PortMaxWebRTC, int PortMinSIP, int PortMaxSIP) {
    CKivServerRequest request;
    request.int1 = PortMinWebRTC;
    request.int2 = PortMaxWebRTC;
    request.int3 = PortMinSIP;
    request.int4 = PortMaxSIP;
    main_->SendRequest(SERVER_MSG_SET_PORT_RANGE_RTP, request);
    return true;
}

bool CKivServerRTCLib::DiagnosticLog(bool Enable) {
    return main_->PostRequest(SERVER_MSG_DIAGNOSTIC_LOG, Enable ? 1 : 0);
}

bool CKivServerRTCLib::AddNetworkRouteWebRTC(const char* AssignedIP, const char* RouterIP) {
    CKivServerRequest request;
    request.text1 = AssignedIP;
    request.text2 = RouterIP;
    main_->SendRequest(SERVER_MSG_ADD_NETWORK_ROUTE, request);
    if (request.boolResult) return true;
    main_->ReportError("AddNetworkRouteWebRTC", "", GetKivErrorCode());
    return false;
}

bool CKivServerRTCLib::RegisterWebSocketIP() {
    CKivServerRequest request;
    main_->SendRequest(SERVER_MSG_REGISTER_WEBSOCKET_IP, request);
    if (request.boolResult) return true;
    main_->ReportError("RegisterWebSocketIP", "", GetKivErrorCode());
    return false;
}

bool CKivServerRTCLib::KeepAlive(bool Enable, int Seconds) {
    CKivServerRequest request;
    request.enable = Enable ? 1 : 0;
    request.int1 = Seconds;
    main_->SendRequest(SERVER_MSG_KEEP_ALIVE, request);
    return request.boolResult != 0;
}

bool CKivServerRTCLib::ReloadCertificate(const char* CertPEM) {
    CKivServerRequest request;
    request.text1 = CertPEM;
    main_->SendRequest(SERVER_MSG_RELOAD_CERTIFICATE, request);
    if (request.boolResult) return true;
    main_->ReportError("ReloadCertificate", "", GetKivErrorCode());
    return false;
}

bool CKivServerRTCLib::SetListenAddressWSS(const char* Address) {
    CKivServerRequest request;
    request.text1 = Address;
    main_->SendRequest(SERVER_MSG_SET_LISTEN_ADDRESS_WSS, request);
    return request.boolResult != 0;
}

bool CKivServerRTCLib::AdjustVideoFlowMode(int ModeType) {
    if (ModeType != 0 && ModeType != 1) return false;
    main_->PostRequest(SERVER_MSG_ADJUST_VIDEO_FLOW_MODE, static_cast<uint64_t>(ModeType));
    return true;
}

} // namespace KivWebRTC
