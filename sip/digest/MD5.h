// MD5 (RFC 1321) digests written as 32 lower-case hexadecimal characters, as
// digest authentication uses them.
#pragma once

#include <cstddef>

#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

class CMD5 {
public:
    // hex(MD5(data[0..length))); empty only when the crypto library fails.
    static CKivString HexDigest(const void* data, size_t length);
    static CKivString HexDigest(const CKivString& text);
};

} // namespace KivPhoneSDK
