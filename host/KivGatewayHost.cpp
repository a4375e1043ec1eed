// The gateway's host program. It loads the gateway's COM module, creates the
// ServerWebRTC object, configures it from the installation's settings and
// the command line, starts it and pumps its apartment until SIGINT or
// SIGTERM, then stops it and releases it; SIGHUP reloads the certificate.
// `kiv-gateway --help` explains the options and the settings they override
// (kHelp below); the command line wins over the settings. Its log
// (platform/KivLog.h) goes to standard error, with the gateway's error
// events; certificates and keys never do.
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frontend/com/KivServerWebRTCInterface.h"
#include "host/KivHostStart.h"
#include "platform/KivLog.h"
#include "host/KivCertificateStore.h"
#include "host/KivPortRange.h"
#include "platform/KivMessageWindow.h"
#include "platform/com/KivComApartment.h"
#include "platform/com/KivComBstr.h"
#include "platform/com/KivComRuntime.h"
#include "syslib/KivCertificate.h"
#include "syslib/KivSettings.h"

using namespace KivCom;
using namespace KivServerWebRTC;

namespace {

using KivGatewayHost::SCertificateSource;
using KivGatewayHost::SPortRange;

struct SOptions {
    std::string reportedIP;
    std::string bindIP;
    long port = 8443;
    SCertificateSource cert;
    std::string mediaPorts;
    std::string path = "/";
    std::string module;
    std::vector<std::pair<std::string, std::string>> routes;
    bool doRegister = false;
    bool help = false;
    bool version = false;
    const char* logLevel = nullptr;  // --log-level; null: the setting
};

const char kSynopsis[] =
    "usage: kiv-gateway [--port N] [--listen-ip IP] [--cert FILE [--key FILE]] [--state-dir DIR]\n"
    "                   [--media-ports LOW-HIGH] [--path PATH] [--route ASSIGNED[=ROUTER]]...\n"
    "                   [--register-with-name-service] [--reported-ip IP] [--module FILE]\n"
    "                   [--log-level error|warning|info|debug] [--version] [--help]\n";

const char kHelp[] =
    "Runs the browser-to-SIP gateway until Ctrl-C or SIGTERM. Browsers connect to\n"
    "wss://<this host>:<port><path>.\n"
    "\n"
    "  --port N                      WebSocket port (setting host.listen_port, default 8443)\n"
    "  --listen-ip IP                listen on this address only (host.bind_ip, default every IPv4 address)\n"
    "  --cert FILE                   certificate chain, PEM, own certificate first (host.cert_file)\n"
    "  --key FILE                    its private key, PEM, unencrypted (host.key_file; default: in --cert)\n"
    "  --state-dir DIR               keeps the generated certificate (host.state_dir)\n"
    "  --media-ports LOW-HIGH        UDP ports of the media and SIP sockets (host.media_ports)\n"
    "  --path PATH                   WebSocket path (host.path, default /)\n"
    "  --route ASSIGNED[=ROUTER]     announce ROUTER (a NAT router) to browsers for this host's ASSIGNED\n"
    "  --register-with-name-service  report this server's addresses to the name service once started\n"
    "  --reported-ip IP              the address reported to the name service and used for media\n"
    "                                (host.listen_ip; default the --listen-ip)\n"
    "  --module FILE                 the gateway module to load (host.module, default: the build's)\n"
    "  --log-level LEVEL             error, warning, info or debug (log.level, default info)\n"
    "  --version                     print the version\n"
    "  --help                        print this text\n"
    "\n"
    "Without a certificate the gateway makes a self-signed one for this host's names and\n"
    "addresses and keeps it in the state directory (default /var/lib/kiv-gateway for root, else\n"
    "$XDG_STATE_HOME/kiv-gateway or ~/.local/state/kiv-gateway), to use it again at the next\n"
    "start. SIGHUP reads the certificate again for new connections; open ones go on. The name\n"
    "service is the setting nameservice.host, its reply tag nameservice.tag.\n"
    "\n"
    "Settings come from the key=value file named by KIV_SETTINGS_FILE; each key can\n"
    "be overridden by the environment variable KIV_<KEY> (host.listen_port: KIV_HOST_LISTEN_PORT).\n";

void Usage() { std::fputs(kSynopsis, stderr); }

void Help() {
    std::fputs(kSynopsis, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelp, stdout);
}

std::string DefaultModule() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "libkivserverwebrtc.so";
    std::string dir(exe, static_cast<size_t>(n));
    dir.erase(dir.rfind('/'));
    // Installed, the module is in lib/kiv-gateway; in the build tree, where the build put it.
    const std::string installed = dir + "/" KIV_MODULE_INSTALL_RELATIVE_DIR "/libkivserverwebrtc.so";
    if (access(installed.c_str(), R_OK) == 0) return installed;
    return dir + "/" KIV_MODULE_RELATIVE_DIR "/libkivserverwebrtc.so";
}

