// A host's view of the runtime: the test module registers into temporary
// stores through its exports, is created by class id, is called through its
// vtable and through IDispatch with the same results, fires its event on the
// host's thread, and unregisters cleanly.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/KivMessageWindow.h"
#include "platform/com/KivComApartment.h"
#include "platform/com/KivComBstr.h"
#include "platform/com/KivComGuid.h"
#include "platform/com/KivComRegistry.h"
#include "platform/com/KivComRuntime.h"
#include "platform/com/KivComVariant.h"
#include "platform/com/module/KivComTestInterface.h"

using namespace KivCom;
using namespace KivComTest;

namespace {

// Records each OnNotice with the thread it arrived on.
class CSink final : public IDispatch {
public:
    // Holds its own copy of the text, because the BSTR in the call belongs to the caller and may
    // be gone when the test looks.
    struct SNotice {
        std::string text;
        LONG code;
        std::thread::id thread;
    };
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // With answers false, only the event interface is refused. The sink still passes as
        // IUnknown and IDispatch, so Advise must ask for the event interface itself to notice.
        if (riid == IID_IUnknown || riid == IID_IDispatch || (riid == DIID__IKivComTestEvents && answers)) {
            *ppv = static_cast<IDispatch*>(this);
            // The caller gets a reference of its own and has to release it, which the checks on
            // refs rely on.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Counts down without deleting, since the sinks are local variables of the tests. A source
    // must let go of a sink before it leaves scope.
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                   UINT*) override
    {
        // Checks the exact form of the event call. Arguments are stored last first, so the text is
        // at index 1 and the code at index 0. A call of another form is not recorded, and the
        // missing notice then fails the test.
        if (id != DISPID_OnNotice || !(riid == IID_NULL) || lcid != LOCALE_USER_DEFAULT ||
            flags != DISPATCH_METHOD || !p || p->cArgs != 2 || p->cNamedArgs != 0 ||
            p->rgvarg[1].vt != VT_BSTR || p->rgvarg[0].vt != VT_I4)
            return DISP_E_MEMBERNOTFOUND;
        notices.push_back({Utf8FromBstr(p->rgvarg[1].bstrVal), p->rgvarg[0].lVal, std::this_thread::get_id()});
        return S_OK;
    }
    // Starts at 1 for the test's own reference, so a value of 1 later means that nobody else holds
    // the sink.
    ULONG refs = 1;
    bool answers = true;
    std::vector<SNotice> notices;
};

// Gives each test empty stores, an apartment on the test thread and the module's exports.
// Registration is left to the tests, because some of them check what happens without it.
class ComModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kiv-com-module-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Both variables are set before the first registry access, so that the tests work on files
        // in the temporary directory and not on the real stores.
        setenv("KIV_COM_MACHINE_STORE", (m_dir + "/machine.reg").c_str(), 1);
        setenv("KIV_COM_USER_STORE", (m_dir + "/user/com-classes.reg").c_str(), 1);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // This handle is the fixture's own and separate from the runtime's loading. It keeps the
        // export pointers valid even after CoFreeUnusedLibraries has dropped the module.
        m_module = dlopen(KIV_COM_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_module, nullptr) << dlerror();
        m_register = reinterpret_cast<PFN_DllRegisterServer>(dlsym(m_module, "DllRegisterServer"));
        m_unregister = reinterpret_cast<PFN_DllUnregisterServer>(dlsym(m_module, "DllUnregisterServer"));
        m_install = reinterpret_cast<PFN_DllInstall>(dlsym(m_module, "DllInstall"));
        m_canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(m_module, "DllCanUnloadNow"));
        ASSERT_TRUE(m_register && m_unregister && m_install && m_canUnload &&
                    dlsym(m_module, "DllGetClassObject"));
    }
    void TearDown() override
    {
        // The runtime gives up its unused modules first, then the fixture closes its own handle,
        // and the apartment ends last.
        CoFreeUnusedLibraries();
        // TearDown also runs when an assertion in SetUp failed, so the handle can still be null
        // here.
        if (m_module)
            dlclose(m_module);
        CoUninitialize();
        unsetenv("KIV_COM_MACHINE_STORE");
        unsetenv("KIV_COM_USER_STORE");
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    // Returns a reference that the caller must release, or null when creation fails. Tests that
    // expect a failure pass its code and check for null.
    static IKivComTest* Create(HRESULT expect = S_OK)
    {
        IKivComTest* obj = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_KivComTest, nullptr, CLSCTX_INPROC_SERVER, IID_IKivComTest,
                                   reinterpret_cast<void**>(&obj)),
                  expect);
        return obj;
    }
    static std::vector<std::string> Keys(EKivComScope scope)
    {
        CKivComRegistryData d;
        EXPECT_EQ(CKivComRegistryStore::Read(scope, d), S_OK);
        return d.KeyPaths();
    }
    // Writes a class entry directly, without the module's own registration, so that a test can
    // name a path the module would never write.
    static HRESULT SetInproc(EKivComScope scope, const GUID& clsid, const std::string& path)
    {
        return CKivComRegistryStore::Update(scope, [&](CKivComRegistryData& d) -> HRESULT {
            // The empty value name stands for the key's default value, which is where the module
            // path is kept.
            return d.SetValue("CLSID\\" + GuidToString(clsid) + "\\InprocServer32", "", path) ? S_OK : E_FAIL;
        });
    }

    std::string m_dir;
    void* m_module = nullptr;
    PFN_DllRegisterServer m_register = nullptr;
    PFN_DllUnregisterServer m_unregister = nullptr;
    PFN_DllInstall m_install = nullptr;
    PFN_DllCanUnloadNow m_canUnload = nullptr;
};

