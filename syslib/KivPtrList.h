// A doubly linked list of plain pointers (wait lists, parameter lists). The
// list owns its nodes, never what the pointers point to.
#pragma once

#include <cstdint>

namespace KivSystemLib {

class CKivPtrList {
public:
    struct Node {
        Node* next;
        Node* prev;
        void* data;
    };

    CKivPtrList() = default;
    CKivPtrList(const CKivPtrList&) = delete;
    CKivPtrList& operator=(const CKivPtrList&) = delete;
    ~CKivPtrList();

    // Appends a node holding data; returns the node.
    Node* AddTail(void* data);
    // Unlinks one node of this list and frees it (null does nothing).
    void RemoveAt(Node* node);
    // Unlinks and frees the first node and returns its pointer; null when empty.
    void* RemoveHead();
    // Frees every node.
    void RemoveAll();

    Node* GetHead() const { return head_; }
    Node* GetTail() const { return tail_; }
    uint64_t GetCount() const { return count_; }

private:
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    uint64_t count_ = 0;
};

} // namespace KivSystemLib
