// The typed parameters of one browser request and the queue that holds them.
//
// A request's "FuncParam" array becomes a first-in first-out queue of typed
// values (texts, signed 32-bit integers, booleans, and a placeholder for any
// other element, which keeps its place but fits no Pop*). A handler consumes
// it from the front: each Pop* takes the front element only when it has the
// type asked for, so a handler stops at the first missing or mistyped
// parameter and the queue is left as it was. The queue remembers the first
// parameter that a handler could not use (its place, and why), so that the
// session can tell the browser which one it was.
#pragma once

#include <cstdint>

#include "syslib/KivPtrList.h"
#include "syslib/KivString.h"

namespace KivWebSocketServer {

// One usable element of a request's parameter array. Only the member of its
// type is meaningful.
class CParamParseJSON {
public:
    enum : int { kTypeText = 1, kTypeInt = 2, kTypeBool = 5, kTypeOther = 9 };

    explicit CParamParseJSON(const char* text); // a text; null gives ""
    explicit CParamParseJSON(int32_t number);
    explicit CParamParseJSON(bool flag);
    static CParamParseJSON* Other();

    int GetType() const { return type_; }
    const KivSystemLib::CKivString& GetText() const { return text_; }
    int32_t GetInt() const { return number_; }
    bool GetBool() const { return flag_; }

private:
    CParamParseJSON() : type_(kTypeOther) {}
    int type_;
    KivSystemLib::CKivString text_;
    int32_t number_ = 0;
    bool flag_ = false;
};

class CParamListJSON {
public:
    // Why a parameter could not be used.
    enum class Failure { None, Missing, WrongType, OutOfRange, Empty };

    CParamListJSON() = default;
    CParamListJSON(const CParamListJSON&) = delete;
    CParamListJSON& operator=(const CParamListJSON&) = delete;
    ~CParamListJSON();

    // Appends one parameter at the back.
    void AddText(const char* text);
    void AddInt(int32_t number);
    void AddBool(bool flag);
    // An element of no usable type (null, an object, an array, a fraction, a
    // number beyond 32 bits): it keeps its place and fits no Pop*.
    void AddOther();

    // Each takes the front element when the queue is not empty and the element
    // has the expected type, hands out its value and frees it; otherwise
    // answers false and leaves the queue and the output as they were, and
    // records the failure (missing or of the wrong type) unless one was
    // recorded before.
    bool PopString(KivSystemLib::CKivString& text);
    bool PopInt(int32_t& number);
    bool PopBool(bool& flag);
    // The same for a parameter that may be left out: an empty queue answers
    // false without recording a failure; an element of the wrong type is one.
    bool PopOptionalString(KivSystemLib::CKivString& text);
    bool PopOptionalInt(int32_t& number);

    // The parameter taken last has a value that the function does not take:
    // out of its range, or empty where a value is needed.
    void RefuseLast(Failure why);

    // The first failure and the place (0-based) of its parameter; None when
    // every parameter asked for was there and usable.
    Failure GetFailure() const { return failure_; }
    int GetFailedIndex() const { return failedIndex_; }

    // Frees the front element, whatever its type (false when there is none).
    bool DropFront();

    // Frees every element left.
    void RemoveAll();

    uint64_t GetCount() const { return list_.GetCount(); }

private:
    // The front element when it has the given type, else null (and the
    // failure recorded).
    CParamParseJSON* Front(int type);
    void FreeFront();
    void Record(Failure why, int index);

    KivSystemLib::CKivPtrList list_; // of CParamParseJSON*, owned
    int taken_ = 0;                  // parameters popped so far
    Failure failure_ = Failure::None;
    int failedIndex_ = -1;
};

} // namespace KivWebSocketServer
