/*
 * Keeps name and value lists in parallel for each slot and refuses pairs that would damage a
 * message or clash with headers the user agent writes. A slot is allocated by its first accepted
 * Add, and a null pointer marks it as absent. Names and values match only by position, so code
 * that changes one list must change the other.
 */
#include "sip/message/CustomHeaderStore.h"

#include "sip/message/SipText.h"

namespace KivPhoneSDK {
namespace {

// Compared without regard to case, so "via", "VIA" and the compact "v" are all refused.
const char* const kManaged[] = {"Via", "From", "To", "Call-ID", "CSeq", "Contact", "Max-Forwards",
                                "Content-Length", "Content-Type", "Route", "Record-Route", "Authorization",
                                "Proxy-Authorization",
                                // compact forms of the above
                                "v", "f", "t", "i", "m", "l", "c"};

bool IsManaged(const CKivString& name) {
    for (const char* m : kManaged) {
        if (name.EqualsNoCase(m)) return true;
    }
    return false;
}

bool ValidIndex(int index) { return index >= 0 && index < CCustomHeaderStore::kSlotCount; }

} // namespace

CCustomHeaderStore::CCustomHeaderStore(Kind kind) : kind_(kind) {}

CCustomHeaderStore::~CCustomHeaderStore() {
    for (int i = 0; i < kSlotCount; ++i) RemoveAll(i);
}

bool CCustomHeaderStore::IsAcceptable(const CKivString& name, const CKivString& value) const {
    // Checked for both kinds: a CR or LF would end the header line and let the rest of the value
    // pass as a header of its own.
    if (SipText::HasLineBreak(name.GetText()) || SipText::HasLineBreak(value.GetText())) return false;
    if (kind_ == Kind::UriHeaders) return !name.IsEmpty();
    return SipText::IsToken(name.GetText()) && !IsManaged(name);
}

bool CCustomHeaderStore::Add(int index, const CKivString& name, const CKivString& value) {
    if (!ValidIndex(index) || !IsAcceptable(name, value)) return false;
    // The slot is created only after the pair is accepted, so a refused Add leaves an absent slot
    // absent.
    if (slots_[index] == nullptr) slots_[index] = new Slot();
    slots_[index]->names.AddTail(name.GetText());
    slots_[index]->values.AddTail(value.GetText());
    return true;
}

bool CCustomHeaderStore::Get(int index, CKivStringList& names, CKivStringList& values) const {
    if (!ValidIndex(index) || slots_[index] == nullptr) return false;
    for (auto* n = slots_[index]->names.GetHead(); n != nullptr; n = n->next) names.AddTail(n->text.GetText());
    for (auto* v = slots_[index]->values.GetHead(); v != nullptr; v = v->next) values.AddTail(v->text.GetText());
    return true;
}

void CCustomHeaderStore::Remove(int index, const CKivString& name) {
    // Removing the last pair leaves an empty slot and not an absent one: Get then still answers
    // true and appends nothing. RemoveAll is what makes a slot absent.
    if (!ValidIndex(index) || slots_[index] == nullptr || name.IsEmpty()) return;
    // Rebuild the slot without the first matching pair (the list type offers
    // no removal of a single node).
    Slot* old = slots_[index];
    Slot* fresh = new Slot();
    bool removed = false;
    auto* v = old->values.GetHead();
    // Both lists advance together, also on the skipped pair. With names A, B, a, removing "a"
    // drops the first pair and keeps B and a with their own values.
    for (auto* n = old->names.GetHead(); n != nullptr; n = n->next, v = v != nullptr ? v->next : nullptr) {
        if (!removed && n->text.EqualsNoCase(name.GetText())) {
            removed = true;
            continue;
        }
        fresh->names.AddTail(n->text.GetText());
        fresh->values.AddTail(v != nullptr ? v->text.GetText() : "");
    }
    slots_[index] = fresh;
    delete old;
}

void CCustomHeaderStore::RemoveAll(int index) {
    if (!ValidIndex(index)) return;
    // Deleting a null slot does nothing; clearing the pointer lets a later Add create the slot
    // again.
    delete slots_[index];
    slots_[index] = nullptr;
}

} // namespace KivPhoneSDK