bool ParsePort(const char* text, long& port) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535) return false;
    port = v;
    return true;
}

bool ParseOptions(int argc, char** argv, SOptions& o) {
    using KivSystemLib::CKivSettings;
    o.reportedIP = CKivSettings::GetText("host.listen_ip");
    o.bindIP = CKivSettings::GetText("host.bind_ip");
    o.port = CKivSettings::GetInt("host.listen_port", 8443, 0, 65535);
    o.cert.certFile = CKivSettings::GetText("host.cert_file");
    o.cert.keyFile = CKivSettings::GetText("host.key_file");
    o.cert.certText = CKivSettings::GetTextOrFile("host.cert_pem");
    o.cert.textName = "setting host.cert_pem";
    o.cert.stateDir = CKivSettings::GetText("host.state_dir", KivGatewayHost::DefaultStateDir());
    o.mediaPorts = CKivSettings::GetText("host.media_ports");
    o.path = CKivSettings::GetText("host.path", "/");
    o.module = CKivSettings::GetText("host.module", DefaultModule());
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--log-level" && hasValue) {
            o.logLevel = argv[++i];
        } else if (a == "--register-with-name-service" || a == "--register") {
            o.doRegister = true;
        } else if (a == "--reported-ip" && hasValue) {
            o.reportedIP = argv[++i];
        } else if (a == "--listen-ip" && hasValue) {
            o.bindIP = argv[++i];
        } else if (a == "--port" && hasValue) {
            if (!ParsePort(argv[++i], o.port)) return false;
        } else if (a == "--cert" && hasValue) {
            o.cert.certFile = argv[++i];
        } else if (a == "--key" && hasValue) {
            o.cert.keyFile = argv[++i];
        } else if (a == "--state-dir" && hasValue) {
            o.cert.stateDir = argv[++i];
        } else if (a == "--media-ports" && hasValue) {
            o.mediaPorts = argv[++i];
        } else if (a == "--path" && hasValue) {
            o.path = argv[++i];
        } else if (a == "--module" && hasValue) {
            o.module = argv[++i];
        } else if (a == "--route" && hasValue) {
            const std::string r = argv[++i];
            const size_t eq = r.find('=');
            o.routes.emplace_back(r.substr(0, eq), eq == std::string::npos ? std::string() : r.substr(eq + 1));
        } else {
            return false;
        }
    }
    return true;
}

// Writes each error of the gateway to standard error.
class CErrorPrinter final : public IDispatch {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IServerWebRTCEvents) {
            *ppv = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }   // a static of the program
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT* p) override {
        if (p) *p = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
        if (pp) *pp = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id != DISPID_OnKivErrorMsg || !p || p->cArgs != 3 || p->rgvarg[2].vt != VT_BSTR ||
            p->rgvarg[1].vt != VT_BSTR || p->rgvarg[0].vt != VT_I4)
            return DISP_E_MEMBERNOTFOUND;
        KIV_LOG_ERROR("%s: %s (%d)", Utf8FromBstr(p->rgvarg[2].bstrVal).c_str(),
                      Utf8FromBstr(p->rgvarg[1].bstrVal).c_str(), static_cast<int>(p->rgvarg[0].lVal));
        return S_OK;
    }
};

CErrorPrinter g_printer;

IServerWebRTC* CreateGateway(const std::string& module) {
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        KIV_LOG_ERROR("cannot load %s: %s", module.c_str(), dlerror());
        return nullptr;
    }
    auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
    IClassFactory* factory = nullptr;
    if (!getClassObject ||
        FAILED(getClassObject(CLSID_ServerWebRTC, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
        KIV_LOG_ERROR("%s holds no gateway class", module.c_str());
        return nullptr;
    }
    IServerWebRTC* gateway = nullptr;
    const HRESULT hr = factory->CreateInstance(nullptr, IID_IServerWebRTC, reinterpret_cast<void**>(&gateway));
    factory->Release();
    if (FAILED(hr)) {
        KIV_LOG_ERROR("the gateway could not be created (0x%08x)", static_cast<unsigned>(hr));
        return nullptr;
    }
    return gateway;
}

void AdviseErrors(IServerWebRTC* gateway) {
    IConnectionPointContainer* cpc = nullptr;
    if (FAILED(gateway->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)))) return;
    IConnectionPoint* cp = nullptr;
    if (SUCCEEDED(cpc->FindConnectionPoint(DIID__IServerWebRTCEvents, &cp))) {
        DWORD cookie = 0;
        cp->Advise(&g_printer, &cookie);
        cp->Release();
    }
    cpc->Release();
}

// The certificate of the start or of a reload, with its error on standard error.
bool LoadCertificate(const SCertificateSource& source, std::string& pem) {
    std::string error;
    if (KivGatewayHost::LoadCertificate(source, pem, error)) return true;
    KIV_LOG_ERROR("%s", error.c_str());
    return false;
}

