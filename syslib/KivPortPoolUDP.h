// The pool of even UDP ports that pooled socket opens draw from.
//
// The process has one pool (CKivPortPoolUDP::Process()), shared by every
// thread under its own lock: one port is handed out per call, in a shuffled
// order; after the last one the array is shuffled again and the order
// restarts, so the same port can come round again. Other instances exist
// only for tests of the pool's contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace KivSocketLib {

constexpr int kPortPoolDefaultMin = 1024;
constexpr int kPortPoolDefaultMax = 65535;

class CKivPortPoolUDP {
public:
    CKivPortPoolUDP() = default;
    CKivPortPoolUDP(const CKivPortPoolUDP&) = delete;
    CKivPortPoolUDP& operator=(const CKivPortPoolUDP&) = delete;

    // The pool of the process.
    static CKivPortPoolUDP& Process();

    // (-1, -1) frees the pool. Otherwise the pool becomes every even port
    // from max(min, 1024) to min(max, 65535), shuffled. The cursor restarts
    // either way. A range without an even port gives an empty pool, which
    // exists but has nothing to hand out.
    void Set(int min, int max);
    // Builds the default pool (1024..65535) when there is none.
    void EnsureExists();
    // The next port of the shuffled order (reshuffling after the last one);
    // false when there is no pool or it is empty.
    bool Take(uint16_t& port);

    // Inspection: whether the pool exists, its ports in their current order
    // and the index of the next one to be handed out.
    bool Exists() const;
    std::vector<uint16_t> Ports() const;
    size_t Cursor() const;

private:
    void SetLocked(int min, int max);
    void ShuffleLocked();

    mutable std::mutex lock_;
    bool exists_ = false;
    std::vector<uint16_t> ports_;
    size_t cursor_ = 0;
};

} // namespace KivSocketLib
