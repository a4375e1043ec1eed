// The typed parameters of one browser request and the queue that holds them.
//
// A request's "FuncParam" array becomes a first-in first-out queue of typed
// values (texts, signed 32-bit integers, booleans). A handler consumes it from
// the front: each Pop* takes the front element only when it has the type asked
// for, so a handler stops at the first missing or mistyped parameter and the
// queue is left as it was.
#pragma once

#include <cstdint>

#include "syslib/KivPtrList.h"
#include "syslib/KivString.h"

namespace KivWebSocketServer {

// One usable element of a request's parameter array. Only the member of its
// type is meaningful.
class CParamParseJSON {
public:
    enum : int { kTypeText = 1, kTypeInt = 2, kTypeBool = 5 };

    explicit CParamParseJSON(const char* text); // a text; null gives ""
    explicit CParamParseJSON(int32_t number);
    explicit CParamParseJSON(bool flag);

    int GetType() const { return type_; }
    const KivSystemLib::CKivString& GetText() const { return text_; }
    int32_t GetInt() const { return number_; }
    bool GetBool() const { return flag_; }

private:
    int type_;
    KivSystemLib::CKivString text_;
    int32_t number_ = 0;
    bool flag_ = false;
};

class CParamListJSON {
public:
    CParamListJSON() = default;
    CParamListJSON(const CParamListJSON&) = delete;
    CParamListJSON& operator=(const CParamListJSON&) = delete;
    ~CParamListJSON();

    // Appends one parameter at the back.
    void AddText(const char* text);
    void AddInt(int32_t number);
    void AddBool(bool flag);

    // Each takes the front element when the queue is not empty and the element
    // has the expected type, hands out its value and frees it; otherwise
    // answers false and leaves the queue and the output as they were.
    bool PopString(KivSystemLib::CKivString& text);
    bool PopInt(int32_t& number);
    bool PopBool(bool& flag);

    // Frees every element left.
    void RemoveAll();

    uint64_t GetCount() const { return list_.GetCount(); }

private:
    // The front element when it has the given type, else null.
    CParamParseJSON* Front(int type) const;
    void FreeFront();

    KivSystemLib::CKivPtrList list_; // of CParamParseJSON*, owned
};

} // namespace KivWebSocketServer
