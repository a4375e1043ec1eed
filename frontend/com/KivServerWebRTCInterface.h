// The gateway's COM class as a host sees it: the class id, the dual
// interface IServerWebRTC with its methods in slot order (dispatch id = the
// position, from 1), and the outgoing dispatch interface
// _IServerWebRTCEvents, whose one event OnKivErrorMsg(BSTR FuncName,
// BSTR ErrorMsg, LONG ErrorCode) is dispatch id 1.
//
// Every method returns S_OK; failures come back through Result and the
// event. Booleans are VARIANT_BOOL (TRUE -1, FALSE 0).
#pragma once

#include "platform/com/KivComInterfaces.h"

namespace KivServerWebRTC {

using namespace KivCom;

// {3D4E8B61-2C7A-4F0E-B5A9-7E1C6D0A4F10}
inline constexpr CLSID CLSID_ServerWebRTC = {0x3D4E8B61, 0x2C7A, 0x4F0E, {0xB5, 0xA9, 0x7E, 0x1C, 0x6D, 0x0A, 0x4F, 0x10}};
// {3D4E8B61-2C7A-4F0E-B5A9-7E1C6D0A4F11}
inline constexpr IID IID_IServerWebRTC = {0x3D4E8B61, 0x2C7A, 0x4F0E, {0xB5, 0xA9, 0x7E, 0x1C, 0x6D, 0x0A, 0x4F, 0x11}};
// {3D4E8B61-2C7A-4F0E-B5A9-7E1C6D0A4F12}
inline constexpr IID DIID__IServerWebRTCEvents = {
    0x3D4E8B61, 0x2C7A, 0x4F0E, {0xB5, 0xA9, 0x7E, 0x1C, 0x6D, 0x0A, 0x4F, 0x12}};
// {3D4E8B61-2C7A-4F0E-B5A9-7E1C6D0A4F13}: KivServerWebRTCLib 1.0
inline constexpr GUID LIBID_KivServerWebRTCLib = {
    0x3D4E8B61, 0x2C7A, 0x4F0E, {0xB5, 0xA9, 0x7E, 0x1C, 0x6D, 0x0A, 0x4F, 0x13}};
// {3D4E8B61-2C7A-4F0E-B5A9-7E1C6D0A4F14}
inline constexpr GUID APPID_KivServerWebRTC = {
    0x3D4E8B61, 0x2C7A, 0x4F0E, {0xB5, 0xA9, 0x7E, 0x1C, 0x6D, 0x0A, 0x4F, 0x14}};

inline constexpr DISPID DISPID_OnKivErrorMsg = 1;

class IServerWebRTC : public IDispatch {
public:
    virtual HRESULT GetVersionFile(BSTR* Result) = 0;                                      // 1
    virtual HRESULT GetVersionSDK(BSTR* Result) = 0;                                       // 2
    virtual HRESULT GetKivErrorCode(LONG* Result) = 0;                                     // 3
    virtual HRESULT GetKivErrorMsg(BSTR* Result) = 0;                                      // 4
    virtual HRESULT Initialize(BSTR ListenIP, LONG ListenPort, BSTR CertPEM, BSTR PathURL,
                               VARIANT_BOOL* Result) = 0;                                  // 5
    virtual HRESULT UnInitialize() = 0;                                                    // 6
    virtual HRESULT GetClientCount(LONG* Result) = 0;                                      // 7
    virtual HRESULT GetStartListenIP(VARIANT_BOOL* Result) = 0;                            // 8
    virtual HRESULT GetNextListenIP(BSTR* Result) = 0;                                     // 9
    virtual HRESULT BuildWebSocketURL(BSTR* Result) = 0;                                   // 10
    virtual HRESULT SetListenPortRangeRTP(LONG PortMinWebRTC, LONG PortMaxWebRTC, LONG PortMinSIP,
                                          LONG PortMaxSIP, VARIANT_BOOL* Result) = 0;      // 11
    virtual HRESULT DiagnosticLog(VARIANT_BOOL Enable, VARIANT_BOOL* Result) = 0;          // 12
    virtual HRESULT AddNetworkRouteWebRTC(BSTR AssignedIP, BSTR RouterIP, VARIANT_BOOL* Result) = 0;  // 13
    virtual HRESULT RegisterWebSocketIP(VARIANT_BOOL* Result) = 0;                         // 14
    virtual HRESULT KeepAlive(VARIANT_BOOL Enable, LONG Seconds, VARIANT_BOOL* Result) = 0;  // 15
    virtual HRESULT AdjustVideoFlowMode(LONG ModeType, VARIANT_BOOL* Result) = 0;          // 16
    // The operator's additions: a renewed certificate (CertPEM as Initialize
    // takes it) for new connections while open ones go on, and the address
    // the WebSocket server binds at the next Initialize (empty: every IPv4
    // address; ListenIP stays the address reported and used for media).
    virtual HRESULT ReloadCertificate(BSTR CertPEM, VARIANT_BOOL* Result) = 0;             // 17
    virtual HRESULT SetListenAddressWSS(BSTR Address, VARIANT_BOOL* Result) = 0;           // 18
};

} // namespace KivServerWebRTC
