// Datagrams from the network into a call's media end point, in the phase the
// first byte picks: not started, awaiting the browser's check, the DTLS phase
// in either role, the SRTP phase (with keys nobody else holds, so packets
// fail authentication), or straight into the paths that take decrypted RTP
// and RTCP (the sorting by payload list and the picture-loss walk). The
// second byte picks the audio payload list. Datagrams are length-prefixed
// (two bytes, big-endian) and go through the receive step's buffer.
#include "webrtc/dtls/KivContextDTLS.h"
#include "webrtc/endpoint/KivMainWebRTC.h"
#include "webrtc/srtp/KivSrtpLibrary.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace KivWebRTC;

namespace {

class CountingOwner : public CKivLibWebRTC {
public:
    void OnBrowserAudioRTP(const unsigned char* p, int n) override { Touch(p, n); }
    void OnBrowserVideoRTP(const unsigned char* p, int n) override { Touch(p, n); }
    void OnBrowserVideoRTCP(const unsigned char* p, int n) override { Touch(p, n); }
    unsigned sum = 0;

private:
    void Touch(const unsigned char* p, int n) {
        for (int i = 0; i < n; ++i) sum += p[i];
    }
};

bool Setup() { return CKivSrtpLibrary::Start() && CreateServerContextDTLS() && CreateClientContextDTLS(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    if (!ready || size < 2) return 0;
    const uint8_t phase = data[0] % 7;
    const uint8_t list = data[1] % 3;
    data += 2;
    size -= 2;

    CountingOwner owner;
    CKivMainWebRTC ep(owner);
    const int role = phase == 3 ? KIV_DTLS_ROLE_CLIENT : KIV_DTLS_ROLE_SERVER;
    ep.ResetSession(role);
    ep.StunTexts() = {"gwUf", "brUf", "gatewayPasswordOf22chr", "browserPasswordOf24chars"};
    if (list == 1) ep.SetAudioPayloadList({0, 8, 101});
    if (list == 2) ep.SetAudioPayloadList({96});
    const CStunAddress browser{0x7F000001, 5000};
    if (phase >= 1) ep.StartIceWatchdog();
    if (phase >= 2) ep.OnBindingRequest(browser);
    if (phase == 4) {
        unsigned char keys[60];
        for (int i = 0; i < 60; ++i) keys[i] = static_cast<unsigned char>(i * 37 + 11);
        ep.OnKeyMaterial(keys, sizeof keys);
    }

    unsigned char buf[CSocketWebRTC::kMaxDatagram];
    size_t at = 0;
    for (int count = 0; at + 2 <= size && count < 32; ++count) {
        const size_t declared = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        const size_t take = declared < size - at ? declared : size - at;
        // As the receive step sees it: over-long datagrams have length 0.
        const int length = take > sizeof buf ? 0 : static_cast<int>(take);
        std::memcpy(buf, data + at, take > sizeof buf ? sizeof buf : take);
        at += take;
        if (phase == 5)
            ep.OnDecryptedRTP(buf, length);
        else if (phase == 6)
            ep.OnDecryptedRTCP(buf, length);
        else
            ep.HandleDatagram(buf, length, browser);
    }
    return static_cast<int>(owner.sum & 0);
}
