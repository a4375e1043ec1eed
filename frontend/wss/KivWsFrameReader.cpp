#include "frontend/wss/KivWsFrameReader.h"

#include "syslib/KivByteReader.h"

#include <algorithm>

namespace KivWebSocketServer {

using KivSystemLib::CKivByteReader;
using KivSystemLib::CKivByteWriter;

size_t BuildFrameHeader(uint8_t finRsvOpcode, uint64_t n, uint8_t* out) {
    CKivByteWriter w(out, 10);
    w.WriteU8(finRsvOpcode);
    if (n < 126) {
        w.WriteU8(static_cast<uint8_t>(n));
    } else if (n < 65536) {
        w.WriteU8(126);
        w.WriteU16(static_cast<uint16_t>(n));
    } else {
        w.WriteU8(127);
        w.WriteU64(n);
    }
    return w.Size();
}

namespace {

bool IsControl(uint8_t opcode) { return opcode == Opcode::kClose || opcode == Opcode::kPing || opcode == Opcode::kPong; }

} // namespace

bool FrameReader::Feed(const uint8_t* data, size_t n, FrameSink& sink) {
    CKivByteReader in(data, n);
    while (!stopped_ && in.Remaining() > 0) {
        if (!inPayload_) {
            size_t take = std::min(headerNeed_ - headerHave_, in.Remaining());
            in.CopyBytes(header_ + headerHave_, take);
            headerHave_ += take;
            if (headerHave_ < headerNeed_) break;
            if (!HeaderComplete(sink)) continue;
            if (remaining_ == 0) FinishFrame(sink);
            continue;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.Remaining()));
        const uint8_t* p = nullptr;
        in.ReadBytes(take, p);
        std::string& out = control_ ? controlPayload_ : target_->MutablePayload();
        size_t base = out.size();
        out.resize(base + take);
        for (size_t i = 0; i < take; ++i) out[base + i] = static_cast<char>(p[i] ^ mask_[(maskPos_ + i) & 3]);
        maskPos_ += take;
        remaining_ -= take;
        if (remaining_ == 0) FinishFrame(sink);
    }
    return !stopped_;
}

// Called each time headerHave_ reaches headerNeed_. Returns true when the
// whole header is in and the payload (if any) follows; false when more
// header bytes are needed or the frame was refused.
bool FrameReader::HeaderComplete(FrameSink& sink) {
    if (headerNeed_ == 2) {
        if ((header_[1] & 0x80) == 0) {
            stopped_ = true;
            sink.OnRefuse(CloseStatus::kProtocolError, "message from client not masked");
            return false;
        }
        uint8_t len7 = header_[1] & 0x7F;
        headerNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        return false;
    }
    CKivByteReader r(header_, headerHave_);
    uint8_t first = 0, second = 0;
    r.ReadU8(first);
    r.ReadU8(second);
    uint64_t length = second & 0x7F;
    if (length == 126) {
        uint16_t v = 0;
        r.ReadU16(v);
        length = v;
    } else if (length == 127) {
        r.ReadU64(length);
    }
    r.CopyBytes(mask_, 4);
    headerHave_ = 0;
    headerNeed_ = 2;

    uint8_t opcode = first & 0x0F;
    control_ = IsControl(opcode);
    // A control frame stands alone; a data frame joins the message in progress.
    uint64_t already = (!control_ && inProgress_) ? inProgress_->Length() : 0;
    if (length > maxMessage_ || already > maxMessage_ - length) {
        stopped_ = true;
        sink.OnRefuse(CloseStatus::kMessageTooBig, "message too big");
        return false;
    }
    first_ = first;
    remaining_ = length;
    maskPos_ = 0;
    inPayload_ = true;
    if (control_) {
        controlPayload_.clear();
    } else {
        bool fin = (first & 0x80) != 0;
        if (fin && opcode != Opcode::kContinuation) {
            target_ = std::make_shared<Message>(first);
        } else {
            if (!inProgress_) inProgress_ = std::make_shared<Message>(static_cast<uint8_t>(first | 0x80));
            target_ = inProgress_;
        }
    }
    return true;
}

void FrameReader::FinishFrame(FrameSink& sink) {
    inPayload_ = false;
    uint8_t opcode = first_ & 0x0F;
    if (control_) {
        std::string payload;
        payload.swap(controlPayload_);
        if (opcode == Opcode::kClose) {
            stopped_ = true;
            int status = 0;
            std::string reason;
            if (payload.size() >= 2) {
                status = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
                reason = payload.substr(2);
            } else {
                reason = payload;
            }
            sink.OnClose(status, std::move(reason), payload.empty());
        } else if (opcode == Opcode::kPing) {
            sink.OnPing(first_, std::move(payload));
        } else {
            sink.OnPong(first_, std::move(payload));
        }
        return;
    }
    std::shared_ptr<Message> done = std::move(target_);
    target_.reset();
    if ((first_ & 0x80) != 0) {
        inProgress_.reset();
        sink.OnMessage(std::move(done));
    }
}

} // namespace KivWebSocketServer
