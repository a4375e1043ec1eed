#include "frontend/wss/KivWebSocketMain.h"

#include "frontend/wss/KivConnectionRegistry.h"
#include "frontend/wss/KivWebSocketServerLib.h"
#include "frontend/wss/KivWsConnection.h"
#include "frontend/wss/KivWsEndpoint.h"
#include "frontend/wss/KivWsMessage.h"
#include "frontend/wss/KivWsSocketServer.h"
#include "platform/KivLog.h"
#include "platform/KivThreadName.h"
#include "syslib/KivCertificate.h"
#include "syslib/KivSettings.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <mutex>

namespace KivWebSocketServer {

using KivSystemLib::CKivRunnableNodeUI;
using KivSystemLib::CKivSettings;
using KivSystemLib::CKivString;

namespace {

constexpr size_t kCertificateBufferBytes = 16000;
// The end of any private key block's first line: PKCS #8 or traditional (EC, RSA).
constexpr const char* kPemKeyBegin = " PRIVATE KEY-----";
constexpr const char* kPemCertBegin = "-----BEGIN CERTIFICATE-----";

// The installation's default chain and key; a fresh self-signed pair, made
// once per process, when none is configured.
std::string DefaultCertificatePem() {
    std::string cert = CKivSettings::GetTextOrFile("wss.cert_pem");
    std::string key = CKivSettings::GetTextOrFile("wss.key_pem");
    if (!cert.empty() && !key.empty()) return cert + "\n" + key;
    // Only one of the two set is a broken installation, not a missing one.
    if (!cert.empty() || !key.empty()) return std::string();
    static const std::string generated = [] {
        KivSystemLib::CKivPemPair pair;
        if (!KivSystemLib::MakeSelfSignedPem("localhost", 365, pair)) return std::string();
        return pair.certPem + pair.keyPem;
    }();
    return generated;
}

bool IsPemText(const std::string& text) {
    return text.find(kPemKeyBegin) != std::string::npos && text.find(kPemCertBegin) != std::string::npos;
}

// The certificate input of a start; false when it can't be had.
bool ReadCertificateInput(const CKivString& certificate, std::string& pem) {
    const std::string text = certificate.GetText();
    if (text.empty()) {
        pem = DefaultCertificatePem();
        return !pem.empty() && pem.size() <= kCertificateBufferBytes;
    }
    if (IsPemText(text)) {
        // PEM cut at the buffer's size would be broken; refuse it instead.
        if (text.size() > kCertificateBufferBytes) return false;
        pem = text;
        return true;
    }
    FILE* f = std::fopen(text.c_str(), "rb");
    if (!f) return false;
    std::string buffer(kCertificateBufferBytes, '\0');
    size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    std::fclose(f);
    buffer.resize(n);
    pem = std::move(buffer);
    return true;
}

// One info line of a connection's life, with the connection as its session
// (these lines come from the I/O thread, which has no session of its own).
void LogConnection(const Connection& connection, const char* what, int status = 0, const char* reason = nullptr) {
    if (!KivPlatform::LogEnabled(KivPlatform::LogLevel::Info)) return;
    KivPlatform::SetLogSession(connection.Id(), connection.RemoteAddress().c_str(), connection.RemotePort());
    if (status == 0) {
        KIV_LOG_INFO("%s", what);
    } else {
        KIV_LOG_INFO("%s: %d \"%s\"", what, status, reason ? reason : "");
    }
    KivPlatform::SetLogSession(nullptr);
}

} // namespace

KivPlatform::RecursiveLock& GlobalSendLock() {
    static KivPlatform::RecursiveLock lock;
    return lock;
}

// ---- runnable part ----

void CKivRunnableWSS::OnRunnable(int code, uint64_t value, uint64_t data, CKivRunnableNodeUI* payload) {
    (void)data;
    auto* record = dynamic_cast<CKivRunnableDataWSS*>(payload);
    switch (code) {
    case kRunnableConnected:
        if (record) OnConnected(value, record->text, record->port);
        break;
    case kRunnableText:
        if (record) OnText(value, record->text);
        break;
    case kRunnableDisconnected:
        OnDisconnected(value);
        break;
    default:
        break;
    }
}

void CWebSocketWSS::OnConnected(uint64_t connectionId, const CKivString& remoteAddress, int remotePort) {
    ForwardConnected(connectionId, remoteAddress, remotePort);
}

void CWebSocketWSS::OnText(uint64_t connectionId, const CKivString& text) {
    if (std::string_view(text.GetText()) == kKeepAliveWord) {
        registry_->SetAliveFlag(connectionId, 0);
        return;
    }
    ForwardText(connectionId, text);
}

void CWebSocketWSS::OnDisconnected(uint64_t connectionId) { ForwardDisconnected(connectionId); }

// ---- glue ----

CKivWebSocketMain::CKivWebSocketMain(CKivWebSocketServerLib* owner, CKivConnectionRegistry* registry)
    : CWebSocketWSS(registry), owner_(owner) {}

CKivWebSocketMain::~CKivWebSocketMain() {
    Stop();
    StopAllTimers();
    Close();
}

bool CKivWebSocketMain::Start(int port, const CKivString& certificate, const CKivString& path) {
    Stop();
    startError_ = StartError::Certificate;
    std::string pem;
    if (!ReadCertificateInput(certificate, pem)) return false;
    std::string error;
    std::unique_ptr<SocketServer> server = SocketServer::Create(pem, pem, error);
    if (!server) return false;
    startError_ = StartError::Thread;
    if (!AttachToThread()) return false;
    pathPattern_ = path.GetLength() > 0 ? path.GetText() : "/";
    boundPort_.store(0);
    // The endpoint and the listening socket are made here, so that a pattern
    // that is no expression or a port that can't be bound fails the start
    // instead of ending the I/O thread after the start has succeeded.
    std::shared_ptr<Endpoint> endpoint = server->AddEndpoint(pathPattern_, error);
    if (!endpoint) {
        startError_ = StartError::Pattern;
        Close();
        return false;
    }
    endpoint->onOpen = [this](const std::shared_ptr<Connection>& c) { OnOpen(c); };
    endpoint->onMessage = [this](const std::shared_ptr<Connection>& c, const std::shared_ptr<Message>& m) {
        OnMessage(c, m);
    };
    endpoint->onClose = [this](const std::shared_ptr<Connection>& c, int status, const std::string& reason) {
        OnClose(c, status, reason);
    };
    endpoint->onError = [this](const std::shared_ptr<Connection>& c, const asio::error_code&) { OnError(c); };
    server->config.address = bindAddress_;
    if (port < 0 || port > 65535 || (server->config.port = static_cast<unsigned short>(port), !server->Bind(error))) {
        startError_ = StartError::Listen;
        Close();
        return false;
    }
    boundPort_.store(server->LocalPort());
    maxPendingTexts_ = static_cast<uint32_t>(server->Limits().maxPendingTexts);
    server_ = std::move(server);
    try {
        ioThread_ = std::thread([this] {
            KivPlatform::SetCurrentThreadName("kiv-wss-io");
            RunServer();
        });
    } catch (const std::exception&) {
        startError_ = StartError::Thread;
        server_.reset();
        boundPort_.store(0);
        Close();
        return false;
    }
    startError_ = StartError::None;
    running_.store(true);
    return true;
}

bool CKivWebSocketMain::ReloadCertificate(const CKivString& certificate) {
    if (!running_.load() || !server_) return false;
    std::string pem;
    if (!ReadCertificateInput(certificate, pem)) return false;
    std::string error;
    return server_->ReplaceTlsContext(pem, pem, error);
}

void CKivWebSocketMain::RunServer() {
    try {
        std::string error;
        server_->AcceptAndRun(error);
    } catch (const std::exception&) {
        // A failure of the loop ends the thread; the server stays "running"
        // until it is stopped.
    }
    OPENSSL_thread_stop();
}

void CKivWebSocketMain::Stop() {
    if (!running_.load()) return;
    running_.store(false);
    StopTimer(kTimerAliveFirst);
    StopTimer(kTimerAliveSecond);
    StopTimer(kTimerAliveCheck);
    CloseAllGoingAway();
    if (server_) server_->Stop();
    if (ioThread_.joinable()) ioThread_.join();
    for (const CKivConnectionEntry& entry : registry_->Snapshot()) {
        if (entry.connection) LogConnection(*entry.connection, "connection closed: the gateway stops");
    }
    registry_->Lock();
    registry_->Clear();
    registry_->Unlock();
    server_.reset();
    boundPort_.store(0);
    OPENSSL_thread_stop();
}

void CKivWebSocketMain::CloseAllGoingAway() {
    // Each browser is told that the gateway goes (instead of seeing its
    // connection drop like a network failure), and the stop waits a moment
    // for their answers, which take the connections out of the registry.
    {
        std::lock_guard<KivPlatform::RecursiveLock> guard(GlobalSendLock());
        for (const CKivConnectionEntry& entry : registry_->Snapshot())
            if (entry.connection) entry.connection->SendClose(kStatusGoingAway, kGatewayStopping);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopCloseWaitMs);
    while (registry_->GetCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int KeepAlivePeriodSeconds() {
    return static_cast<int>(
        CKivSettings::GetInt("wss.keepalive_seconds", kDefaultKeepAlivePeriodMs / 1000, 4, 3600));
}

bool CKivWebSocketMain::KeepAlive(bool enable, int seconds) {
    registry_->SetAllAliveFlags(0);
    // Every call restarts the cycle: one chain of steps runs at any time.
    StopTimer(kTimerAliveFirst);
    StopTimer(kTimerAliveSecond);
    StopTimer(kTimerAliveCheck);
    if (!enable) return true;
    periodMs_ = std::max(seconds, 4) * 1000;
    StartTimer(kTimerAliveFirst, periodMs_);
    return true;
}

bool CKivWebSocketMain::SendText(const std::shared_ptr<Connection>& connection, const CKivString& text) {
    if (!running_.load() || !connection) return false;
    std::lock_guard<KivPlatform::RecursiveLock> guard(GlobalSendLock());
    connection->Send(std::make_shared<SendStream>(std::string(text.GetText())),
                     [](const asio::error_code& ec) {
                         if (ec) {
                             std::fputs("Error: ", stdout);
                             std::fflush(stdout);
                         }
                     },
                     0x81);
    return true;
}

bool CKivWebSocketMain::SendTextTo(uint64_t connectionId, const CKivString& text) {
    if (!running_.load()) return false;
    std::shared_ptr<Connection> connection;
    if (!registry_->FindConnection(connectionId, connection)) return false;
    return SendText(connection, text);
}

void CKivWebSocketMain::CloseConnection(uint64_t connectionId) {
    if (!running_.load()) return;
    std::lock_guard<KivPlatform::RecursiveLock> guard(GlobalSendLock());
    std::shared_ptr<Connection> connection;
    if (registry_->Remove(connectionId, &connection) && connection) connection->SendClose(kStatusNormal, "");
}

bool CKivWebSocketMain::RefuseConnection(uint64_t connectionId, int status, const char* reason) {
    bool removed = false;
    {
        std::lock_guard<KivPlatform::RecursiveLock> guard(GlobalSendLock());
        std::shared_ptr<Connection> connection;
        removed = registry_->Remove(connectionId, &connection);
        if (removed && connection) {
            LogConnection(*connection, "connection closed by the gateway", status, reason);
            connection->SendClose(status, reason);
        }
    }
    // The owner hears of it as of any other end; the notice is never refused
    // for the queue's quota, so no session is left behind.
    if (removed) PostRunnable(kRunnableDisconnected, connectionId, 0, nullptr, true);
    return removed;
}

void CKivWebSocketMain::TextHandled(uint64_t connectionId) { registry_->AddPendingTexts(connectionId, -1); }

void CKivWebSocketMain::OnTimer(int timerId) {
    StopTimer(timerId);
    switch (timerId) {
    case kTimerAliveFirst:
        SendAliveToAll();
        StartTimer(kTimerAliveSecond, periodMs_);
        break;
    case kTimerAliveSecond:
        SendAliveToAll();
        StartTimer(kTimerAliveCheck, periodMs_);
        break;
    case kTimerAliveCheck:
        CloseDeadConnections();
        StartTimer(kTimerAliveFirst, periodMs_);
        break;
    default:
        break;
    }
}

void CKivWebSocketMain::SendAliveToAll() {
    const CKivString word(kKeepAliveWord);
    for (const CKivConnectionEntry& entry : registry_->Snapshot()) SendText(entry.connection, word);
}

void CKivWebSocketMain::CloseDeadConnections() {
    for (const CKivConnectionEntry& entry : registry_->Snapshot()) {
        if (entry.alive != 1 || !running_.load()) continue;
        bool removed = false;
        {
            std::lock_guard<KivPlatform::RecursiveLock> guard(GlobalSendLock());
            std::shared_ptr<Connection> connection;
            removed = registry_->Remove(entry.id, &connection);
            if (removed && connection) {
                LogConnection(*connection, "connection closed by the gateway", kStatusNormal, kKeepAliveMissed);
                connection->SendClose(kStatusNormal, kKeepAliveMissed);
            }
        }
        // Only a connection that this check took out of the registry gets its
        // disconnection here; one that closed meanwhile got it from its close.
        if (removed) PostRunnable(kRunnableDisconnected, entry.id, 0, nullptr, true);
    }
    registry_->SetAllAliveFlags(1);
}

void CKivWebSocketMain::ForwardConnected(uint64_t connectionId, const CKivString& remoteAddress, int remotePort) {
    owner_->OnConnected(connectionId, remoteAddress, remotePort);
}

void CKivWebSocketMain::ForwardText(uint64_t connectionId, const CKivString& text) {
    owner_->OnText(connectionId, text);
}

void CKivWebSocketMain::ForwardDisconnected(uint64_t connectionId) { owner_->OnDisconnected(connectionId); }

// ---- transport handlers (I/O thread) ----

void CKivWebSocketMain::OnOpen(const std::shared_ptr<Connection>& connection) {
    const uint64_t id = registry_->Add(connection);
    connection->SetId(id);
    LogConnection(*connection, "connection opened");
    auto* record = new CKivRunnableDataWSS();
    record->text = CKivString(connection->RemoteAddress().c_str());
    record->port = connection->RemotePort();
    // Exempt from the quota: one per connection, and its loss would leave a
    // connection without a session.
    if (PostRunnable(kRunnableConnected, id, 0, record, true)) return;
    delete record;
    registry_->Remove(id);
    connection->SendClose(kStatusTryAgainLater, kTryAgainLater);
}

void CKivWebSocketMain::OnMessage(const std::shared_ptr<Connection>& connection,
                                  const std::shared_ptr<Message>& message) {
    const uint64_t id = connection->Id();
    if (!message) return;
    // Each text counts until its session has handled it; a browser that
    // sends faster than its session can follow is closed once it has more
    // than its bound waiting, before it can fill a queue that others share.
    uint32_t pending = 0;
    if (!registry_->AddPendingTexts(id, 1, &pending)) return;  // not registered: dropped
    if (pending > maxPendingTexts_) {
        RefuseConnection(id, kStatusPolicyViolation, kTooManyRequests);
        return;
    }
    auto* record = new CKivRunnableDataWSS();
    // The text ends at the message's first zero byte.
    record->text = CKivString(message->Payload().c_str());
    if (PostRunnable(kRunnableText, id, 0, record)) return;
    delete record;
    registry_->AddPendingTexts(id, -1);
    // The server worker thread's queue is full: this request would exceed it.
    RefuseConnection(id, kStatusPolicyViolation, kTooManyRequests);
}

void CKivWebSocketMain::OnClose(const std::shared_ptr<Connection>& connection, int status,
                                const std::string& reason) {
    (void)status;
    (void)reason;
    const uint64_t id = connection->Id();
    if (!registry_->Remove(id)) return;
    LogConnection(*connection, "connection closed", status, reason.c_str());
    PostRunnable(kRunnableDisconnected, id, 0, nullptr, true);
    // Waits until a send or close in progress under the lock has finished.
    GlobalSendLock().Enter();
    GlobalSendLock().Leave();
}

void CKivWebSocketMain::OnError(const std::shared_ptr<Connection>& connection) {
    // The transport has already shut the socket: end the session as a close
    // does, instead of keeping it until the keep-alive finds it.
    OnClose(connection, 1006, std::string());
}

} // namespace KivWebSocketServer
