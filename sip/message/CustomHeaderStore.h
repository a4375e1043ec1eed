// Extra headers the application asks to add to requests, or URI headers for
// a Refer-To address: ten slots (0-9), each an ordered list of (name, value)
// pairs; equal names may occur several times.
#pragma once

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;
using KivSystemLib::CKivStringList;

class CCustomHeaderStore {
public:
    enum class Kind {
        // Message headers: names must be tokens and may not be one of the
        // headers the user agent writes itself (Via, From, To, Call-ID, CSeq,
        // Contact, Max-Forwards, Content-Length, Content-Type, Route,
        // Record-Route, Authorization, Proxy-Authorization, or their compact
        // forms).
        MessageHeaders,
        // URI headers of an address: any non-empty name; names and values are
        // percent-encoded when the address is written.
        UriHeaders,
    };

    static constexpr int kSlotCount = 10;

    explicit CCustomHeaderStore(Kind kind = Kind::MessageHeaders);
    ~CCustomHeaderStore();
    CCustomHeaderStore(const CCustomHeaderStore&) = delete;
    CCustomHeaderStore& operator=(const CCustomHeaderStore&) = delete;

    // Appends a pair to the slot (creating it). False, and nothing stored,
    // when the index is outside 0-9, the name or value holds a CR or LF, or
    // the name is not allowed for this kind of store.
    bool Add(int index, const CKivString& name, const CKivString& value);
    // Appends every name and value of the slot, in order. False (lists
    // untouched) when the slot is absent or the index outside 0-9.
    bool Get(int index, CKivStringList& names, CKivStringList& values) const;
    // Removes the first pair whose name equals name without regard to case.
    void Remove(int index, const CKivString& name);
    // Frees the slot's list; the slot becomes absent.
    void RemoveAll(int index);
    // Whether Add would accept this pair.
    bool IsAcceptable(const CKivString& name, const CKivString& value) const;

private:
    struct Slot {
        CKivStringList names;
        CKivStringList values;
    };
    Kind kind_;
    Slot* slots_[kSlotCount] = {};
};

} // namespace KivPhoneSDK
