// Shared pieces of the STUN tests: a fake clock driving the engine's timers,
// an end point that records what the engine asks of it, a builder for
// hand-made messages, and the published sample messages.
#pragma once

#include "syslib/KivByteReader.h"
#include "webrtc/stun/KivStunIntegrity.h"
#include "webrtc/stun/KivStunLib.h"
#include "webrtc/stun/KivStunMessage.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace StunTest {

using namespace KivWebRTC;
using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Sample Binding Request with short-term credentials: SOFTWARE, PRIORITY,
// ICE-CONTROLLED, USERNAME "evtj:h6vY", MESSAGE-INTEGRITY, FINGERPRINT.
inline const Bytes kSampleRequest = FromHex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b36000600096576746a3a683676592020200008001"
    "49aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
// Sample success responses (XOR-MAPPED-ADDRESS 192.0.2.1 port 32853, and an IPv6 one).
inline const Bytes kSampleResponseV4 = FromHex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001"
    "a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");
inline const Bytes kSampleResponseV6 = FromHex(
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000140002"
    "a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c");
inline const std::string kSamplePassword = "VOkJxbRl1RmTxUk/WvJxBt";
inline const CStunAddress kSampleMapped{0xC0000201, 32853};  // 192.0.2.1

// Timers of every hook made from it; Advance fires them in time order, each
// re-armed before its firing is delivered, as the worker thread's loop does.
class FakeClock {
public:
    long long Now() const { return now_; }
    size_t RunningTimers() const { return timers_.size(); }

    void Start(CStunTimerHook* hook, int id, int ms) {
        Stop(hook, id);
        timers_.push_back({hook, id, ms, now_ + ms, seq_++});
    }
    void Stop(CStunTimerHook* hook, int id) {
        std::erase_if(timers_, [&](const Timer& t) { return t.hook == hook && t.id == id; });
    }
    void StopAll(CStunTimerHook* hook) {
        std::erase_if(timers_, [&](const Timer& t) { return t.hook == hook; });
    }
    void AdvanceTo(long long target) {
        for (;;) {
            auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                return a.due != b.due ? a.due < b.due : a.seq < b.seq;
            });
            if (next == timers_.end() || next->due > target) break;
            now_ = next->due;
            next->due += next->period;
            CStunTimerHook* hook = next->hook;
            const int id = next->id;
            hook->Fire(id);
        }
        now_ = target;
    }
    void Advance(long long ms) { AdvanceTo(now_ + ms); }

private:
    struct Timer {
        CStunTimerHook* hook;
        int id;
        int period;
        long long due;
        unsigned long long seq;
    };
    std::vector<Timer> timers_;
    long long now_ = 0;
    unsigned long long seq_ = 0;
};

class FakeTimerHook : public CStunTimerHook {
public:
    explicit FakeTimerHook(FakeClock& clock) : clock_(clock) {}
    ~FakeTimerHook() override { clock_.StopAll(this); }
    void StartTimer(int id, int ms) override { clock_.Start(this, id, ms); }
    void StopTimer(int id) override { clock_.Stop(this, id); }

private:
    FakeClock& clock_;
};

struct SentMessage {
    bool request;  // else a response
    Bytes bytes;
    CStunAddress to;
    long long at;
};

// The media end point's side, recording every call of the engine.
class RecordingEndPoint : public CStunProcess {
public:
    explicit RecordingEndPoint(FakeClock& clock) : CStunProcess(std::make_unique<FakeTimerHook>(clock)), clock_(clock) {}

    void SendStunRequest(const uint8_t* data, size_t len) override {
        sent.push_back({true, Bytes(data, data + len), {}, clock_.Now()});
    }
    void SendStunResponse(const uint8_t* data, size_t len, const CStunAddress& to) override {
        sent.push_back({false, Bytes(data, data + len), to, clock_.Now()});
    }
    void OnBindingRequest(const CStunAddress& from) override { accepted.push_back(from); }
    void OnStunFailure(const std::string& text) override { failures.push_back({text, clock_.Now()}); }

