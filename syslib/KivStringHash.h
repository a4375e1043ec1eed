// A CKivHash keyed by CKivString texts (Call-IDs, routes, chat contacts).
//
// Keys are hashed with h = h * 33 + c over their bytes (each a signed char)
// and compared case-sensitively with CKivString::operator==, so an empty key
// can be inserted but never found or removed by key. Tables whose keys are
// case-blind lower-case the key (CKivString::MakeLower) before every insert
// and lookup; the table itself never folds case.
#pragma once

#include "syslib/KivHash.h"
#include "syslib/KivString.h"

namespace KivSystemLib {

template <typename VALUE, typename ARG_VALUE = const VALUE&>
class CKivStringHash : public CKivHash<CKivString, const CKivString&, VALUE> {
    using Base = CKivHash<CKivString, const CKivString&, VALUE>;

public:
    using typename Base::Node;

    // The node with that key or null; bucket receives the key's bucket index.
    Node* Find(const CKivString& key, uint32_t& bucket) const { return Base::FindNode(key, bucket); }
    Node* Find(const CKivString& key) const { return Base::Find(key); }

    bool Insert(const CKivString& key, ARG_VALUE value) { return Base::Insert(key, value); }
};

} // namespace KivSystemLib