// Echo through IDispatch, the way a script host calls it.
HRESULT LateEcho(IDispatch* d, const char* text, LONG count, std::string& out)
{
    // The capitals are deliberate: the lookup must find Echo without regard to case.
    LPOLESTR name = const_cast<LPOLESTR>(u"ECHO");
    DISPID id = 0;
    HRESULT hr = d->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr))
        return hr;
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_I4;  // last first
    args[0].lVal = count;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = BstrFromUtf8(text);
    DISPPARAMS p{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    // Uses the id that was just looked up, not a fixed number, so the name lookup and the call are
    // tested together.
    hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &p, &result, nullptr, nullptr);
    // On failure, out keeps what the caller put in it. The tests pass an empty string, which
    // matches the empty result expected for a count of -1.
    if (SUCCEEDED(hr) && result.vt == VT_BSTR)
        out = Utf8FromBstr(result.bstrVal);
    // Both clears run on success and on failure. args[0] holds a plain number and has nothing to
    // free.
    VariantClear(&result);
    VariantClear(&args[1]);
    return hr;
}

} // namespace

TEST_F(ComModule, RegisteredClassIsCalledEarlyAndLateBoundAlike)
{
    // Nothing is registered yet in the new stores, so this shows that the later success comes from
    // m_register.
    EXPECT_EQ(Create(REGDB_E_CLASSNOTREG), nullptr);
    ASSERT_EQ(m_register(), S_OK);
    IKivComTest* obj = Create();
    ASSERT_NE(obj, nullptr);

    // The same rows drive both ways of calling. The bytes C3 A9 are one accented letter in UTF-8
    // and must survive the way to UTF-16 and back.
    struct Case {
        const char* text;
        LONG count;
        HRESULT hr;
        const char* result;
    } cases[] = {
        {"ab", 3, S_OK, "ababab"},
        {"", 4, S_OK, ""},
        {"caf\xC3\xA9", 1, S_OK, "caf\xC3\xA9"},
        {"x", 0, S_OK, ""},
        {"x", -1, E_INVALIDARG, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " x" + std::to_string(c.count));
        // New wrappers for each case, so a result from an earlier row cannot pass for this one's.
        CKivComBstr in(c.text), early;
        EXPECT_EQ(obj->Echo(in.Get(), c.count, early.Out()), c.hr);
        EXPECT_EQ(early.Utf8(), c.result);
        std::string late;
        EXPECT_EQ(LateEcho(obj, c.text, c.count, late), c.hr);
        EXPECT_EQ(late, c.result);
    }
    // Counts only what the runtime loaded for Create. The fixture's own dlopen of the same module
    // adds nothing.
    EXPECT_EQ(KivComLoadedModuleCount(), 1u);
    EXPECT_EQ(m_canUnload(), S_FALSE);  // an object is alive
    // The module still answers S_FALSE, so this call must leave it loaded. Unloading it now would
    // leave obj with a vtable in unmapped code.
    CoFreeUnusedLibraries();
    EXPECT_EQ(KivComLoadedModuleCount(), 1u);
    obj->Release();
    EXPECT_EQ(m_canUnload(), S_OK);
    // Releasing the last object only makes the module ready to go. The count falls to 0 when this
    // call asks for it.
    CoFreeUnusedLibraries();
    EXPECT_EQ(KivComLoadedModuleCount(), 0u);

    // Loaded again on the next creation.
    obj = Create();
    ASSERT_NE(obj, nullptr);
    obj->Release();
}