    void Receive(const Bytes& datagram, const CStunAddress& from) {
        // An exactly sized copy, so that the sanitizer sees any read past its end.
        auto copy = std::make_unique<uint8_t[]>(datagram.size() ? datagram.size() : 1);
        std::copy(datagram.begin(), datagram.end(), copy.get());
        ProcessStunPacket(datagram.empty() ? nullptr : copy.get(), datagram.size(), from);
    }

    const CStunMain& StunEngineForTest() const { return StunEngine(); }

    std::vector<SentMessage> Requests() const {
        std::vector<SentMessage> out;
        for (const auto& s : sent)
            if (s.request) out.push_back(s);
        return out;
    }
    std::vector<SentMessage> Responses() const {
        std::vector<SentMessage> out;
        for (const auto& s : sent)
            if (!s.request) out.push_back(s);
        return out;
    }

    std::vector<SentMessage> sent;
    std::vector<CStunAddress> accepted;
    std::vector<std::pair<std::string, long long>> failures;

private:
    FakeClock& clock_;
};

// Hand-made messages: any attributes in any order, with MESSAGE-INTEGRITY
// and FINGERPRINT computed where they are added.
class MessageBuilder {
public:
    MessageBuilder(uint16_t type, const CStunMessage::TransactionId& id) {
        KivSystemLib::CKivByteWriter w(header_, sizeof header_);
        w.WriteU16(type);
        w.WriteU16(0);
        w.WriteU32(kStunMagicCookie);
        w.WriteBytes(id.data(), id.size());
    }
    MessageBuilder& Attr(uint16_t type, const Bytes& value) {
        PutU16(type);
        PutU16(static_cast<uint16_t>(value.size()));
        body_.insert(body_.end(), value.begin(), value.end());
        while (body_.size() % 4) body_.push_back(0);
        return *this;
    }
    MessageBuilder& Text(uint16_t type, const std::string& text) { return Attr(type, Bytes(text.begin(), text.end())); }
    MessageBuilder& Integrity(const std::string& key) {
        Bytes msg = Build(static_cast<uint16_t>(body_.size() + 24));
        std::array<uint8_t, 20> mac{};
        CStunIntegrity::HmacSha1(key, msg.data(), msg.size(), mac);
        return Attr(kStunAttrMessageIntegrity, Bytes(mac.begin(), mac.end()));
    }
    MessageBuilder& Fingerprint() {
        Bytes msg = Build(static_cast<uint16_t>(body_.size() + 8));
        const uint32_t crc = CStunIntegrity::Crc32(msg.data(), msg.size()) ^ kStunFingerprintXor;
        return Attr(kStunAttrFingerprint, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    }
    Bytes Build() const { return Build(static_cast<uint16_t>(body_.size())); }

private:
    void PutU16(uint16_t v) {
        body_.push_back(uint8_t(v >> 8));
        body_.push_back(uint8_t(v));
    }
    Bytes Build(uint16_t length) const {
        Bytes out(header_, header_ + sizeof header_);
        out[2] = uint8_t(length >> 8);
        out[3] = uint8_t(length);
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }
    uint8_t header_[20];
    Bytes body_;
};

inline CStunMessage::TransactionId TxId(uint8_t seed) {
    CStunMessage::TransactionId id;
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i * 17);
    return id;
}

inline CStunMessage Parsed(const Bytes& b) {
    CStunMessage m;
    m.Parse(b.data(), b.size(), CStunLimits{});
    return m;
}

// The attribute types of a message, in wire order.
inline std::vector<uint16_t> AttributeTypes(const Bytes& b) {
    std::vector<uint16_t> types;
    KivSystemLib::CKivByteReader in(b.data(), b.size());
    in.Skip(20);
    uint16_t type, len;
    while (in.ReadU16(type) && in.ReadU16(len) && in.Skip((len + 3u) & ~3u)) types.push_back(type);
    return types;
}

} // namespace StunTest
