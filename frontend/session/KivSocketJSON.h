// Reading browser requests.
//
// A request is one JSON object (the text holds exactly one value; no comments,
// no trailing commas):
//     {"FuncName": "HoldCall", "SessionId": "...", "FuncParam": [1]}
// Members are looked up by exact name and the first of duplicate names counts;
// other members are ignored. The elements of "FuncParam" become a typed
// parameter queue: strings (cut at their first zero character), integers
// written without fraction or exponent that fit 32 signed bits, and booleans.
// Every other element (null, objects, arrays, other numbers) keeps its place
// as an element of no usable type. Bytes above 127 are taken as they are. A
// text that is not one JSON object goes to OnUnreadableRequest instead.
#pragma once

#include <cstddef>

#include "frontend/session/KivBuildJSON.h"
#include "frontend/session/KivParamListJSON.h"
#include "syslib/KivString.h"

namespace KivWebSocketServer {

class CSocketJSON : public CBuildJSON {
public:
    // Hands one event text to the transport; true when it was accepted. Does
    // nothing and answers false unless overridden.
    virtual bool SendText(const KivSystemLib::CKivString& text);
    // Runs one request. The handler consumes what it needs from params; what it
    // leaves is freed afterwards. Does nothing unless overridden.
    virtual void OnFunctionCall(const KivSystemLib::CKivString& funcName,
                                const KivSystemLib::CKivString& sessionId, CParamListJSON& params);
    // A message that is not one JSON object. Does nothing unless overridden.
    virtual void OnUnreadableRequest();

    // Reads one received message (length bytes, cut at its first zero byte)
    // and calls OnFunctionCall once with whatever was found, then frees the
    // parameters that the handler left; a message that cannot be read goes to
    // OnUnreadableRequest.
    void ReceiveText(const char* bytes, size_t length);

    // Reads the zero-terminated text into the function name, the session id
    // and the parameters (each set only when found). False when the text is not
    // exactly one JSON value or its root is not an object; nothing is set then.
    static bool ParseRequest(const char* text, KivSystemLib::CKivString& funcName,
                             KivSystemLib::CKivString& sessionId, CParamListJSON& params);
};

} // namespace KivWebSocketServer
