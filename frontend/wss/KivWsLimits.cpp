#include "frontend/wss/KivWsLimits.h"

#include "syslib/KivSettings.h"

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
    return l;
}

} // namespace KivWebSocketServer
