// A small in-process server for the runtime's tests: one class with a dual
// interface of two methods and one outgoing event fired on the thread that
// created the object, plus the five exports with registration scripts.
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "platform/KivMessageWindow.h"
#include "platform/com/KivComBstr.h"
#include "platform/com/KivComConnectionPoint.h"
#include "platform/com/KivComDispatchTable.h"
#include "platform/com/KivComGuid.h"
#include "platform/com/KivComRegistrar.h"
#include "platform/com/KivComRuntime.h"
#include "platform/com/module/KivComTestInterface.h"

using namespace KivCom;
using namespace KivComTest;

extern "C" HRESULT DllRegisterServer();

namespace {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

constexpr std::uint32_t kNoticeMessage = 0x8001;

const char kAppScript[] = "HKCR\n{\n}\n";
const char kClassScript[] = R"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove %CLSID% = s 'KivComTest Class'
        {
            Programmable
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            val AppID = s '%APPID%'
            Version = s '1.0'
        }
    }
}
)";

struct SNotice {
    std::string text;
    LONG code;
};

void DiscardNotice(const KivPlatform::Message& m) { delete reinterpret_cast<SNotice*>(m.wparam); }

class CKivComTestObject final : public IKivComTest, public IConnectionPointContainer {
public:
    CKivComTestObject() : m_events(this, DIID__IKivComTestEvents)
    {
        ++g_objects;
        m_window = KivPlatform::CreateMessageWindow(&WindowProc, this);
    }

    // IUnknown (one identity: IKivComTest's)
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IKivComTest)
            *ppv = static_cast<IKivComTest*>(this);
        else if (riid == IID_IConnectionPointContainer)
            *ppv = static_cast<IConnectionPointContainer*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }

    // IDispatch
    HRESULT GetTypeInfoCount(UINT* pctinfo) override { return KivComNoTypeInfoCount(pctinfo); }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override { return KivComNoTypeInfo(pp); }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        return Table().GetIDsOfNames(riid, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT* argErr) override
    {
        return Table().Invoke(static_cast<IKivComTest*>(this), id, riid, flags, params, result, argErr);
    }

    // IKivComTest
    HRESULT Echo(BSTR Text, LONG Count, BSTR* Result) override
    {
        if (!Result)
            return E_POINTER;
        *Result = nullptr;
        if (Count < 0)
            return E_INVALIDARG;
        std::string one = Utf8FromBstr(Text), all;
        for (LONG i = 0; i < Count; ++i)
            all += one;
        *Result = BstrFromUtf8(all);
        return *Result ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Notify(BSTR Text, LONG Code, VARIANT_BOOL* Result) override
    {
        if (!Result)
            return E_POINTER;
        auto* notice = new (std::nothrow) SNotice{Utf8FromBstr(Text), Code};
        if (!notice)
            return E_OUTOFMEMORY;
        bool posted = false;
        KivPlatform::WindowId window = m_window;
        std::thread worker([&] {
            posted = KivPlatform::PostWindowMessage(window, kNoticeMessage, reinterpret_cast<std::uint64_t>(notice),
                                                    0, &DiscardNotice) == KivPlatform::PostResult::Ok;
        });
        worker.join();
        if (!posted)
            delete notice;
        *Result = posted ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override
    {
        IConnectionPoint* points[] = {&m_events};
        return KivComCreateConnectionPointEnum(points, ppEnum);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override
    {
        if (!ppCP)
            return E_POINTER;
        *ppCP = nullptr;
        if (!(riid == DIID__IKivComTestEvents))
            return CONNECT_E_NOCONNECTION;
        *ppCP = &m_events;
        m_events.AddRef();
        return S_OK;
    }

    static const CKivComDispatchTable& Table()
    {
        static const SKivComMethod methods[] = {
            KivComMethod<&IKivComTest::Echo>("Echo", 1, "Text,Count"),
            KivComMethod<&IKivComTest::Notify>("Notify", 2, "Text,Code"),
        };
        static const CKivComDispatchTable table(methods);
        return table;
    }

private:
    ~CKivComTestObject()
    {
        KivPlatform::DestroyMessageWindow(m_window);
        --g_objects;
    }

    static void WindowProc(KivPlatform::WindowId, std::uint32_t code, std::uint64_t wparam, std::uint64_t,
                           void* user)
    {
        if (code != kNoticeMessage)
            return;
        auto* self = static_cast<CKivComTestObject*>(user);
        auto* notice = reinterpret_cast<SNotice*>(wparam);
        self->FireNotice(notice->text, notice->code);
        delete notice;
    }

    void FireNotice(const std::string& text, LONG code)
    {
        AddRef();  // a sink may release the last outside reference
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[0].vt = VT_I4;  // last argument first
        args[0].lVal = code;
        args[1].vt = VT_BSTR;
        args[1].bstrVal = BstrFromUtf8(text);
        DISPPARAMS params{args, nullptr, 2, 0};
        m_events.Fire(DISPID_OnNotice, &params);
        VariantClear(&args[0]);
        VariantClear(&args[1]);
        Release();
    }

    std::atomic<ULONG> m_refs{1};
    CKivComConnectionPoint m_events;
    KivPlatform::WindowId m_window = 0;
};

class CKivComTestFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is static; references to it keep the module locked.
    ULONG AddRef() override { return static_cast<ULONG>(++g_locks); }
    ULONG Release() override { return static_cast<ULONG>(--g_locks); }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* obj = new (std::nothrow) CKivComTestObject();
        if (!obj)
            return E_OUTOFMEMORY;
        HRESULT hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override
    {
        if (lock)
            ++g_locks;
        else
            --g_locks;
        return S_OK;
    }
};

CKivComTestFactory g_factory;

HRESULT RunScripts(bool doRegister, EKivComScope scope)
{
    std::string module = KivComModulePath(reinterpret_cast<const void*>(&DllRegisterServer));
    std::string clsid = GuidToString(CLSID_KivComTest);
    std::string appid = GuidToString(APPID_KivComTest);
    const SKivComReplacement repl[] = {{"MODULE", module}, {"CLSID", clsid}, {"APPID", appid}};
    if (module.empty())
        return E_FAIL;
    HRESULT hr = CKivComRegistrar::Run(kAppScript, repl, doRegister, scope);
    if (SUCCEEDED(hr))
        hr = CKivComRegistrar::Run(kClassScript, repl, doRegister, scope);
    return hr;
}

} // namespace

extern "C" {

HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!(rclsid == CLSID_KivComTest))
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

HRESULT DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

HRESULT DllRegisterServer() { return RunScripts(true, EKivComScope::Machine); }

HRESULT DllUnregisterServer() { return RunScripts(false, EKivComScope::Machine); }

HRESULT DllInstall(BOOL install, LPCOLESTR cmdLine)
{
    std::string cmd = Utf8FromOleString(cmdLine);
    for (char& c : cmd)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    EKivComScope scope = cmd == "user" ? EKivComScope::User : EKivComScope::Machine;
    if (!install)
        return RunScripts(false, scope);
    HRESULT hr = RunScripts(true, scope);
    if (FAILED(hr))
        RunScripts(false, scope);
    return hr;
}

} // extern "C"
