// Fuzzes the STUN reader and the engine behind it: any datagram handed to the
// engine must be read within its bounds, answered or dropped, and never crash.
#include "webrtc/stun/KivStunIntegrity.h"
#include "webrtc/stun/KivStunLib.h"
#include "webrtc/stun/KivStunMessage.h"

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace KivWebRTC;

namespace {

class NullTimers : public CStunTimerHook {
public:
    void StartTimer(int, int) override {}
    void StopTimer(int) override {}
};

class FuzzEndPoint : public CStunProcess {
public:
    explicit FuzzEndPoint(NullTimers*& timers) : CStunProcess(MakeTimers(timers)) {
        StunTexts() = {"evtj", "h6vY", "VOkJxbRl1RmTxUk/WvJxBt", "VOkJxbRl1RmTxUk/WvJxBt"};
    }
    void SendStunRequest(const uint8_t* data, size_t len) override { Touch(data, len); }
    void SendStunResponse(const uint8_t* data, size_t len, const CStunAddress&) override { Touch(data, len); }
    void OnBindingRequest(const CStunAddress&) override {}
    void OnStunFailure(const std::string&) override {}

private:
    static std::unique_ptr<CStunTimerHook> MakeTimers(NullTimers*& out) {
        auto t = std::make_unique<NullTimers>();
        out = t.get();
        return t;
    }
    static void Touch(const uint8_t* data, size_t len) {
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CStunMessage msg;
    if (msg.Parse(data, size, CStunLimits{})) {
        CStunIntegrity::CheckMessageIntegrity(msg, "VOkJxbRl1RmTxUk/WvJxBt");
        CStunIntegrity::CheckFingerprint(msg);
    }
    // A larger bound than the default reaches the longer-message paths too.
    CStunMessage big;
    big.Parse(data, size, CStunLimits{65535 + 20, 65535});

    NullTimers* timers = nullptr;
    FuzzEndPoint ep(timers);
    ep.StartStunWatchdog();
    ep.ProcessStunPacket(data, size, CStunAddress{0x7F000001, 5000});
    for (int i = 0; i < 12; ++i) timers->Fire(CStunTick::kRetransmitTimerId);
    timers->Fire(CStunTick::kWatchdogTimerId);
    return 0;
}
