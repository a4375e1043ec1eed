// The ServerWebRTC class as a host uses it: registered through its exports
// into temporary stores, created by class id through the COM runtime, called
// through its vtable and through IDispatch, its errors received by an
// advised sink as OnKivErrorMsg, and released and unregistered again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frontend/com/KivServerWebRTCInterface.h"
#include "platform/com/KivComBstr.h"
#include "platform/com/KivComDispatchTable.h"
#include "platform/com/KivComGuid.h"
#include "platform/com/KivComRegistry.h"
#include "platform/com/KivComRuntime.h"
#include "platform/com/KivComVariant.h"

using namespace KivCom;
using namespace KivServerWebRTC;

namespace {

// Drives the built server module from outside, through its exports and COM interfaces. The fixture
// gives each test its own registry stores, loads the module and registers the class for the user,
// and TearDown reverses this and checks that the key is gone. Tests get objects from the runtime
// or from the class factory and attach a CErrorSink, which records the error events. Sink and
// outer object live on the test's stack and never delete themselves, so their reference counts can
// be compared after the gateway has let go.
constexpr int kPort = 27201;  // of this test alone: tests run in parallel

// A completed loopback connect is the proof that something listens on the port; the connection is
// closed at once and no data is sent.
bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Polls until the port reaches the wanted state, with up to 200 tries 20 ms apart, so it gives up
// after about 4 seconds. It serves both directions: waiting for the server to come up and for it
// to go away.
bool WaitListening(int port, bool listening) {
    for (int i = 0; i < 200; ++i) {
        if (Listening(port) == listening) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A sink that implements _IServerWebRTCEvents by a dispatch table.
class CErrorSink final : public IDispatch {
public:
    struct SError {
        std::string funcName, errorMsg;
        LONG code;
    };
    HRESULT OnKivErrorMsg(BSTR FuncName, BSTR ErrorMsg, LONG ErrorCode) {
        // The strings are copied into UTF-8, so an entry stays valid after the caller has freed
        // its BSTR arguments.
        errors.push_back({Utf8FromBstr(FuncName), Utf8FromBstr(ErrorMsg), ErrorCode});
        return S_OK;
    }
    static const CKivComDispatchTable& Table() {
        // Static like the table built from it, so the method array lives as long as the table
        // does.
        static const SKivComMethod methods[] = {
            KivComMethod<&CErrorSink::OnKivErrorMsg>("OnKivErrorMsg", DISPID_OnKivErrorMsg, "FuncName,ErrorMsg,ErrorCode"),
        };
        static const CKivComDispatchTable table(methods);
        return table;
    }

    // A dispinterface adds no vtable slots to IDispatch, so one pointer answers for all three ids.
    // Any other id gets a null pointer and E_NOINTERFACE, as COM requires.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IServerWebRTCEvents) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Only counts, because the sink is a local variable of the test. The count starts at 1 for the
    // test itself, so 1 at the end means that no one else holds the sink.
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT* p) override { return KivComNoTypeInfoCount(p); }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override { return KivComNoTypeInfo(pp); }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return Table().GetIDsOfNames(riid, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                   UINT* argErr) override {
        // An event fired with another locale is refused and leaves no entry, so the tests' checks
        // on the number of errors would fail.
        if (lcid != LOCALE_USER_DEFAULT) return E_INVALIDARG;
        return Table().Invoke(this, id, riid, flags, p, result, argErr);
    }

    ULONG refs = 1;
    std::vector<SError> errors;
};

class ServerWebRTCClass : public ::testing::Test {
protected:
    // The order matters: the store variables are set before the runtime is started and before the
    // module registers anything, so that registration lands in the temporary directory. A failed
    // ASSERT leaves SetUp early, but TearDown still runs, and therefore tests its pointers first.
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/kiv-server-com-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("KIV_COM_MACHINE_STORE", (dir_ + "/machine.reg").c_str(), 1);
        setenv("KIV_COM_USER_STORE", (dir_ + "/user/com-classes.reg").c_str(), 1);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        module_ = dlopen(KIV_SERVER_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        install_ = reinterpret_cast<PFN_DllInstall>(dlsym(module_, "DllInstall"));
        canUnload_ = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(module_, "DllCanUnloadNow"));
        ASSERT_TRUE(install_ && canUnload_ && dlsym(module_, "DllRegisterServer") &&
                    dlsym(module_, "DllUnregisterServer") && dlsym(module_, "DllGetClassObject"));
        // Spelled with a capital here and in lower case in TearDown, so both spellings of the
        // install argument are exercised.
        std::u16string user = u"User";
        ASSERT_EQ(install_(1, reinterpret_cast<LPCOLESTR>(user.c_str())), S_OK);
    }
    void TearDown() override {
        // Null when SetUp stopped before the exports were looked up; there is then nothing to
        // unregister.
        if (install_) {
            std::u16string user = u"user";
            EXPECT_EQ(install_(0, reinterpret_cast<LPCOLESTR>(user.c_str())), S_OK);
            CKivComRegistryData d;
            EXPECT_EQ(CKivComRegistryStore::Read(EKivComScope::User, d), S_OK);
            EXPECT_FALSE(d.HasKey("CLSID\\" + GuidToString(CLSID_ServerWebRTC)));
        }
        // The runtime drops its unused modules before the fixture closes its own handle and ends
        // COM.
        CoFreeUnusedLibraries();
        if (module_) dlclose(module_);
        CoUninitialize();
        unsetenv("KIV_COM_MACHINE_STORE");
        unsetenv("KIV_COM_USER_STORE");
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    // EXPECT does not end the test, so a failed creation returns null and the caller has to check
    // for it.
    static IServerWebRTC* Create() {
        IServerWebRTC* obj = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_ServerWebRTC, nullptr, CLSCTX_INPROC_SERVER, IID_IServerWebRTC,
                                   reinterpret_cast<void**>(&obj)),
                  S_OK);
        return obj;
    }
    // Follows the usual route from object to container to connection point. Both helper interfaces
    // are released again; what remains is the connection, which holds a reference on the sink. The
    // sink must therefore outlive the object or the connection.
    static DWORD Advise(IServerWebRTC* obj, CErrorSink& sink) {
        IConnectionPointContainer* cpc = nullptr;
        EXPECT_EQ(obj->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
        IConnectionPoint* cp = nullptr;
        EXPECT_EQ(cpc->FindConnectionPoint(DIID__IServerWebRTCEvents, &cp), S_OK);
        DWORD cookie = 0;
        EXPECT_EQ(cp->Advise(&sink, &cookie), S_OK);
        cp->Release();
        cpc->Release();
        return cookie;
    }

    std::string dir_;
    void* module_ = nullptr;
    PFN_DllInstall install_ = nullptr;
    PFN_DllCanUnloadNow canUnload_ = nullptr;
};

// An object that aggregates the gateway: its interfaces answer for the
// gateway's, and their references count on the outer object.
class COuter final : public IUnknown {
public:
    // Only IUnknown is answered here, which makes the outer object the identity of the whole.
    // Every other id goes to the inner unknown, so inner must be set before the first such query.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ++refs; }
    // Only counts, as the object lives on the test's stack; the count shows how many references
    // the gateway's interfaces have placed on it.
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
    IUnknown* inner = nullptr;
};

// A BSTR returned through an out parameter belongs to the caller, so it is copied and then freed
// here.
std::string Bstr(BSTR b) {
    std::string s = Utf8FromBstr(b);
    SysFreeString(b);
    return s;
}

} // namespace

