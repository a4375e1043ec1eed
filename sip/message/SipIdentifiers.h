// Process-wide generators of SIP identifiers. Their random parts come from
// the operating system's cryptographic generator, so peers cannot predict a
// Call-ID, tag or branch; the counters are atomics shared by all sessions.
#pragma once

#include <cstdint>

#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

class CSipIdentifiers {
public:
    // "z9hG4bK" + counter (decimal, from 10943) + hex(tick ms) + hex(random 32
    // bits) + hex(time s).
    static CKivString NewBranch();
    // hex(tick ms) "-" hex(random) hex(random) "-" hex(random); callers append
    // "@" and a host.
    static CKivString NewCallId();
    // Counter (decimal, from 198) + hex(random 32 bits).
    static CKivString NewTag();
    // hex(random 32 bits), the client nonce of a digest response.
    static CKivString NewCnonce();
    // 32 bits from the cryptographic generator.
    static uint32_t Random32();
};

} // namespace KivPhoneSDK
