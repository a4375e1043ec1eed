/*
 * Two pieces of state drive this code: a per-thread apartment count that gates class creation, and
 * a process-wide table of loaded modules behind one mutex. A creation request passes from the
 * registered path through the table, or a fresh dlopen, to the module's own class object function,
 * and then to the factory it returns. The mutex covers table access and dlclose, but it is
 * released before dlopen and before calls to a module's exports. A thread must therefore enter an
 * apartment first, and code that waits on a module must re-check the table afterwards.
 */
#include "platform/com/KivComRuntime.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <vector>

#include "platform/com/KivComApartment.h"
#include "platform/com/KivComGuid.h"
#include "platform/com/KivComRegistry.h"

namespace KivCom {

namespace {

// The count is the number of successful CoInitializeEx calls not yet matched; the model has
// meaning only while the count is above zero.
struct SApartment {
    int count = 0;
    DWORD model = COINIT_APARTMENTTHREADED;
};
thread_local SApartment t_apartment;

// Copied freely by value. Only the entry in the table stands for a dlopen reference; copies borrow
// the handle and must not close it.
struct SModule {
    std::string path;
    void* handle = nullptr;
    PFN_DllGetClassObject getClassObject = nullptr;
    PFN_DllCanUnloadNow canUnloadNow = nullptr;
};

std::mutex g_modulesLock;
// Callers hold g_modulesLock for as long as they use the returned reference.
std::vector<SModule>& Modules()
{
    static std::vector<SModule>* modules = new std::vector<SModule>();  // outlives every module
    return *modules;
}

// The cache key is the exact path text, so two spellings of one file make two entries, each with
// its own dlopen reference.
HRESULT LoadModule(const std::string& path, SModule& out)
{
    {
        std::lock_guard<std::mutex> guard(g_modulesLock);
        for (const auto& m : Modules()) {
            if (m.path == path) {
                out = m;
                return S_OK;
            }
        }
    }
    // Loaded without the lock held: the module's static constructors may use
    // this runtime themselves.
    // RTLD_NODELETE keeps the code mapped after CoFreeUnusedLibraries even
    // for a module that was not linked with -z nodelete.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle)
        return CO_E_DLLNOTFOUND;
    SModule m;
    m.path = path;
    m.handle = handle;
    m.getClassObject = reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
    // May stay null; CoFreeUnusedLibraries then keeps the module.
    m.canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
    if (!m.getClassObject) {
        dlclose(handle);
        return CO_E_ERRORINDLL;
    }
    std::lock_guard<std::mutex> guard(g_modulesLock);
    for (const auto& other : Modules()) {
        if (other.path == path) {  // another thread was faster
            // Opening a file that is already loaded raises its reference count, so this drops the
            // extra one and leaves the table entry's own.
            dlclose(handle);
            out = other;
            return S_OK;
        }
    }
    Modules().push_back(m);
    out = m;
    return S_OK;
}

} // namespace

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit)
{
    if (pvReserved)
        return E_INVALIDARG;
    // Only bit 0x2 picks the model: flags of 0x6 give 0x2, and other bits are ignored.
    DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    if (t_apartment.count > 0) {
        if (t_apartment.model != model)
            return RPC_E_CHANGED_MODE;
        ++t_apartment.count;
        return S_FALSE;
    }
    // Runs before the count is set, so a failure leaves the thread outside an apartment and a
    // later call can try again.
    if (model == COINIT_APARTMENTTHREADED && !KivComAttachApartmentQueue())
        return E_OUTOFMEMORY;
    t_apartment.model = model;
    t_apartment.count = 1;
    return S_OK;
}

void CoUninitialize()
{
    // An unmatched call does nothing, which keeps the count from going negative.
    if (t_apartment.count > 0)
        --t_apartment.count;
}

bool KivComIsInitialized() { return t_apartment.count > 0; }

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!KivComIsInitialized())
        return CO_E_NOTINITIALIZED;
    if (!(dwClsContext & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    std::string path;
    HRESULT hr = CKivComRegistryStore::QueryClassesValue("CLSID\\" + GuidToString(rclsid) + "\\InprocServer32", "",
                                                         path);
    if (FAILED(hr))
        return hr;
    // S_FALSE passes the FAILED test above, so a missing key or value needs its own check.
    if (hr == S_FALSE)
        return REGDB_E_CLASSNOTREG;
    // Only an absolute path names one file; a bare name would be looked up
    // along the library search path.
    if (path.empty() || path[0] != '/')
        return CO_E_DLLNOTFOUND;
    SModule m;
    hr = LoadModule(path, m);
    if (FAILED(hr))
        return hr;
    return m.getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    // Covers a module that reports success but hands back no factory.
    if (!factory)
        return E_UNEXPECTED;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries()
{
    std::vector<SModule> snapshot;
    {
        std::lock_guard<std::mutex> guard(g_modulesLock);
        snapshot = Modules();
    }
    // Asked without the lock: DllCanUnloadNow is module code.
    for (const auto& m : snapshot) {
        // Compared with S_OK itself, because S_FALSE, meaning still in use, is also a success
        // code.
        if (!m.canUnloadNow || m.canUnloadNow() != S_OK)
            continue;
        std::lock_guard<std::mutex> guard(g_modulesLock);
        auto& mods = Modules();
        for (auto it = mods.begin(); it != mods.end(); ++it) {
            // The table may have changed while the lock was free, so the entry is searched for
            // again; one already gone is skipped.
            if (it->handle == m.handle && it->path == m.path) {
                dlclose(it->handle);
                mods.erase(it);
                break;
            }
        }
    }
}

size_t KivComLoadedModuleCount()
{
    std::lock_guard<std::mutex> guard(g_modulesLock);
    return Modules().size();
}

std::string KivComModulePath(const void* address)
{
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname || !info.dli_fname[0])
        return {};
    char resolved[PATH_MAX];
    // dladdr can report a relative name, so it is resolved to an absolute one; this fails if the
    // file no longer exists there.
    if (!realpath(info.dli_fname, resolved))
        return {};
    return resolved;
}

} // namespace KivCom
