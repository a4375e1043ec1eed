// The linking both owning lists (CKivPtrList, CKivStringList) share: a chain
// of heap nodes with next/prev links, its ends and its length.
#pragma once

#include <cstdint>

namespace KivSystemLib {

// Links node (already allocated, links ignored) after tail.
template <class Node>
void KivChainAppend(Node*& head, Node*& tail, uint64_t& count, Node* node) {
    node->next = nullptr;
    node->prev = tail;
    if (tail) tail->next = node;
    else head = node;
    tail = node;
    ++count;
}

// Deletes every node and leaves the chain empty.
template <class Node>
void KivChainFreeAll(Node*& head, Node*& tail, uint64_t& count) {
    Node* n = head;
    while (n) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    head = tail = nullptr;
    count = 0;
}

} // namespace KivSystemLib
