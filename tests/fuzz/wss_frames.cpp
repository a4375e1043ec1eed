// Fuzzes the WebSocket frame reader and the upgrade request parser. The first
// byte picks the parser, the chunk size the stream is fed in, and the bound.
#include "frontend/wss/KivWsFrameReader.h"
#include "frontend/wss/KivWsUpgradeRequest.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

struct Sink : KivWebSocketServer::FrameSink {
    size_t total = 0;
    void OnMessage(std::shared_ptr<KivWebSocketServer::Message> m) override { total += m->Length(); }
    void OnPing(uint8_t, std::string p) override { total += p.size(); }
    void OnPong(uint8_t, std::string p) override { total += p.size(); }
    void OnClose(int, std::string r, bool) override { total += r.size(); }
    void OnRefuse(int, const char*) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    if (mode & 1) {
        KivWebSocketServer::UpgradeRequest request;
        std::string_view text(reinterpret_cast<const char*>(p), n);
        if (KivWebSocketServer::ParseUpgradeRequest(text, 64 + (mode >> 1), request)) {
            if (auto key = request.Header("Sec-WebSocket-Key")) KivWebSocketServer::BuildUpgradeAnswer(*key);
        }
        return 0;
    }
    static constexpr size_t kBounds[4] = {16, 1000, 65536, 1 << 20};
    KivWebSocketServer::FrameReader reader(kBounds[(mode >> 1) & 3]);
    Sink sink;
    size_t chunk = 1 + (mode >> 3);
    for (size_t i = 0; i < n; i += chunk) {
        size_t take = n - i < chunk ? n - i : chunk;
        if (!reader.Feed(p + i, take, sink)) break;
    }
    return 0;
}
