// Bounded reading and writing of network byte order over a byte span.
//
// Every parser of bytes from the network (RTP, RTCP, STUN, WebSocket frames)
// reads through CKivByteReader: each read checks what is left first and fails,
// leaving the reader where it was, when the span is too short. No parser does
// index arithmetic of its own. CKivByteWriter is the same over a fixed buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace KivSystemLib {

class CKivByteReader {
public:
    CKivByteReader() = default;
    CKivByteReader(const void* data, size_t len)
        : data_(static_cast<const uint8_t*>(data)), len_(data ? len : 0) {}

    size_t Offset() const { return pos_; }
    size_t Remaining() const { return len_ - pos_; }
    size_t Size() const { return len_; }
    const uint8_t* Data() const { return data_; }
    const uint8_t* Current() const { return data_ + pos_; }

    bool ReadU8(uint8_t& v) {
        if (Remaining() < 1) return false;
        v = data_[pos_++];
        return true;
    }
    bool ReadU16(uint16_t& v) {
        if (Remaining() < 2) return false;
        v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool ReadU24(uint32_t& v) {
        if (Remaining() < 3) return false;
        v = (uint32_t{data_[pos_]} << 16) | (uint32_t{data_[pos_ + 1]} << 8) | data_[pos_ + 2];
        pos_ += 3;
        return true;
    }
    bool ReadU32(uint32_t& v) {
        if (Remaining() < 4) return false;
        v = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) |
            (uint32_t{data_[pos_ + 2]} << 8) | data_[pos_ + 3];
        pos_ += 4;
        return true;
    }
    bool ReadU64(uint64_t& v) {
        uint32_t hi, lo;
        if (Remaining() < 8) return false;
        ReadU32(hi);
        ReadU32(lo);
        v = (uint64_t{hi} << 32) | lo;
        return true;
    }
    // Points 'out' at the next n bytes (no copy) and moves past them.
    bool ReadBytes(size_t n, const uint8_t*& out) {
        if (Remaining() < n) return false;
        out = data_ + pos_;
        pos_ += n;
        return true;
    }
    bool CopyBytes(void* out, size_t n) {
        if (Remaining() < n) return false;
        if (n) std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool Skip(size_t n) {
        if (Remaining() < n) return false;
        pos_ += n;
        return true;
    }
    // A reader over the next n bytes; this reader moves past them.
    bool Sub(size_t n, CKivByteReader& out) {
        if (Remaining() < n) return false;
        out = CKivByteReader(data_ + pos_, n);
        pos_ += n;
        return true;
    }

private:
    const uint8_t* data_ = nullptr;
    size_t len_ = 0;
    size_t pos_ = 0;
};

class CKivByteWriter {
public:
    CKivByteWriter(void* buf, size_t cap) : buf_(static_cast<uint8_t*>(buf)), cap_(buf ? cap : 0) {}

    size_t Size() const { return pos_; }
    size_t Remaining() const { return cap_ - pos_; }
    uint8_t* Data() const { return buf_; }

    bool WriteU8(uint8_t v) {
        if (Remaining() < 1) return false;
        buf_[pos_++] = v;
        return true;
    }
    bool WriteU16(uint16_t v) {
        if (Remaining() < 2) return false;
        buf_[pos_++] = static_cast<uint8_t>(v >> 8);
        buf_[pos_++] = static_cast<uint8_t>(v);
        return true;
    }
    bool WriteU32(uint32_t v) {
        if (Remaining() < 4) return false;
        for (int shift = 24; shift >= 0; shift -= 8) buf_[pos_++] = static_cast<uint8_t>(v >> shift);
        return true;
    }
    bool WriteU64(uint64_t v) {
        if (Remaining() < 8) return false;
        WriteU32(static_cast<uint32_t>(v >> 32));
        WriteU32(static_cast<uint32_t>(v));
        return true;
    }
    bool WriteBytes(const void* p, size_t n) {
        if (Remaining() < n) return false;
        if (n) std::memcpy(buf_ + pos_, p, n);
        pos_ += n;
        return true;
    }
    bool WriteZeros(size_t n) {
        if (Remaining() < n) return false;
        std::memset(buf_ + pos_, 0, n);
        pos_ += n;
        return true;
    }
    // Overwrites two bytes already written at 'offset' (length fields).
    bool PatchU16(size_t offset, uint16_t v) {
        if (offset > pos_ || pos_ - offset < 2) return false;
        buf_[offset] = static_cast<uint8_t>(v >> 8);
        buf_[offset + 1] = static_cast<uint8_t>(v);
        return true;
    }

private:
    uint8_t* buf_;
    size_t cap_;
    size_t pos_ = 0;
};

} // namespace KivSystemLib
