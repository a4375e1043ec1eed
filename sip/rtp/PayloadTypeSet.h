// A set of RTP payload types (0-127): the payload types of a call that a
// line accepts as genuine media when it learns the far end's address.
#pragma once

#include <cstdint>

namespace KivPhoneSDK {

class CPayloadTypeSet {
public:
    void Clear() { bits_[0] = bits_[1] = 0; first_ = -1; }
    // Adds 0-127; other values are ignored. The first added is the call's
    // primary payload type.
    void Add(int type) {
        if (type < 0 || type > 127) return;
        if (first_ < 0) first_ = type;
        bits_[type >> 6] |= uint64_t{1} << (type & 63);
    }
    bool Contains(int type) const {
        return type >= 0 && type <= 127 && (bits_[type >> 6] >> (type & 63)) & 1;
    }
    bool IsEmpty() const { return first_ < 0; }
    int First() const { return first_; }

private:
    uint64_t bits_[2] = {0, 0};
    int first_ = -1;
};

} // namespace KivPhoneSDK
