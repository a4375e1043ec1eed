// Reads WebSocket frames from a peer's byte stream (any split into chunks),
// unmasks them and joins fragments into messages. It owns no socket: the
// connection feeds it what it read and acts on what it reports.
#pragma once

#include "frontend/wss/KivWsMessage.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace KivWebSocketServer {

namespace Opcode {
constexpr uint8_t kContinuation = 0x0;
constexpr uint8_t kText = 0x1;
constexpr uint8_t kClose = 0x8;
constexpr uint8_t kPing = 0x9;
constexpr uint8_t kPong = 0xA;
} // namespace Opcode

namespace CloseStatus {
constexpr int kNormal = 1000;
constexpr int kProtocolError = 1002;
constexpr int kMessageTooBig = 1009;
} // namespace CloseStatus

// What the reader found, in stream order.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // A whole data message (a single frame or joined fragments).
    virtual void OnMessage(std::shared_ptr<Message> message) = 0;
    virtual void OnPing(uint8_t finRsvOpcode, std::string payload) = 0;
    virtual void OnPong(uint8_t finRsvOpcode, std::string payload) = 0;
    // A close frame: status is 0 when the payload is shorter than two bytes.
    virtual void OnClose(int status, std::string reason, bool emptyPayload) = 0;
    // The stream breaks a rule and the connection must be closed with this status.
    virtual void OnRefuse(int status, const char* reason) = 0;
};

// Builds the header of an unmasked server frame for a payload of n bytes
// into out (at least 10 bytes); returns the header's size.
size_t BuildFrameHeader(uint8_t finRsvOpcode, uint64_t n, uint8_t* out);

class FrameReader {
public:
    explicit FrameReader(size_t maxMessageBytes) : maxMessage_(maxMessageBytes) {}

    // Consumes n bytes. Returns false once a close frame was read or the
    // stream was refused: later bytes are ignored.
    bool Feed(const uint8_t* data, size_t n, FrameSink& sink);
    bool Stopped() const { return stopped_; }

private:
    bool HeaderComplete(FrameSink& sink);
    void FinishFrame(FrameSink& sink);

    size_t maxMessage_;
    bool stopped_ = false;

    // Header being collected: at most 2 + 8 + 4 bytes.
    uint8_t header_[14] = {};
    size_t headerHave_ = 0;
    size_t headerNeed_ = 2;

    // Frame whose payload is being read.
    bool inPayload_ = false;
    uint8_t first_ = 0;
    uint8_t mask_[4] = {};
    uint64_t remaining_ = 0;
    uint64_t maskPos_ = 0;
    bool control_ = false;
    std::string controlPayload_;
    std::shared_ptr<Message> target_;   // message the data frame's payload goes to

    std::shared_ptr<Message> inProgress_; // a fragmented message not yet finished
};

} // namespace KivWebSocketServer
