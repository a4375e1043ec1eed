// Apartments and class creation for in-process servers.
//
// CoInitializeEx records the calling thread's apartment (single-threaded
// with COINIT_APARTMENTTHREADED, the model every class here uses) and gives
// the thread its message queue, so windows it creates receive messages when
// it pumps. CoGetClassObject looks the class up in the merged class view of
// the registration store (CLSID\{...}\InprocServer32, whose default value is
// the module's absolute path), loads the module once and asks its
// DllGetClassObject. CoFreeUnusedLibraries forgets modules whose
// DllCanUnloadNow answers S_OK; modules are linked with -z nodelete (and
// loaded with RTLD_NODELETE), so their code stays mapped for thread-local
// destructors that may still run.
#pragma once

#include <cstddef>
#include <string>

#include "platform/com/KivComInterfaces.h"

namespace KivCom {

// S_OK the first time on a thread, S_FALSE for each further call with the
// same model, RPC_E_CHANGED_MODE for another model. Each success needs one
// CoUninitialize.
HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
// Leaves the apartment after the last matching CoInitializeEx.
void CoUninitialize();
// True while the calling thread is in an apartment.
bool KivComIsInitialized();

// REGDB_E_CLASSNOTREG when the class is not registered for an in-process
// server (or clsctx has no CLSCTX_INPROC_SERVER), CO_E_DLLNOTFOUND when the
// module cannot be loaded (a registered path must be absolute),
// CO_E_ERRORINDLL when it lacks DllGetClassObject, CO_E_NOTINITIALIZED off
// an apartment; otherwise the module's answer.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid, void** ppv);
// CoGetClassObject for IClassFactory, then CreateInstance.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);
void CoFreeUnusedLibraries();

// The number of modules currently held by the loader.
size_t KivComLoadedModuleCount();
// The absolute path of the loaded file (module or executable) that holds
// `address`; empty when it cannot be found. A module passes the address of
// one of its own functions to learn its path for %MODULE%.
std::string KivComModulePath(const void* address);

} // namespace KivCom
