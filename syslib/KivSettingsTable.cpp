#include "syslib/KivSettingsTable.h"

#include <iterator>

namespace KivSystemLib {

namespace {

using K = SettingKind;

// One entry per setting and line: key, kind, default (as the README shows it).
constexpr SSettingEntry kSettings[] = {
    {"log.level", K::LogLevel, "info"},
    {"host.listen_ip", K::Text, ""},
    {"host.listen_port", K::Int, "8443"},
    {"host.bind_ip", K::Text, ""},
    {"host.cert_file", K::Text, ""},
    {"host.key_file", K::Text, ""},
    {"host.cert_pem", K::TextOrFile, ""},
    {"host.state_dir", K::Text, "/var/lib/kiv-gateway for root, else $XDG_STATE_HOME/kiv-gateway"},
    {"host.media_ports", K::Text, ""},
    {"host.path", K::Text, "/"},
    {"host.module", K::Text, "the build's module"},
    {"nameservice.host", K::Text, ""},
    {"nameservice.tag", K::TextOrFile, ""},
    {"http.max_body_bytes", K::Int, "65536"},
    {"http.connect_timeout_ms", K::Int, "5000"},
    {"http.total_timeout_ms", K::Int, "10000"},
    {"sip.allowed_servers", K::Text, ""},
    {"sip.call.provisional_timeout_seconds", K::Int, "180"},
    {"sip.call.glare_retry_min_ms", K::Int, "2100"},
    {"sip.call.glare_retry_max_ms", K::Int, "4000"},
    {"sip.accept_requests_from_any", K::Bool, "false"},
    {"sip.max_text_bytes", K::Int, "2048"},
    {"wss.cert_pem", K::TextOrFile, ""},
    {"wss.key_pem", K::TextOrFile, ""},
    {"wss.max_connections", K::Int, "(soft descriptor limit - 64) / 16"},
    {"wss.max_pending_texts", K::Int, "1000"},
    {"wss.max_message_bytes", K::Int, "1048576"},
    {"wss.max_request_bytes", K::Int, "16384"},
    {"wss.max_path_bytes", K::Int, "2048"},
    {"wss.max_send_queue_bytes", K::Int, "8388608"},
    {"wss.close_wait_ms", K::Int, "5000"},
    {"wss.request_timeout_ms", K::Int, "5000"},
    {"wss.accept_retry_ms", K::Int, "100"},
    {"wss.keepalive_seconds", K::Int, "20"},
    {"wss.max_connections_per_address", K::Int, "32"},
    {"wss.max_handshakes", K::Int, "256"},
    {"wss.handshake_timeout_ms", K::Int, "10000"},
    {"wss.allowed_origins", K::Text, ""},
    {"thread.max_registrations", K::Int, "256"},
    {"session.workers", K::Int, "4"},
    {"session.stop_timeout_ms", K::Int, "2000"},
    {"dtls.server_cert_pem", K::TextOrFile, "a self-signed certificate made at start"},
    {"dtls.server_key_pem", K::TextOrFile, "its key"},
    {"dtls.client_cert_pem", K::TextOrFile, "a self-signed certificate made at start"},
    {"dtls.client_key_pem", K::TextOrFile, "its key"},
    {"dtls.mtu", K::Int, "1200"},
    {"ice.cname", K::Text, "3f8e2b1c-5a7d-4e96-b0c4-9d2a61f7e853"},
    {"sdp.max_bytes", K::Int, "32768"},
    {"stun.max_message_bytes", K::Int, "256"},
    {"stun.max_username_bytes", K::Int, "2047"},
    {"stun.retransmit_interval_ms", K::Int, "1000"},
    {"stun.watchdog_ms", K::Int, "39500"},
    {"stun.max_error_answers_per_second", K::Int, "100"},
    {"rtp.latch_window_ms", K::Int, "5000"},
    {"rtp.video_pair_attempts", K::Int, "64"},
    {"chat.max_message_bytes", K::Int, "4096"},
    {"chat.max_received_messages", K::Int, "512"},
    {"chat.max_contacts", K::Int, "1000"},
    {"busylamp.max_contacts", K::Int, "1000"},
    {"recording.extension_namespace", K::Text, "urn:x-kiv:params:xml:ns:recording-extension"},
};

} // namespace

const SSettingEntry* SettingsTable(size_t& count) {
    count = std::size(kSettings);
    return kSettings;
}

const SSettingEntry* FindSetting(std::string_view key) {
    for (const SSettingEntry& e : kSettings) {
        if (key == e.key) return &e;
    }
    return nullptr;
}

} // namespace KivSystemLib
