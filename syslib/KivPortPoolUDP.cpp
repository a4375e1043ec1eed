// The shuffled pool of even UDP ports.
#include "syslib/KivPortPoolUDP.h"

#include <utility>

#include "platform/KivRuntime.h"

namespace KivSocketLib {
namespace {

// A uniform index in [0, bound) from the calling thread's 15-bit generator:
// two draws make 30 bits, and values of the last incomplete block are drawn
// again so that no index is favoured.
size_t UniformIndex(size_t bound) {
    const uint32_t range = 1u << 30;
    const uint32_t limit = range - range % static_cast<uint32_t>(bound);
    for (;;) {
        const uint32_t hi = static_cast<uint32_t>(KivPlatform::NextThreadRandom()) & 0x7fff;
        const uint32_t lo = static_cast<uint32_t>(KivPlatform::NextThreadRandom()) & 0x7fff;
        const uint32_t v = (hi << 15) | lo;
        if (v < limit) return v % static_cast<uint32_t>(bound);
    }
}

} // namespace

CKivPortPoolUDP& CKivPortPoolUDP::Process() {
    static CKivPortPoolUDP pool;
    return pool;
}

void CKivPortPoolUDP::ShuffleLocked() {
    // Fisher-Yates over the whole array.
    for (size_t i = ports_.size(); i > 1; --i) std::swap(ports_[i - 1], ports_[UniformIndex(i)]);
}

void CKivPortPoolUDP::Set(int min, int max) {
    std::lock_guard<std::mutex> g(lock_);
    SetLocked(min, max);
}

void CKivPortPoolUDP::SetLocked(int min, int max) {
    cursor_ = 0;
    if (min == -1 && max == -1) {
        std::vector<uint16_t>().swap(ports_);
        exists_ = false;
        return;
    }
    const int hi = max > kPortPoolDefaultMax ? kPortPoolDefaultMax : max;
    int lo = min < kPortPoolDefaultMin ? kPortPoolDefaultMin : min;
    if (lo % 2) ++lo;
    std::vector<uint16_t> ports;
    if (lo <= hi) ports.reserve(static_cast<size_t>((hi - lo) / 2 + 1));
    for (int p = lo; p <= hi; p += 2) ports.push_back(static_cast<uint16_t>(p));
    ports_.swap(ports);
    exists_ = true;
    ShuffleLocked();
}

void CKivPortPoolUDP::EnsureExists() {
    std::lock_guard<std::mutex> g(lock_);
    if (!exists_) SetLocked(kPortPoolDefaultMin, kPortPoolDefaultMax);
}

bool CKivPortPoolUDP::Take(uint16_t& port) {
    std::lock_guard<std::mutex> g(lock_);
    if (!exists_ || ports_.empty()) return false;
    if (cursor_ >= ports_.size()) {
        ShuffleLocked();
        cursor_ = 0;
    }
    port = ports_[cursor_++];
    return true;
}

bool CKivPortPoolUDP::Exists() const {
    std::lock_guard<std::mutex> g(lock_);
    return exists_;
}

std::vector<uint16_t> CKivPortPoolUDP::Ports() const {
    std::lock_guard<std::mutex> g(lock_);
    return ports_;
}

size_t CKivPortPoolUDP::Cursor() const {
    std::lock_guard<std::mutex> g(lock_);
    return cursor_;
}

} // namespace KivSocketLib
