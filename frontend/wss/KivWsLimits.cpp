#include "frontend/wss/KivWsLimits.h"

#include "syslib/KivSettings.h"

#include <sys/resource.h>

namespace KivWebSocketServer {

ServerLimits ServerLimits::FromSettings() {
    using KivSystemLib::CKivSettings;
    ServerLimits d;
    ServerLimits l;
    l.maxMessageBytes = static_cast<size_t>(
        CKivSettings::GetInt("wss.max_message_bytes", static_cast<long long>(d.maxMessageBytes), 1, 1LL << 32));
    l.maxRequestBytes = static_cast<size_t>(
        CKivSettings::GetInt("wss.max_request_bytes", static_cast<long long>(d.maxRequestBytes), 64, 1LL << 24));
    l.maxPathBytes = static_cast<size_t>(
        CKivSettings::GetInt("wss.max_path_bytes", static_cast<long long>(d.maxPathBytes), 1, 1LL << 24));
    l.maxSendQueueBytes = static_cast<size_t>(
        CKivSettings::GetInt("wss.max_send_queue_bytes", static_cast<long long>(d.maxSendQueueBytes), 1, 1LL << 40));
    l.closeWaitMs = CKivSettings::GetInt("wss.close_wait_ms", d.closeWaitMs, 1, 3600LL * 1000);
    l.requestTimeoutMs = CKivSettings::GetInt("wss.request_timeout_ms", d.requestTimeoutMs, 1, 3600LL * 1000);
    l.acceptRetryMs = CKivSettings::GetInt("wss.accept_retry_ms", d.acceptRetryMs, 1, 60LL * 1000);
    l.maxConnections = static_cast<size_t>(CKivSettings::GetInt(
        "wss.max_connections", static_cast<long long>(DefaultMaxConnections()), 1, 1LL << 24));
    l.maxPendingTexts = static_cast<size_t>(
        CKivSettings::GetInt("wss.max_pending_texts", static_cast<long long>(d.maxPendingTexts), 1, 1000000));
    l.maxPerAddress = static_cast<size_t>(CKivSettings::GetInt("wss.max_connections_per_address",
                                                               static_cast<long long>(d.maxPerAddress), 1, 1LL << 24));
    l.maxHandshakes = static_cast<size_t>(
        CKivSettings::GetInt("wss.max_handshakes", static_cast<long long>(d.maxHandshakes), 1, 1LL << 24));
    l.handshakeTimeoutMs = CKivSettings::GetInt("wss.handshake_timeout_ms", d.handshakeTimeoutMs, 1, 3600LL * 1000);
    l.allowedOrigins = CKivSettings::GetText("wss.allowed_origins");
    return l;
}

size_t ServerLimits::DefaultMaxConnections() {
    rlimit limit{};
    size_t descriptors = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) descriptors = limit.rlim_cur;
    else if (limit.rlim_cur == RLIM_INFINITY) descriptors = size_t(1) << 20;
    if (descriptors <= kSpareDescriptors + kDescriptorsPerConnection) return 1;
    return (descriptors - kSpareDescriptors) / kDescriptorsPerConnection;
}

} // namespace KivWebSocketServer
