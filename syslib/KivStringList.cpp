#include "syslib/KivStringList.h"

namespace KivSystemLib {

CKivStringList::CKivStringList(const CKivStringList& other) { Copy(other); }

CKivStringList::~CKivStringList() { RemoveAll(); }

CKivStringList::Node* CKivStringList::AddTail(const char* text) {
    Node* node = new Node{nullptr, tail_, CKivString(text)};
    if (tail_) tail_->next = node;
    else head_ = node;
    tail_ = node;
    ++count_;
    return node;
}

void CKivStringList::RemoveAll() {
    Node* n = head_;
    while (n) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    head_ = tail_ = nullptr;
    count_ = 0;
}

void CKivStringList::Copy(const CKivStringList& other) {
    if (this == &other) return;
    RemoveAll();
    for (Node* n = other.head_; n; n = n->next) AddTail(n->text.GetText());
}

CKivStringList& CKivStringList::operator=(const CKivStringList& other) {
    Copy(other);
    return *this;
}

} // namespace KivSystemLib
