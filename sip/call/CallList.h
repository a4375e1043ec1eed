// A list of call objects: the user agent's unanswered incoming calls, and
// the calls waiting to be deleted at the end of a tick. The list never owns
// its calls, except in DeleteAll.
#pragma once

#include <cstdint>

#include "sip/call/CallObject.h"
#include "syslib/KivPtrList.h"

namespace KivPhoneSDK {

class CCallList {
public:
    CCallList() = default;
    CCallList(const CCallList&) = delete;
    CCallList& operator=(const CCallList&) = delete;
    ~CCallList() = default;  // nodes only

    // Empties the list (nodes only).
    void Init() { RemoveAll(); }
    void Append(CCallObject* call);
    // Appends unless the call is already in the list; true when appended.
    bool AppendOnce(CCallObject* call);
    bool Contains(const CCallObject* call) const;
    // The first call whose Call-ID equals callId without regard to case;
    // an empty text matches nothing.
    CCallObject* FindByCallId(const char* callId) const;
    CCallObject* GetFirst() const;
    // Unlinks the call's node; the call is not deleted. False when absent.
    bool Remove(const CCallObject* call);
    CCallObject* PopFirst();
    // Iteration: ResetCursor, then Next until it answers null. Removing the
    // call just returned is allowed.
    void ResetCursor() { cursor_ = list_.GetHead(); }
    CCallObject* Next();
    void RemoveAll();
    // Pops every call and destroys it.
    void DeleteAll();
    // The end of a tick, on the deletion list: pops every call; each one that
    // is still in pending is removed from it, aborted and destroyed.
    void ReapFrom(CCallList& pending);
    uint64_t GetCount() const { return list_.GetCount(); }
    bool IsEmpty() const { return list_.GetCount() == 0; }

private:
    KivSystemLib::CKivPtrList::Node* NodeOf(const CCallObject* call) const;

    KivSystemLib::CKivPtrList list_;
    KivSystemLib::CKivPtrList::Node* cursor_ = nullptr;
};

} // namespace KivPhoneSDK
