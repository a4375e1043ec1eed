// A received WebSocket message and an outgoing payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace KivWebSocketServer {

// One message from the peer: the first byte of its first frame (with the FIN
// bit set once the message is whole) and its unmasked payload.
class Message {
public:
    explicit Message(uint8_t finRsvOpcode) : finRsvOpcode_(finRsvOpcode) {}

    uint8_t FinRsvOpcode() const { return finRsvOpcode_; }
    uint8_t Opcode() const { return finRsvOpcode_ & 0x0F; }
    size_t Length() const { return payload_.size(); }
    const std::string& Payload() const { return payload_; }
    // The payload as text (not checked for UTF-8).
    std::string String() const { return payload_; }

    std::string& MutablePayload() { return payload_; }

private:
    uint8_t finRsvOpcode_;
    std::string payload_;
};

// An outgoing payload, filled by the sender before it is handed to send.
class SendStream {
public:
    SendStream() = default;
    explicit SendStream(std::string text) : data_(std::move(text)) {}

    SendStream& Write(const void* p, size_t n) {
        data_.append(static_cast<const char*>(p), n);
        return *this;
    }
    SendStream& operator<<(std::string_view s) {
        data_.append(s);
        return *this;
    }
    size_t Size() const { return data_.size(); }
    const std::string& Data() const { return data_; }

private:
    std::string data_;
};

} // namespace KivWebSocketServer
