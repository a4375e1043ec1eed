#include "frontend/com/KivServerWebRTC.h"

#include "platform/com/KivComBstr.h"
#include "platform/com/KivComVariant.h"

namespace KivServerWebRTC {

namespace {

std::atomic<long> g_objects{0};

VARIANT_BOOL ToVariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// BSTR in, 8-bit text out (the gateway's texts are UTF-8).
std::string Text(BSTR value) { return KivCom::Utf8FromBstr(value); }

HRESULT PutText(const char* text, BSTR* Result) {
    if (!Result) return E_POINTER;
    *Result = KivCom::BstrFromUtf8(text ? text : "");
    return *Result ? S_OK : E_OUTOFMEMORY;
}

HRESULT PutBool(bool value, VARIANT_BOOL* Result) {
    if (!Result) return E_POINTER;
    *Result = ToVariantBool(value);
    return S_OK;
}

HRESULT PutLong(LONG value, LONG* Result) {
    if (!Result) return E_POINTER;
    *Result = value;
    return S_OK;
}

} // namespace

CServerWebRTC::CServerWebRTC(IUnknown* outer)
    : m_outer(outer ? outer : &m_inner), m_events(this, DIID__IServerWebRTCEvents) {
    ++g_objects;
}

CServerWebRTC::~CServerWebRTC() { --g_objects; }

long CServerWebRTC::ObjectCount() { return g_objects.load(); }

HRESULT CServerWebRTC::CInner::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown)
        *ppv = static_cast<IUnknown*>(this);
    else if (riid == IID_IDispatch || riid == IID_IServerWebRTC)
        *ppv = static_cast<IServerWebRTC*>(m_owner);
    else if (riid == IID_IConnectionPointContainer)
        *ppv = static_cast<IConnectionPointContainer*>(m_owner);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    static_cast<IUnknown*>(*ppv)->AddRef();
    return S_OK;
}

ULONG CServerWebRTC::CInner::AddRef() { return ++m_owner->m_refs; }

ULONG CServerWebRTC::CInner::Release() {
    const ULONG n = --m_owner->m_refs;
    if (n == 0) delete m_owner;  // stops the server and joins its worker thread
    return n;
}

// The object's own IUnknown slots go to the controlling unknown.
HRESULT CServerWebRTC::QueryInterface(REFIID riid, void** ppv) { return m_outer->QueryInterface(riid, ppv); }

ULONG CServerWebRTC::AddRef() { return m_outer->AddRef(); }

ULONG CServerWebRTC::Release() { return m_outer->Release(); }

const KivCom::CKivComDispatchTable& CServerWebRTC::Table() {
    using KivCom::KivComMethod;
    static const KivCom::SKivComMethod methods[] = {
        KivComMethod<&IServerWebRTC::GetVersionFile>("GetVersionFile", 1),
        KivComMethod<&IServerWebRTC::GetVersionSDK>("GetVersionSDK", 2),
        KivComMethod<&IServerWebRTC::GetKivErrorCode>("GetKivErrorCode", 3),
        KivComMethod<&IServerWebRTC::GetKivErrorMsg>("GetKivErrorMsg", 4),
        KivComMethod<&IServerWebRTC::Initialize>("Initialize", 5, "ListenIP,ListenPort,CertPEM,PathURL"),
        KivComMethod<&IServerWebRTC::UnInitialize>("UnInitialize", 6),
        KivComMethod<&IServerWebRTC::GetClientCount>("GetClientCount", 7),
        KivComMethod<&IServerWebRTC::GetStartListenIP>("GetStartListenIP", 8),
        KivComMethod<&IServerWebRTC::GetNextListenIP>("GetNextListenIP", 9),
        KivComMethod<&IServerWebRTC::BuildWebSocketURL>("BuildWebSocketURL", 10),
        KivComMethod<&IServerWebRTC::SetListenPortRangeRTP>("SetListenPortRangeRTP", 11,
                                                             "PortMinWebRTC,PortMaxWebRTC,PortMinSIP,PortMaxSIP"),
        KivComMethod<&IServerWebRTC::DiagnosticLog>("DiagnosticLog", 12, "Enable"),
        KivComMethod<&IServerWebRTC::AddNetworkRouteWebRTC>("AddNetworkRouteWebRTC", 13, "AssignedIP,RouterIP"),
        KivComMethod<&IServerWebRTC::RegisterWebSocketIP>("RegisterWebSocketIP", 14),
        KivComMethod<&IServerWebRTC::KeepAlive>("KeepAlive", 15, "Enable,Seconds"),
        KivComMethod<&IServerWebRTC::AdjustVideoFlowMode>("AdjustVideoFlowMode", 16, "ModeType"),
        KivComMethod<&IServerWebRTC::ReloadCertificate>("ReloadCertificate", 17, "CertPEM"),
        KivComMethod<&IServerWebRTC::SetListenAddressWSS>("SetListenAddressWSS", 18, "Address"),
    };
    static const KivCom::CKivComDispatchTable table(methods);
    return table;
}

HRESULT CServerWebRTC::GetTypeInfoCount(UINT* pctinfo) { return KivCom::KivComNoTypeInfoCount(pctinfo); }

HRESULT CServerWebRTC::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) { return KivCom::KivComNoTypeInfo(ppTInfo); }

HRESULT CServerWebRTC::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
    return Table().GetIDsOfNames(riid, rgszNames, cNames, rgDispId);
}

HRESULT CServerWebRTC::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                              VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) {
    return Table().Invoke(static_cast<IServerWebRTC*>(this), dispIdMember, riid, wFlags, pDispParams, pVarResult,
                          puArgErr);
}