void PrintFingerprint(const char* what, const std::string& pem) {
    KIV_LOG_INFO("%s, SHA-256 fingerprint %s", what, KivSystemLib::CertificateFingerprintSha256(pem).c_str());
}

// SIGHUP: the certificate is read again; a bad one leaves the current one.
void ReloadCertificate(IServerWebRTC* gateway, const SCertificateSource& source) {
    std::string pem;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (LoadCertificate(source, pem)) {
        CKivComBstr cert(pem);
        gateway->ReloadCertificate(cert.Get(), &ok);
    }
    if (ok == VARIANT_TRUE)
        PrintFingerprint("certificate reloaded", pem);
    else
        KIV_LOG_ERROR("the certificate was not reloaded; the current one stays");
}

// Pumps the apartment until SIGINT or SIGTERM arrives; SIGHUP runs onHangUp.
template <class F> void RunUntilSignal(int signalFd, F onHangUp) {
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {KivPlatform::CurrentQueueFd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo != SIGHUP) return;
                onHangUp();
            }
        }
        if (fds[1].revents & POLLIN) KivComPumpWaitingMessages();
    }
}

// Every browser connection needs descriptors of its own (its socket, its
// thread's queue, its SIP and media sockets): the soft limit is raised to the
// hard one, so that the connection cap derived from it fits.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Every thread that allocates would otherwise get an allocator arena of its
// own (up to eight per core), and memory freed in an arena stays with it:
// after a storm of connections the process kept what the storm took. A few
// shared arenas give it back.
void BoundAllocatorArenas() { mallopt(M_ARENA_MAX, 2); }

} // namespace

int main(int argc, char** argv) {
    SOptions options;
    if (!ParseOptions(argc, argv, options)) {
        Usage();
        return 2;
    }
    if (options.help) {
        Help();
        return 0;
    }
    if (options.version) {
        std::printf("%s\n", KivHost::VersionText());
        return 0;
    }
    if (!KivHost::ApplyLogLevel(options.logLevel)) {
        Usage();
        return 2;
    }
    KIV_LOG_INFO("%s starting", KivHost::VersionText());
    if (!KivHost::CheckSettings()) return 2;
    SPortRange mediaPorts;
    if (!options.mediaPorts.empty() && !KivGatewayHost::ParsePortRange(options.mediaPorts, mediaPorts)) {
        KIV_LOG_ERROR("media ports %s: not a range LOW-HIGH within 1024-65535", options.mediaPorts.c_str());
        return 2;
    }
    std::string pem;
    if (!LoadCertificate(options.cert, pem)) return 1;
    RaiseDescriptorLimit();
    BoundAllocatorArenas();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before any thread starts, so every thread leaves them to the signal descriptor.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0 || FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        KIV_LOG_ERROR("cannot set up the main thread");
        return 1;
    }
    IServerWebRTC* gateway = CreateGateway(options.module);
    if (!gateway) return 1;
    AdviseErrors(gateway);

    VARIANT_BOOL ok = VARIANT_FALSE;
    CKivComBstr bindIP(options.bindIP);
    gateway->SetListenAddressWSS(bindIP.Get(), &ok);
    if (!options.mediaPorts.empty())
        gateway->SetListenPortRangeRTP(mediaPorts.low, mediaPorts.high, mediaPorts.low, mediaPorts.high, &ok);
    // Media sockets and the name service take the reported address, by default the one listened on.
    CKivComBstr ip(options.reportedIP.empty() ? options.bindIP : options.reportedIP), cert(pem), path(options.path);
    gateway->Initialize(ip.Get(), static_cast<LONG>(options.port), cert.Get(), path.Get(), &ok);
    int status = 0;
    if (ok != VARIANT_TRUE) {
        // The reason reached standard error through the error event.
        KIV_LOG_ERROR("the gateway did not start on port %ld", options.port);
        status = 1;
    } else {
        for (const auto& route : options.routes) {
            CKivComBstr assigned(route.first), router(route.second);
            VARIANT_BOOL added = VARIANT_FALSE;
            gateway->AddNetworkRouteWebRTC(assigned.Get(), router.Get(), &added);
        }
        if (options.doRegister) {
            VARIANT_BOOL registered = VARIANT_FALSE;
            gateway->RegisterWebSocketIP(&registered);
        }
        KIV_LOG_INFO("listening on port %ld", options.port);
        PrintFingerprint("certificate", pem);
        RunUntilSignal(signalFd, [&] { ReloadCertificate(gateway, options.cert); });
        KIV_LOG_INFO("stopping");
        gateway->UnInitialize();
    }
    gateway->Release();
    CoUninitialize();
    close(signalFd);
    KIV_LOG_INFO("stopped");
    return status;
}
