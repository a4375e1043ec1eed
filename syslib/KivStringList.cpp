#include "syslib/KivStringList.h"

#include "syslib/KivListChain.h"

namespace KivSystemLib {

CKivStringList::CKivStringList(const CKivStringList& other) { Copy(other); }

CKivStringList::~CKivStringList() { RemoveAll(); }

CKivStringList::Node* CKivStringList::AddTail(const char* text) {
    Node* node = new Node{nullptr, tail_, CKivString(text)};
    KivChainAppend(head_, tail_, count_, node);
    return node;
}

void CKivStringList::RemoveAll() {
    KivChainFreeAll(head_, tail_, count_);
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