HRESULT CServerWebRTC::GetVersionFile(BSTR* Result) { return PutText(kVersionFile, Result); }

HRESULT CServerWebRTC::GetVersionSDK(BSTR* Result) { return PutText(kVersionSDK, Result); }

HRESULT CServerWebRTC::GetKivErrorCode(LONG* Result) {
    if (!Result) return E_POINTER;
    return PutLong(CKivServerRTCLibEx::GetKivErrorCode(), Result);
}

HRESULT CServerWebRTC::GetKivErrorMsg(BSTR* Result) {
    if (!Result) return E_POINTER;
    return PutText(CKivServerRTCLibEx::GetKivErrorMsg().GetText(), Result);
}

HRESULT CServerWebRTC::Initialize(BSTR ListenIP, LONG ListenPort, BSTR CertPEM, BSTR PathURL, VARIANT_BOOL* Result) {
    if (!Result) return E_POINTER;
    const std::string ip = Text(ListenIP), cert = Text(CertPEM), path = Text(PathURL);
    return PutBool(CKivServerRTCLibEx::Initialize(ip.c_str(), ListenPort, cert.c_str(), path.c_str()), Result);
}

HRESULT CServerWebRTC::UnInitialize() {
    CKivServerRTCLibEx::UnInitialize();
    return S_OK;
}

HRESULT CServerWebRTC::GetClientCount(LONG* Result) {
    if (!Result) return E_POINTER;
    return PutLong(CKivServerRTCLibEx::GetClientCount(), Result);
}

HRESULT CServerWebRTC::GetStartListenIP(VARIANT_BOOL* Result) { return PutBool(false, Result); }

HRESULT CServerWebRTC::GetNextListenIP(BSTR* Result) { return PutText("", Result); }

HRESULT CServerWebRTC::BuildWebSocketURL(BSTR* Result) { return PutText("", Result); }

HRESULT CServerWebRTC::SetListenPortRangeRTP(LONG PortMinWebRTC, LONG PortMaxWebRTC, LONG PortMinSIP,
                                             LONG PortMaxSIP, VARIANT_BOOL* Result) {
    if (!Result) return E_POINTER;
    return PutBool(CKivServerRTCLibEx::SetListenPortRangeRTP(PortMinWebRTC, PortMaxWebRTC, PortMinSIP, PortMaxSIP),
                   Result);
}

HRESULT CServerWebRTC::DiagnosticLog(VARIANT_BOOL Enable, VARIANT_BOOL* Result) {
    if (!Result) return E_POINTER;
    CKivServerRTCLibEx::DiagnosticLog(Enable != 0);
    return PutBool(true, Result);
}

HRESULT CServerWebRTC::AddNetworkRouteWebRTC(BSTR AssignedIP, BSTR RouterIP, VARIANT_BOOL* Result) {
    if (!Result) return E_POINTER;
    const std::string assigned = Text(AssignedIP), router = Text(RouterIP);
    return PutBool(CKivServerRTCLibEx::AddNetworkRouteWebRTC(assigned.c_str(), router.c_str()), Result);
}

HRESULT CServerWebRTC::RegisterWebSocketIP(VARIANT_BOOL* Result) {
    if (!Result) return E_POINTER;
    return PutBool(CKivServerRTCLibEx::RegisterWebSocketIP(), Result);
}

HRESULT CServerWebRTC::KeepAlive(VARIANT_BOOL Enable, LONG Seconds, VARIANT_BOOL* Result) {
    if (!Result) return E_POINTER;
    return PutBool(CKivServerRTCLibEx::KeepAlive(Enable != 0, Seconds), Result);
}

HRESULT CServerWebRTC::AdjustVideoFlowMode(LONG ModeType, VARIANT_BOOL* Result) {
    if (!Result) return E_POINTER;
    return PutBool(CKivServerRTCLibEx::AdjustVideoFlowMode(ModeType), Result);
}

HRESULT CServerWebRTC::ReloadCertificate(BSTR CertPEM, VARIANT_BOOL* Result) {
    if (!Result) return E_POINTER;
    const std::string cert = Text(CertPEM);
    return PutBool(CKivServerRTCLibEx::ReloadCertificate(cert.c_str()), Result);
}

HRESULT CServerWebRTC::SetListenAddressWSS(BSTR Address, VARIANT_BOOL* Result) {
    if (!Result) return E_POINTER;
    const std::string address = Text(Address);
    return PutBool(CKivServerRTCLibEx::SetListenAddressWSS(address.c_str()), Result);
}

HRESULT CServerWebRTC::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    IConnectionPoint* points[] = {&m_events};
    return KivCom::KivComCreateConnectionPointEnum(points, ppEnum);
}

HRESULT CServerWebRTC::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    if (!(riid == DIID__IServerWebRTCEvents)) return CONNECT_E_NOCONNECTION;
    *ppCP = &m_events;
    m_events.AddRef();
    return S_OK;
}

void CServerWebRTC::OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) {
    AddRef();  // a sink may release the host's last reference
    VARIANT args[3];
    for (auto& a : args) KivCom::VariantInit(&a);
    args[0].vt = VT_I4;  // last argument first
    args[0].lVal = errorCode;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = KivCom::BstrFromUtf8(errorMsg ? errorMsg : "");
    args[2].vt = VT_BSTR;
    args[2].bstrVal = KivCom::BstrFromUtf8(funcName ? funcName : "");
    DISPPARAMS params{args, nullptr, 3, 0};
    m_events.Fire(DISPID_OnKivErrorMsg, &params);
    for (auto& a : args) KivCom::VariantClear(&a);
    Release();
}

} // namespace KivServerWebRTC
