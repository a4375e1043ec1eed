// Bytes from the network into the DTLS and SRTP sides of an end point: the
// first byte picks what the rest is (an SDP fingerprint, datagrams for the
// server or the client role's handshake, SRTP or SRTCP to unprotect).
// Datagrams are length-prefixed (two bytes, big-endian).
#include "webrtc/dtls/KivContextDTLS.h"
#include "webrtc/dtls/KivFingerprintDTLS.h"
#include "webrtc/dtls/KivLibDTLS.h"
#include "webrtc/srtp/KivLibSRTP.h"
#include "webrtc/srtp/KivSrtpLibrary.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace KivWebRTC;

namespace {

class FuzzEndPoint : public CKivLibDTLS, public CKivLibSRTP {
public:
    void OnKeyMaterial(const unsigned char* bytes, int length) override { SetKeyMaterialSRTP(bytes, length); }
    void SendDatagramDTLS(const unsigned char*, size_t, const sockaddr_in&) override {}
};

bool Setup() {
    return CKivSrtpLibrary::Start() && CreateServerContextDTLS() && CreateClientContextDTLS();
}

std::vector<std::vector<unsigned char>> Datagrams(const uint8_t* data, size_t size) {
    std::vector<std::vector<unsigned char>> out;
    size_t at = 0;
    while (at + 2 <= size && out.size() < 32) {
        const size_t n = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        const size_t take = n < size - at ? n : size - at;
        out.emplace_back(data + at, data + at + take);
        at += take;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    if (!ready || size < 1) return 0;
    const uint8_t mode = data[0] % 4;
    ++data;
    --size;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(5000);

    if (mode == 0) {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        const size_t space = text.find(' ');
        CKivFingerprintDTLS fp;
        fp.Set(text.substr(0, space), space == std::string_view::npos ? std::string_view{} : text.substr(space + 1));
        fp.Matches(nullptr);
        return 0;
    }
    FuzzEndPoint end;
    if (mode == 1 || mode == 2) {
        const int role = mode == 1 ? KIV_DTLS_ROLE_SERVER : KIV_DTLS_ROLE_CLIENT;
        end.SetPeerFingerprintDTLS("sha-256", std::string(95, 'A').replace(2, 1, ":"));
        if (!end.SetupConnectionDTLS(role, -1, peer)) return 0;
        end.DoHandshakeStep(role, nullptr, 0, peer);
        for (auto& d : Datagrams(data, size)) {
            end.DoHandshakeStep(role, d.data(), d.size(), peer);
            if (end.GetTimeoutDTLS() == 0) end.HandleTimeoutDTLS();
        }
        return 0;
    }
    unsigned char keys[60];
    for (int i = 0; i < 60; ++i) keys[i] = static_cast<unsigned char>(i);
    end.SetKeyMaterialSRTP(keys, 60);
    for (auto& d : Datagrams(data, size)) {
        if (d.size() > 1 && (d[1] & 0x7F) >= 64 && (d[1] & 0x7F) <= 95)
            end.UnprotectRTCP(d.data(), static_cast<int>(d.size()), 1);
        else
            end.UnprotectRTP(d.data(), static_cast<int>(d.size()), 1);
    }
    return 0;
}
