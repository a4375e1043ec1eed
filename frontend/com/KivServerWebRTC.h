// The COM class ServerWebRTC: a thin layer over the server core that
// converts texts and booleans, forwards each call and turns the core's error
// callback into the OnKivErrorMsg event of its connection point. The class
// is apartment-threaded: the host calls it on the thread that created it.
#pragma once

#include <atomic>

#include "frontend/com/KivServerWebRTCInterface.h"
#include "frontend/server/KivServerRTCLib.h"
#include "platform/com/KivComConnectionPoint.h"
#include "platform/com/KivComDispatchTable.h"

namespace KivServerWebRTC {

// The file version of the build and the SDK version.
inline constexpr const char* kVersionFile = "1.0.0.0";
inline constexpr const char* kVersionSDK = "1.0";

class CServerWebRTC final : public IServerWebRTC,
                            public IConnectionPointContainer,
                            public KivWebRTC::CKivServerRTCLibEx {
public:
    // Starts the server worker thread (through the facade). With an outer
    // unknown the object is aggregated: its IUnknown methods go to the
    // outer object, and GetInner gives the one that owns its life.
    explicit CServerWebRTC(IUnknown* outer = nullptr);
    CServerWebRTC(const CServerWebRTC&) = delete;
    CServerWebRTC& operator=(const CServerWebRTC&) = delete;

    // The live objects of the module (for DllCanUnloadNow).
    static long ObjectCount();
    // The non-delegating unknown (the object's own reference count).
    IUnknown* GetInner() { return &m_inner; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    HRESULT GetVersionFile(BSTR* Result) override;
    HRESULT GetVersionSDK(BSTR* Result) override;
    HRESULT GetKivErrorCode(LONG* Result) override;
    HRESULT GetKivErrorMsg(BSTR* Result) override;
    HRESULT Initialize(BSTR ListenIP, LONG ListenPort, BSTR CertPEM, BSTR PathURL, VARIANT_BOOL* Result) override;
    HRESULT UnInitialize() override;
    HRESULT GetClientCount(LONG* Result) override;
    HRESULT GetStartListenIP(VARIANT_BOOL* Result) override;
    HRESULT GetNextListenIP(BSTR* Result) override;
    HRESULT BuildWebSocketURL(BSTR* Result) override;
    HRESULT SetListenPortRangeRTP(LONG PortMinWebRTC, LONG PortMaxWebRTC, LONG PortMinSIP, LONG PortMaxSIP,
                                  VARIANT_BOOL* Result) override;
    HRESULT DiagnosticLog(VARIANT_BOOL Enable, VARIANT_BOOL* Result) override;
    HRESULT AddNetworkRouteWebRTC(BSTR AssignedIP, BSTR RouterIP, VARIANT_BOOL* Result) override;
    HRESULT RegisterWebSocketIP(VARIANT_BOOL* Result) override;
    HRESULT KeepAlive(VARIANT_BOOL Enable, LONG Seconds, VARIANT_BOOL* Result) override;
    HRESULT AdjustVideoFlowMode(LONG ModeType, VARIANT_BOOL* Result) override;
    HRESULT ReloadCertificate(BSTR CertPEM, VARIANT_BOOL* Result) override;
    HRESULT SetListenAddressWSS(BSTR Address, VARIANT_BOOL* Result) override;

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // The core's error callback: fires OnKivErrorMsg to every advised sink
    // on the calling thread.
    void OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) override;

    // The dispatch table of IServerWebRTC (slot order).
    static const KivCom::CKivComDispatchTable& Table();

private:
    ~CServerWebRTC() override;

    class CInner final : public IUnknown {
    public:
        explicit CInner(CServerWebRTC* owner) : m_owner(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override;
        ULONG AddRef() override;
        ULONG Release() override;

    private:
        CServerWebRTC* m_owner;
    };

    CInner m_inner{this};
    IUnknown* m_outer;  // the outer object, or the inner unknown when not aggregated
    std::atomic<ULONG> m_refs{1};
    KivCom::CKivComConnectionPoint m_events;
};

} // namespace KivServerWebRTC
