// The module of the ServerWebRTC class: its class factory, the lock count,
// the registration scripts and the five exports of an in-process server.
#include <new>
#include <string>

#include "frontend/com/KivServerWebRTC.h"
#include "platform/com/KivComBstr.h"
#include "platform/com/KivComGuid.h"
#include "platform/com/KivComRegistrar.h"
#include "platform/com/KivComRuntime.h"

using namespace KivCom;
using namespace KivServerWebRTC;

extern "C" HRESULT DllRegisterServer();

namespace {

std::atomic<long> g_locks{0};

// The application-id script: nothing of its own under the classes root.
const char kAppScript[] = "HKCR\n{\n}\n";

// The class script: no ProgID.
const char kClassScript[] = R"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove %CLSID% = s 'ServerWebRTC Class'
        {
            Programmable
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '%LIBID%'
            Version = s '1.0'
        }
    }
}
)";

class CServerWebRTCFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is a static of the module; references to it lock the module.
    ULONG AddRef() override { return static_cast<ULONG>(++g_locks); }
    ULONG Release() override { return static_cast<ULONG>(--g_locks); }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // An aggregating outer object must ask for the inner unknown.
        if (outer && !(riid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        auto* object = new (std::nothrow) CServerWebRTC(outer);
        if (!object) return E_OUTOFMEMORY;
        IUnknown* inner = object->GetInner();
        const HRESULT hr = inner->QueryInterface(riid, ppv);
        inner->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            ++g_locks;
        else
            --g_locks;
        return S_OK;
    }
};

CServerWebRTCFactory g_factory;

HRESULT RunScripts(bool doRegister, EKivComScope scope) {
    const std::string module = KivComModulePath(reinterpret_cast<const void*>(&DllRegisterServer));
    if (module.empty()) return E_FAIL;
    const std::string clsid = GuidToString(CLSID_ServerWebRTC);
    const std::string appid = GuidToString(APPID_KivServerWebRTC);
    const std::string libid = GuidToString(LIBID_KivServerWebRTCLib);
    const SKivComReplacement repl[] = {{"MODULE", module}, {"CLSID", clsid}, {"APPID", appid}, {"LIBID", libid}};
    HRESULT hr = CKivComRegistrar::Run(kAppScript, repl, doRegister, scope);
    const HRESULT classHr = CKivComRegistrar::Run(kClassScript, repl, doRegister, scope);
    if (SUCCEEDED(hr)) hr = classHr;
    return hr;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!(rclsid == CLSID_ServerWebRTC)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return CServerWebRTC::ObjectCount() == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() { return RunScripts(true, EKivComScope::Machine); }

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return RunScripts(false, EKivComScope::Machine);
}

__attribute__((visibility("default"))) HRESULT DllInstall(BOOL install, LPCOLESTR cmdLine) {
    std::string cmd = Utf8FromOleString(cmdLine);
    for (char& c : cmd)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const EKivComScope scope = cmd == "user" ? EKivComScope::User : EKivComScope::Machine;
    if (!install) return RunScripts(false, scope);
    const HRESULT hr = RunScripts(true, scope);
    if (FAILED(hr)) RunScripts(false, scope);
    return hr;
}

} // extern "C"
