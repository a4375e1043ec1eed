#include "syslib/KivPtrList.h"

#include "syslib/KivListChain.h"

namespace KivSystemLib {

CKivPtrList::~CKivPtrList() { RemoveAll(); }

CKivPtrList::Node* CKivPtrList::AddTail(void* data) {
    Node* node = new Node{nullptr, tail_, data};
    KivChainAppend(head_, tail_, count_, node);
    return node;
}

void CKivPtrList::RemoveAt(Node* node) {
    if (!node) return;
    if (node->prev) node->prev->next = node->next;
    else head_ = node->next;
    if (node->next) node->next->prev = node->prev;
    else tail_ = node->prev;
    delete node;
    --count_;
}

void* CKivPtrList::RemoveHead() {
    if (!head_) return nullptr;
    void* data = head_->data;
    RemoveAt(head_);
    return data;
}

void CKivPtrList::RemoveAll() {
    KivChainFreeAll(head_, tail_, count_);
}

} // namespace KivSystemLib
