#include "sip/call/CallList.h"

namespace KivPhoneSDK {

using Node = KivSystemLib::CKivPtrList::Node;

void CCallList::Append(CCallObject* call) {
    if (call) list_.AddTail(call);
}

bool CCallList::AppendOnce(CCallObject* call) {
    if (!call || Contains(call)) return false;
    list_.AddTail(call);
    return true;
}

Node* CCallList::NodeOf(const CCallObject* call) const {
    for (Node* n = list_.GetHead(); n; n = n->next)
        if (n->data == call) return n;
    return nullptr;
}

bool CCallList::Contains(const CCallObject* call) const { return call && NodeOf(call); }

CCallObject* CCallList::FindByCallId(const char* callId) const {
    if (CKivString::IsTextEmpty(callId)) return nullptr;
    for (Node* n = list_.GetHead(); n; n = n->next) {
        auto* call = static_cast<CCallObject*>(n->data);
        if (call->GetCallId().EqualsNoCase(callId)) return call;
    }
    return nullptr;
}

CCallObject* CCallList::GetFirst() const {
    Node* head = list_.GetHead();
    return head ? static_cast<CCallObject*>(head->data) : nullptr;
}

bool CCallList::Remove(const CCallObject* call) {
    Node* n = call ? NodeOf(call) : nullptr;
    if (!n) return false;
    if (cursor_ == n) cursor_ = n->next;
    list_.RemoveAt(n);
    return true;
}

CCallObject* CCallList::PopFirst() {
    Node* head = list_.GetHead();
    if (!head) return nullptr;
    if (cursor_ == head) cursor_ = head->next;
    return static_cast<CCallObject*>(list_.RemoveHead());
}

CCallObject* CCallList::Next() {
    if (!cursor_) return nullptr;
    auto* call = static_cast<CCallObject*>(cursor_->data);
    cursor_ = cursor_->next;
    return call;
}

void CCallList::RemoveAll() {
    list_.RemoveAll();
    cursor_ = nullptr;
}

void CCallList::DeleteAll() {
    while (CCallObject* call = PopFirst()) delete call;
}

void CCallList::ReapFrom(CCallList& pending) {
    while (CCallObject* call = PopFirst()) {
        if (!pending.Remove(call)) continue;
        call->Abort();
        delete call;
    }
}

} // namespace KivPhoneSDK