TEST_F(ComModule, EventReachesSinksOnTheHostThreadWhenItPumps)
{
    ASSERT_EQ(m_register(), S_OK);
    IKivComTest* obj = Create();
    ASSERT_NE(obj, nullptr);
    IConnectionPointContainer* cpc = nullptr;
    ASSERT_EQ(obj->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
    IConnectionPoint* cp = nullptr;
    // Only the module's event interface has a connection point. IDispatch is refused even though
    // the events are delivered through it.
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, &cp), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(cpc->FindConnectionPoint(DIID__IKivComTestEvents, &cp), S_OK);
    IID iid{};
    ASSERT_EQ(cp->GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(iid == DIID__IKivComTestEvents);

    CSink first, second, refuses;
    refuses.answers = false;
    // c3 starts at 7 so that the test can see the refused Advise set it to 0.
    DWORD c1 = 0, c2 = 0, c3 = 7;
    ASSERT_EQ(cp->Advise(&first, &c1), S_OK);
    ASSERT_EQ(cp->Advise(&second, &c2), S_OK);
    EXPECT_EQ(cp->Advise(&refuses, &c3), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(c3, 0u);
    EXPECT_NE(c1, 0u);
    EXPECT_NE(c1, c2);

    IEnumConnections* en = nullptr;
    ASSERT_EQ(cp->EnumConnections(&en), S_OK);
    CONNECTDATA cd[3];
    ULONG fetched = 0;
    // Three are asked for and two exist, so Next answers S_FALSE and still fills two entries, in
    // the order of the Advise calls.
    EXPECT_EQ(en->Next(3, cd, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(cd[0].dwCookie, c1);
    EXPECT_EQ(cd[1].dwCookie, c2);
    // Each entry came with its own reference to the sink. Without these releases the later checks
    // that refs is back at 1 would fail.
    cd[0].pUnk->Release();
    cd[1].pUnk->Release();
    en->Release();

    // Posted from a worker thread inside Notify: nothing arrives until the
    // host pumps, then everything arrives in order on the host's thread.
    CKivComBstr early("early");
    VARIANT_BOOL posted = VARIANT_FALSE;
    ASSERT_EQ(obj->Notify(early.Get(), 5, &posted), S_OK);
    EXPECT_EQ(posted, VARIANT_TRUE);
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_I4;
    args[0].lVal = 6;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = BstrFromUtf8("late");
    DISPPARAMS p{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    // Id 2 is Notify, called late bound this time. Its arguments are last first, so 6 is the code
    // and "late" the text.
    ASSERT_EQ(obj->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &p, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);
    VariantClear(&args[1]);
    // Both notices are already posted, but no pump has run on this thread, so the sink must not
    // have been called.
    EXPECT_TRUE(first.notices.empty());

    // A host that polls sees the apartment's descriptor readable.
    pollfd pfd{KivPlatform::CurrentQueueFd(), POLLIN, 0};
    // The wait is limited to five seconds, so a notice that never arrives fails the test instead
    // of hanging it.
    EXPECT_EQ(poll(&pfd, 1, 5000), 1);
    // The count is one for each notice, not for each sink: two notices to two sinks make four
    // calls but return 2.
    EXPECT_EQ(KivComPumpWaitingMessages(), 2u);
    for (CSink* s : {&first, &second}) {
        ASSERT_EQ(s->notices.size(), 2u);
        EXPECT_EQ(s->notices[0].text, "early");
        EXPECT_EQ(s->notices[0].code, 5);
        EXPECT_EQ(s->notices[1].text, "late");
        EXPECT_EQ(s->notices[1].code, 6);
        EXPECT_EQ(s->notices[0].thread, std::this_thread::get_id());
        EXPECT_EQ(s->notices[1].thread, std::this_thread::get_id());
    }

    // Once unadvised a sink hears nothing more and is released.
    ASSERT_EQ(cp->Unadvise(c1), S_OK);
    // A cookie is good for one Unadvise. The second attempt and the cookie 0, which Advise uses to
    // report failure, must both be refused.
    EXPECT_EQ(cp->Unadvise(c1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp->Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(first.refs, 1u);
    ASSERT_EQ(obj->Notify(early.Get(), 7, &posted), S_OK);
    // One notice for the one sink that is left: second goes from 2 to 3 while first stays at 2.
    EXPECT_EQ(KivComPumpWaitingMessages(), 1u);
    EXPECT_EQ(first.notices.size(), 2u);
    EXPECT_EQ(second.notices.size(), 3u);

    // A notice still queued when the object goes is dropped, not delivered.
    ASSERT_EQ(obj->Notify(early.Get(), 8, &posted), S_OK);
    // All three references are dropped before the pump, so the object is gone while its notice is
    // still in the queue. The pump must then return 0 without touching it.
    cp->Release();
    cpc->Release();
    obj->Release();
    EXPECT_EQ(KivComPumpWaitingMessages(), 0u);
    EXPECT_EQ(second.notices.size(), 3u);
    EXPECT_EQ(second.refs, 1u);  // the object released its sinks
}

TEST_F(ComModule, UnregisterRemovesItsKeysAndKeepsClsid)
{
    ASSERT_EQ(m_register(), S_OK);
    std::vector<std::string> keys = Keys(EKivComScope::Machine);
    std::string clsid = "CLSID\\" + GuidToString(CLSID_KivComTest);
    // The whole list is compared, in the order KeyPaths returns it, so an extra key fails the test
    // as well as a missing one.
    std::vector<std::string> expected = {"CLSID", clsid, clsid + "\\InprocServer32", clsid + "\\Programmable",
                                         clsid + "\\Version"};
    EXPECT_EQ(keys, expected);
    CKivComRegistryData d;
    ASSERT_EQ(CKivComRegistryStore::Read(EKivComScope::Machine, d), S_OK);
    ASSERT_NE(d.GetValue(clsid + "\\InprocServer32", ""), nullptr);
    // The path is found from the address of an export in the loaded module, so it is the file in
    // use that must be registered.
    EXPECT_EQ(*d.GetValue(clsid + "\\InprocServer32", ""), KivComModulePath(dlsym(m_module, "DllGetClassObject")));
    EXPECT_EQ(*d.GetValue(clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(*d.GetValue(clsid, "AppID"), GuidToString(APPID_KivComTest));

    ASSERT_EQ(m_unregister(), S_OK);
    // The module's own key and everything under it are gone. The shared parent key stays, since
    // other classes are registered beneath it.
    EXPECT_EQ(Keys(EKivComScope::Machine), std::vector<std::string>{"CLSID"});
    EXPECT_EQ(Create(REGDB_E_CLASSNOTREG), nullptr);
}

TEST_F(ComModule, PerUserRegistrationOverridesTheMachineOne)
{
    // The machine store names a module that does not exist.
    ASSERT_EQ(SetInproc(EKivComScope::Machine, CLSID_KivComTest, m_dir + "/missing.so"), S_OK);
    // The class is found but its file is not, which gives a different error from a class that is
    // not registered at all.
    EXPECT_EQ(Create(CO_E_DLLNOTFOUND), nullptr);

    // The first argument 1 installs and 0 removes. The test writes the scope word in both cases
    // because it must be matched without regard to case.
    ASSERT_EQ(m_install(1, u"USER"), S_OK);
    EXPECT_FALSE(Keys(EKivComScope::User).empty());
    IKivComTest* obj = Create();
    ASSERT_NE(obj, nullptr);
    obj->Release();

    ASSERT_EQ(m_install(0, u"user"), S_OK);
    EXPECT_EQ(Keys(EKivComScope::User), std::vector<std::string>{"CLSID"});
    // With the user entry gone, the lookup falls back to the machine entry, which still names the
    // missing file.
    EXPECT_EQ(Create(CO_E_DLLNOTFOUND), nullptr);

    // Without "user" DllInstall works on the machine store.
    ASSERT_EQ(m_install(1, nullptr), S_OK);
    obj = Create();
    ASSERT_NE(obj, nullptr);
    obj->Release();
}

TEST_F(ComModule, LoaderFailures)
{
    // A class id that is none of the module's own, so the entries written for it below can be
    // pointed at different files.
    const GUID other = {0x6A1F3C20, 0x5B7E, 0x4D2A, {0x9C, 0x11, 0x0F, 0x3E, 0x8A, 0x7B, 0x6D, 0x99}};
    void* obj = nullptr;
    auto create = [&](const GUID& clsid, DWORD ctx = CLSCTX_INPROC_SERVER) {
        // A value that is not null shows whether a failed creation really clears the output
        // pointer.
        obj = reinterpret_cast<void*>(1);
        return CoCreateInstance(clsid, nullptr, ctx, IID_IUnknown, &obj);
    };

    ASSERT_EQ(m_register(), S_OK);
    std::string module = KivComModulePath(dlsym(m_module, "DllGetClassObject"));
    // The module does not serve that class.
    ASSERT_EQ(SetInproc(EKivComScope::Machine, other, module), S_OK);
    EXPECT_EQ(create(other), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(obj, nullptr);
    // A library without DllGetClassObject.
    ASSERT_EQ(SetInproc(EKivComScope::Machine, other, KivComModulePath(reinterpret_cast<const void*>(&SysAllocString))),
              S_OK);
    EXPECT_EQ(create(other), CO_E_ERRORINDLL);
    // A bare name would be searched for along the library path.
    ASSERT_EQ(SetInproc(EKivComScope::Machine, other, "libkiv_platform.so"), S_OK);
    EXPECT_EQ(create(other), CO_E_DLLNOTFOUND);
    // Only in-process servers exist here.
    EXPECT_EQ(create(CLSID_KivComTest, CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(obj, nullptr);

    // Aggregation is refused by this class.
    CSink outer;
    EXPECT_EQ(CoCreateInstance(CLSID_KivComTest, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &obj),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(CoCreateInstance(CLSID_KivComTest, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);

    // A thread outside any apartment cannot create objects.
    HRESULT off = S_OK;
    // The new thread has not called CoInitializeEx, and the apartment of the test thread does not
    // extend to it. Joining before the check makes it safe to read off.
    std::thread([&] { off = create(CLSID_KivComTest); }).join();
    EXPECT_EQ(off, CO_E_NOTINITIALIZED);
}

TEST_F(ComModule, ApartmentsOnManyThreadsShareOneLoadedModule)
{
    ASSERT_EQ(m_register(), S_OK);
    CoFreeUnusedLibraries();
    // Starting from zero makes the threads compete to load the module first.
    ASSERT_EQ(KivComLoadedModuleCount(), 0u);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed.
    std::vector<std::string> results(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it. A thread that fails just leaves its
        // result empty, and the comparison after the joins reports it.
        threads.emplace_back([t, &results] {
            if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
                return;
            IKivComTest* obj = nullptr;
            if (SUCCEEDED(CoCreateInstance(CLSID_KivComTest, nullptr, CLSCTX_INPROC_SERVER, IID_IKivComTest,
                                           reinterpret_cast<void**>(&obj)))) {
                CKivComBstr in(std::to_string(t)), out;
                if (SUCCEEDED(obj->Echo(in.Get(), 2, out.Out())))
                    results[t] = out.Utf8();
                // The object must be released before this thread leaves its apartment.
                obj->Release();
            }
            CoUninitialize();
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(results[t], std::to_string(t) + std::to_string(t));
    // Four creations share one loaded module, and the end of the threads' apartments does not
    // unload it.
    EXPECT_EQ(KivComLoadedModuleCount(), 1u);
}

TEST(ComApartment, InitializeCountsAndKeepsItsModel)
{
    // Runs on a thread of its own, so the apartment count starts at zero and the test thread is
    // not affected.
    std::thread([] {
        EXPECT_FALSE(KivComIsInitialized());
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        // A refused change of model adds nothing to the count: two calls succeeded before it, so
        // two CoUninitialize calls below end the apartment.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        EXPECT_NE(KivPlatform::CurrentQueueFd(), -1);  // the apartment has its queue
        // Pumping what is waiting leaves a quit request to the host's loop.
        KivPlatform::PostQuitToCurrentThread();
        // The quit request is not counted as a message. It must still be there afterwards, and
        // GetNextMessage returning false shows that it is.
        EXPECT_EQ(KivComPumpWaitingMessages(), 0u);
        KivPlatform::Message m;
        EXPECT_FALSE(KivPlatform::GetNextMessage(m));
        CoUninitialize();
        EXPECT_TRUE(KivComIsInitialized());
        CoUninitialize();
        EXPECT_FALSE(KivComIsInitialized());
        CoUninitialize();  // one too many is harmless
        // The first argument is reserved and must be null.
        EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), COINIT_APARTMENTTHREADED), E_INVALIDARG);
        // S_OK rather than S_FALSE shows that the thread was fully out of its apartment, so it
        // could choose the other model, and that the surplus call did not upset the count.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
}