// Compares the stored values with the expected ones after SetUp has registered the class, and
// checks that the machine store did not receive the key.
TEST_F(ServerWebRTCClass, RegistersUnderTheCurrentUserOnly) {
    const std::string key = "CLSID\\" + GuidToString(CLSID_ServerWebRTC);
    CKivComRegistryData user, machine;
    ASSERT_EQ(CKivComRegistryStore::Read(EKivComScope::User, user), S_OK);
    ASSERT_EQ(CKivComRegistryStore::Read(EKivComScope::Machine, machine), S_OK);
    EXPECT_FALSE(machine.HasKey(key));
    struct Case {
        std::string path, name, value;
    } cases[] = {
        {key, "", "ServerWebRTC Class"},
        {key + "\\InprocServer32", "", KivComModulePath(dlsym(module_, "DllGetClassObject"))},
        {key + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {key + "\\TypeLib", "", GuidToString(LIBID_KivServerWebRTCLib)},
        {key + "\\Version", "", "1.0"},
    };
    for (const auto& c : cases) {
        // A missing value gives null, which ends the test here before the pointer is used.
        const std::string* v = user.GetValue(c.path, c.name);
        ASSERT_NE(v, nullptr) << c.path << " " << c.name;
        EXPECT_EQ(*v, c.value) << c.path;
    }
    EXPECT_TRUE(user.HasKey(key + "\\Programmable"));
    EXPECT_FALSE(user.HasKey("ServerWebRTC"));  // no ProgID
}

TEST_F(ServerWebRTCClass, MethodsInEveryState) {
    IServerWebRTC* obj = Create();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(canUnload_(), S_FALSE);
    CErrorSink sink;
    Advise(obj, sink);

    auto constants = [&] {
        BSTR b = nullptr;
        VARIANT_BOOL v = 1;
        EXPECT_EQ(obj->GetStartListenIP(&v), S_OK);
        EXPECT_EQ(v, VARIANT_FALSE);
        EXPECT_EQ(obj->GetNextListenIP(&b), S_OK);
        EXPECT_EQ(Bstr(b), "");
        EXPECT_EQ(obj->BuildWebSocketURL(&b), S_OK);
        EXPECT_EQ(Bstr(b), "");
        EXPECT_EQ(obj->GetVersionFile(&b), S_OK);
        EXPECT_EQ(Bstr(b), "1.0.0.0");
        EXPECT_EQ(obj->GetVersionSDK(&b), S_OK);
        EXPECT_EQ(Bstr(b), "1.0");
        struct Flag {
            VARIANT_BOOL in;
        } flags[] = {{VARIANT_TRUE}, {VARIANT_FALSE}, {1}};
        for (const auto& f : flags) {
            v = 0;
            EXPECT_EQ(obj->DiagnosticLog(f.in, &v), S_OK);
            EXPECT_EQ(v, VARIANT_TRUE);
        }
        EXPECT_EQ(obj->AdjustVideoFlowMode(5, &v), S_OK);
        EXPECT_EQ(v, VARIANT_FALSE);
        EXPECT_EQ(obj->AdjustVideoFlowMode(0, &v), S_OK);
        EXPECT_EQ(v, VARIANT_TRUE);
        EXPECT_EQ(obj->AdjustVideoFlowMode(1, &v), S_OK);
        EXPECT_EQ(v, VARIANT_TRUE);
        EXPECT_EQ(obj->SetListenPortRangeRTP(30001, 30001, 30001, 30001, &v), S_OK);
        EXPECT_EQ(v, VARIANT_TRUE);
        EXPECT_EQ(obj->SetListenPortRangeRTP(1024, 65535, 1024, 65535, &v), S_OK);
        CKivComBstr none("");
        EXPECT_EQ(obj->SetListenAddressWSS(none.Get(), &v), S_OK);
        EXPECT_EQ(v, VARIANT_TRUE);
        EXPECT_EQ(obj->ReloadCertificate(none.Get(), nullptr), E_POINTER);
    };

    // Created.
    constants();
    LONG n = -1;
    EXPECT_EQ(obj->GetClientCount(&n), S_OK);
    EXPECT_EQ(n, 0);
    CKivComBstr assigned("192.168.1.5"), router("203.0.113.7");
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(obj->AddNetworkRouteWebRTC(assigned.Get(), router.Get(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0].funcName, "AddNetworkRouteWebRTC");
    EXPECT_EQ(sink.errors[0].errorMsg, "KivVoIP is not initialized.");
    EXPECT_EQ(sink.errors[0].code, 10);
    EXPECT_EQ(obj->GetKivErrorCode(&n), S_OK);
    EXPECT_EQ(n, 10);
    BSTR msg = nullptr;
    EXPECT_EQ(obj->GetKivErrorMsg(&msg), S_OK);
    EXPECT_EQ(Bstr(msg), "KivVoIP is not initialized.");

    // Initialise failed: a certificate path that does not exist.
    CKivComBstr ip(""), badCert("/nonexistent/gateway.pem"), path("/");
    EXPECT_EQ(obj->Initialize(ip.Get(), kPort, badCert.Get(), path.Get(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ASSERT_EQ(sink.errors.size(), 2u);
    EXPECT_EQ(sink.errors[1].funcName, "Initialize");
    EXPECT_EQ(sink.errors[1].code, 14);
    constants();

    // Initialised, with the installation's default certificate.
    EXPECT_EQ(obj->Initialize(ip.Get(), kPort, nullptr, path.Get(), &ok), S_OK);
    if (ok == VARIANT_TRUE) {
        EXPECT_TRUE(WaitListening(kPort, true));
        constants();
        EXPECT_EQ(obj->AddNetworkRouteWebRTC(assigned.Get(), router.Get(), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        EXPECT_EQ(obj->KeepAlive(VARIANT_TRUE, 10, &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
    } else {
        ADD_FAILURE() << "no default certificate: " << sink.errors.back().errorMsg;
    }

    // Uninitialised.
    EXPECT_EQ(obj->UnInitialize(), S_OK);
    EXPECT_TRUE(WaitListening(kPort, false));
    constants();
    // Nothing runs: nothing to reload, which is reported.
    const size_t reported = sink.errors.size();
    CKivComBstr pem("-----BEGIN CERTIFICATE-----");
    ok = VARIANT_TRUE;
    EXPECT_EQ(obj->ReloadCertificate(pem.Get(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ASSERT_EQ(sink.errors.size(), reported + 1);
    EXPECT_EQ(sink.errors.back().funcName, "ReloadCertificate");
    EXPECT_EQ(sink.errors.back().code, 10);
    EXPECT_EQ(obj->Release(), 0u);
    EXPECT_EQ(sink.refs, 1u);  // the connection point let go of the sink
    EXPECT_EQ(canUnload_(), S_OK);
}

TEST_F(ServerWebRTCClass, LateBoundCallsGiveTheSameResults) {
    IServerWebRTC* obj = Create();
    ASSERT_NE(obj, nullptr);
    CErrorSink sink;
    Advise(obj, sink);
    IDispatch* d = obj;
    struct Case {
        const char* name;
        DISPID id;
    } names[] = {{"GetVersionFile", 1},   {"GetKivErrorMsg", 4},         {"Initialize", 5},
                 {"UnInitialize", 6},     {"BuildWebSocketURL", 10},     {"AddNetworkRouteWebRTC", 13},
                 {"KeepAlive", 15},       {"adjustvideoflowmode", 16},   {"ReloadCertificate", 17},
                 {"SetListenAddressWSS", 18}};
    for (const auto& c : names) {
        std::u16string n = Utf16FromUtf8(c.name);
        LPOLESTR p = reinterpret_cast<LPOLESTR>(n.data());
        DISPID id = 0;
        EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &p, 1, LOCALE_USER_DEFAULT, &id), S_OK) << c.name;
        EXPECT_EQ(id, c.id) << c.name;
    }
    struct Mode {
        LONG mode;
        VARIANT_BOOL want;
    } modes[] = {{5, VARIANT_FALSE}, {-1, VARIANT_FALSE}, {0, VARIANT_TRUE}, {1, VARIANT_TRUE}};
    for (const auto& m : modes) {
        CKivComVariant arg, result;
        arg.vt = VT_I4;
        arg.lVal = m.mode;
        DISPPARAMS params{&arg, nullptr, 1, 0};
        EXPECT_EQ(d->Invoke(16, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(result.vt, VT_BOOL);
        EXPECT_EQ(result.boolVal, m.want) << m.mode;
    }
    // AddNetworkRouteWebRTC(AssignedIP, RouterIP): arguments last first.
    CKivComVariant args[2], result;
    args[0].vt = VT_BSTR;
    args[0].bstrVal = BstrFromUtf8("203.0.113.7");
    args[1].vt = VT_BSTR;
    args[1].bstrVal = BstrFromUtf8("0.0.0.0");
    DISPPARAMS params{args, nullptr, 2, 0};
    EXPECT_EQ(d->Invoke(13, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.boolVal, VARIANT_FALSE);
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0].code, 10);  // not started
    EXPECT_EQ(obj->Release(), 0u);
}

// Follows what keeps the module loaded: first the factory, then either of two objects, and nothing
// once the last of them is released. It ends with the export's own argument checks.
TEST_F(ServerWebRTCClass, FactoryAndUnloading) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_ServerWebRTC, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(canUnload_(), S_FALSE);
    IUnknown* obj = nullptr;
    // Aggregation must ask for the inner unknown.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IServerWebRTC,
                                      reinterpret_cast<void**>(&obj)),
              CLASS_E_NOAGGREGATION);
    // The object is no class factory, so creation fails and must leave the out pointer null.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&obj)), E_NOINTERFACE);
    EXPECT_EQ(obj, nullptr);
    // Two objects: two servers, each with its own worker.
    IServerWebRTC *a = nullptr, *b = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IServerWebRTC, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IServerWebRTC, reinterpret_cast<void**>(&b)), S_OK);
    // From here on the two objects alone must hold the module.
    factory->Release();
    EXPECT_EQ(canUnload_(), S_FALSE);
    LONG n = -1;
    EXPECT_EQ(a->GetKivErrorCode(&n), S_OK);
    EXPECT_EQ(b->GetClientCount(&n), S_OK);
    EXPECT_EQ(a->Release(), 0u);
    // Object b still lives, so releasing a must not be enough to allow unloading.
    EXPECT_EQ(canUnload_(), S_FALSE);
    EXPECT_EQ(b->Release(), 0u);
    EXPECT_EQ(canUnload_(), S_OK);

    auto get = reinterpret_cast<PFN_DllGetClassObject>(dlsym(module_, "DllGetClassObject"));
    void* p = nullptr;
    EXPECT_EQ(get(CLSID_ServerWebRTC, IID_IClassFactory, nullptr), E_POINTER);
    // An interface id serves as a class id that the module does not offer; the out pointer must
    // stay null.
    EXPECT_EQ(get(IID_IDispatch, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
}

// Builds the gateway inside an outer object and checks the COM aggregation rules: shared identity,
// references counted on the outer object, and a lifetime that ends with the inner unknown.
TEST_F(ServerWebRTCClass, Aggregated) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_ServerWebRTC, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    COuter outer;
    // With an outer object, only IID_IUnknown may be requested. The pointer returned is the inner
    // unknown, whose references count on the gateway itself and not on the outer object.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    factory->Release();
    ASSERT_NE(outer.inner, nullptr);
    IServerWebRTC* gateway = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IServerWebRTC, reinterpret_cast<void**>(&gateway)), S_OK);
    EXPECT_EQ(outer.refs, 2u);  // the gateway's interface counts on the outer object
    IUnknown* identity = nullptr;
    // Asking the gateway for IUnknown has to lead back to the outer object. This raises its count
    // from 2 to 3, and the release below brings it back to 2.
    ASSERT_EQ(gateway->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    CErrorSink sink;
    Advise(gateway, sink);
    VARIANT_BOOL ok = VARIANT_TRUE;
    CKivComBstr empty("");
    EXPECT_EQ(gateway->AddNetworkRouteWebRTC(empty.Get(), empty.Get(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0].code, 10);
    gateway->Release();
    // Back to the test's own reference, so the queries made in Advise were balanced as well.
    EXPECT_EQ(outer.refs, 1u);
    // The inner unknown is still held, so the gateway lives on and keeps the module in use.
    EXPECT_EQ(canUnload_(), S_FALSE);
    // The outer object ends the gateway by releasing the inner unknown.
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(sink.refs, 1u);
    EXPECT_EQ(canUnload_(), S_OK);
}

// The module exports its five entry points and nothing else.
TEST(ServerWebRTCModule, ExportsOnlyTheFiveEntryPoints) {
    const std::string command = std::string("nm -D --defined-only '") + KIV_SERVER_MODULE + "'";
    FILE* nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::vector<std::string> names;
    char line[4096];
    while (std::fgets(line, sizeof line, nm)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const size_t space = text.rfind(' ');
        names.push_back(space == std::string::npos ? text : text.substr(space + 1));
    }
    ASSERT_EQ(pclose(nm), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllInstall",
                                               "DllRegisterServer", "DllUnregisterServer"}));
}
