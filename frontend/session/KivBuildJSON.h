// Writing events for the browser.
//
// An event is one JSON object: "EventName" first, then "EventParam", the array
// of its parameters, which is left out when the event has none. The text is
// pretty-printed with four spaces of indentation and no final line feed:
//
//     {
//         "EventName": "OnHungupCall",
//         "EventParam": [
//             1
//         ]
//     }
//
// Event texts are always valid UTF-8: a browser closes a WebSocket whose text
// frame carries invalid UTF-8, so every invalid byte sequence of a text is
// written as U+FFFD.
#pragma once

#include <cstdint>

#include "syslib/KivPtrList.h"
#include "syslib/KivString.h"

namespace KivWebSocketServer {

// One event parameter: a type code and one 64-bit value holding either an
// owned copy of a text or a number.
class CParamBuildJSON {
public:
    enum : int { kTypeText = 1, kTypeInt = 2, kTypeUInt = 3, kTypeUInt64 = 4, kTypeBool = 5 };

    // A text parameter holding a copy of text; a null text stays null and is
    // written as "".
    explicit CParamBuildJSON(const char* text);
    // A parameter of any other type code, its number given as 64 bits (an int
    // as its two's complement, a boolean as 0 or 1).
    CParamBuildJSON(int type, uint64_t number);
    CParamBuildJSON(const CParamBuildJSON&) = delete;
    CParamBuildJSON& operator=(const CParamBuildJSON&) = delete;
    ~CParamBuildJSON();

    int GetType() const { return type_; }
    const char* GetText() const { return type_ == kTypeText ? value_.text : nullptr; }
    uint64_t GetNumber() const { return type_ == kTypeText ? 0 : value_.number; }

    // Append one new parameter to an event's parameter list.
    static void AddText(KivSystemLib::CKivPtrList& list, const char* text);
    static void AddInt(KivSystemLib::CKivPtrList& list, int32_t number);
    static void AddUInt(KivSystemLib::CKivPtrList& list, uint32_t number);
    static void AddUInt64(KivSystemLib::CKivPtrList& list, uint64_t number);
    static void AddBool(KivSystemLib::CKivPtrList& list, bool flag);

private:
    int type_;
    union {
        char* text;
        uint64_t number;
    } value_;
};

class CBuildJSON {
public:
    virtual ~CBuildJSON() = default;

    // The event text for name and the parameters of params (a list of
    // CParamBuildJSON*, may be null). Takes the parameters from the front one
    // by one and frees each, so the list is empty afterwards; a parameter of an
    // unknown type code (or a null entry) is dropped.
    static KivSystemLib::CKivString BuildEvent(const char* name, KivSystemLib::CKivPtrList* params);

    // Frees whatever params (allocated with new) still holds, and the list.
    static void FreeParamList(KivSystemLib::CKivPtrList* params);
};

} // namespace KivWebSocketServer
