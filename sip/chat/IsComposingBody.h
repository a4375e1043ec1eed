// Typing notices (RFC 3994 "application/im-iscomposing+xml"): the "active"
// document this user agent sends and the state read from a received one.
#pragma once
#include "syslib/KivString.h"

namespace KivPhoneSDK {
using KivSystemLib::CKivString;

class CIsComposingBody {
public:
    enum State : int { kNone = -1, kIdle = 0, kActive = 1 };
    static constexpr const char* kContentType = "application/im-iscomposing+xml";
    // The "active" notice (no idle notice is ever sent).
    static CKivString WriteActive();
    // kActive when the body holds "<state>active</state>", else kIdle when it
    // holds "<state>idle</state>", else kNone. Compared with case.
    static int Read(const CKivString& body);
};

} // namespace KivPhoneSDK
