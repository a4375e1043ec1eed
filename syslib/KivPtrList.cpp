#include "syslib/KivPtrList.h"

namespace KivSystemLib {

CKivPtrList::~CKivPtrList() { RemoveAll(); }

CKivPtrList::Node* CKivPtrList::AddTail(void* data) {
    Node* node = new Node{nullptr, tail_, data};
    if (tail_) tail_->next = node;
    else head_ = node;
    tail_ = node;
    ++count_;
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
    Node* n = head_;
    while (n) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    head_ = tail_ = nullptr;
    count_ = 0;
}

} // namespace KivSystemLib
