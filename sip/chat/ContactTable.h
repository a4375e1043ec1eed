// Helpers over the contact tables of the presence and busy-lamp managers:
// CKivStringHash tables of owned contact pointers, keyed by lower-cased text.
#pragma once

#include <vector>

#include "syslib/KivString.h"
#include "syslib/KivStringHash.h"

namespace KivPhoneSDK {

template <class Contact>
using ContactTable = KivSystemLib::CKivStringHash<Contact*>;

// Every contact of the table, in its iteration order.
template <class Contact>
std::vector<Contact*> ContactTableValues(const ContactTable<Contact>& table) {
    std::vector<Contact*> out;
    auto pos = table.BeforeStart();
    Contact* c = nullptr;
    while (table.GetNextAssoc(pos, c)) out.push_back(c);
    return out;
}

// Stores contact under key, deleting the contact it replaces; a contact the
// table refuses is deleted.
template <class Contact>
void ContactTablePut(ContactTable<Contact>& table, const KivSystemLib::CKivString& key, Contact* contact) {
    if (auto old = table.RemoveKey(key)) delete *old;
    if (!table.Insert(key, contact)) delete contact;
}

// The contact stored under the lower-cased key, or null.
template <class Contact>
Contact* ContactTableFind(const ContactTable<Contact>& table, const KivSystemLib::CKivString& key) {
    KivSystemLib::CKivString lower = key;
    lower.MakeLower();
    Contact* c = nullptr;
    return table.Lookup(lower, c) ? c : nullptr;
}

} // namespace KivPhoneSDK
