// A doubly linked list of CKivString texts (address lists, codec texts,
// header lists). The list owns its nodes and their texts. Users walk it from
// GetHead() along next, or from GetTail() along prev.
#pragma once

#include <cstdint>

#include "syslib/KivString.h"

namespace KivSystemLib {

class CKivStringList {
public:
    struct Node {
        Node* next;
        Node* prev;
        CKivString text;
    };

    CKivStringList() = default;
    CKivStringList(const CKivStringList& other);
    ~CKivStringList();

    // Appends a node holding a copy of text (null gives ""); returns the node.
    Node* AddTail(const char* text);
    // Frees every node and its text.
    void RemoveAll();
    // RemoveAll, then copies of every text of other in its order (copying a
    // list onto itself changes nothing).
    void Copy(const CKivStringList& other);
    CKivStringList& operator=(const CKivStringList& other);

    Node* GetHead() const { return head_; }
    Node* GetTail() const { return tail_; }
    uint64_t GetCount() const { return count_; }

private:
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    uint64_t count_ = 0;
};

} // namespace KivSystemLib
