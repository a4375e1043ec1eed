/*
 * Checks and converts short C texts at the edge of the SIP message layer, walking each with a
 * single pointer. The number readers report failure through their result and leave the caller's
 * number untouched; ParsePort adds a range check to ParseUInt32. ParseUInt32 rejects anything but
 * blanks after the digits, while ParseExpires ignores whatever follows them.
 */
#include "sip/message/SipText.h"

#include <cstring>

namespace KivPhoneSDK {
namespace SipText {

bool HasLineBreak(const char* text) {
    if (text == nullptr) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n') return true;
    }
    return false;
}

bool IsToken(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        const unsigned char c = *p;
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // strchr would also match a terminating NUL, but the loop condition has already ruled that
        // out for c.
        if (!alnum && std::strchr("-.!%*_+`'~", c) == nullptr) return false;
    }
    return true;
}

namespace {

const char* SkipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

} // namespace

bool ParseUInt32(const char* text, uint32_t& value) {
    if (text == nullptr) return false;
    const char* p = SkipBlanks(text);
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot overflow however long the text is.
        if (v > 0xFFFFFFFFull) return false;
        ++p;
    }
    p = SkipBlanks(p);
    if (*p != '\0') return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool ParsePort(const char* text, int& port) {
    uint32_t v = 0;
    if (!ParseUInt32(text, v) || v < 1 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

bool ParseExpires(const char* text, int& value) {
    if (text == nullptr) return false;
    const char* p = SkipBlanks(text);
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        // Past the limit the digits are still consumed but no longer added: "9999999999" stops
        // growing at 9999999 and yields 2147483.
        if (v <= static_cast<uint64_t>(kMaxExpires)) v = v * 10 + static_cast<uint64_t>(*p - '0');
        ++p;
    }
    value = v > static_cast<uint64_t>(kMaxExpires) ? kMaxExpires : static_cast<int>(v);
    return true;
}

bool SelectDigestQop(const char* offered, CKivString& qop) {
    qop = "";
    if (offered == nullptr) return true;
    // Items are separated by commas; blanks and quotes around them do not count.
    bool any = false;
    const char* p = offered;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '"' || *p == ',') ++p;
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != '"' && *p != ' ' && *p != '\t') ++p;
        const size_t n = static_cast<size_t>(p - start);
        // An empty item arises only when separators run up to the end of the text, so the outer
        // loop then ends.
        if (n == 0) continue;
        any = true;
        // The length test keeps "auth-int" from matching and guards the indexing; OR with 0x20
        // folds ASCII capitals to small letters.
        if (n == 4 && (start[0] | 0x20) == 'a' && (start[1] | 0x20) == 'u' && (start[2] | 0x20) == 't' &&
            (start[3] | 0x20) == 'h') {
            qop = "auth";
            return true;
        }
    }
    // A list of separators alone, such as ", ", counts as no offer and succeeds with an empty qop.
    return !any;
}

CKivString FromC(const char* text) { return CKivString(text); }

} // namespace SipText
} // namespace KivPhoneSDK
