#include "sip/sdp/CodecList.h"

#include <cstring>

namespace KivPhoneSDK {

namespace {

// Removes the entry with this id from entries[0..count), keeping the order.
template <typename E>
void RemoveEntry(E* entries, int& count, unsigned id) {
    int out = 0;
    for (int i = 0; i < count; ++i)
        if (entries[i].id != id) entries[out++] = entries[i];
    count = out;
}

// Removes the entry with e's id and appends e.
template <typename E, int N>
void ReplaceEntry(E (&entries)[N], int& count, const E& e) {
    RemoveEntry(entries, count, e.id);
    if (count < N) entries[count++] = e;
}

} // namespace

CAudioCodecList::CAudioCodecList(const CAudioCodecList& other)
    : payloads_(other.payloads_), rtpmaps_(other.rtpmaps_), entryCount_(other.entryCount_) {
    std::memcpy(entries_, other.entries_, sizeof entries_);
}

CAudioCodecList& CAudioCodecList::operator=(const CAudioCodecList& other) {
    if (this == &other) return *this;
    FilterSupportedCodecs(other.payloads_, other.rtpmaps_, payloads_, rtpmaps_);
    std::memcpy(entries_, other.entries_, sizeof entries_);
    entryCount_ = other.entryCount_;
    return *this;
}

void CAudioCodecList::ResetToDefaults() {
    static const Entry kDefaults[] = {{0, 0}, {1, 8}, {2, 3}, {3, 97}, {4, 18}};
    entryCount_ = 0;
    for (const Entry& e : kDefaults) entries_[entryCount_++] = e;
}

bool CAudioCodecList::AddCodec(unsigned id, int payloadType) {
    if (id > 5) return false;
    ReplaceEntry(entries_, entryCount_, Entry{id, payloadType});
    return true;
}

bool CAudioCodecList::IsSupportedAudioCodec(const char* rtpmap) {
    CKivString text(rtpmap);
    text.Remove(' ');
    text.Remove('\t');
    static const char* const kSupported[] = {"PCMU/", "PCMA/", "GSM/", "iLBC/", "G729/"};
    for (const char* name : kSupported)
        if (text.ContainsNoCase(name)) return true;
    return false;
}

void CAudioCodecList::FilterSupportedCodecs(const CKivStringList& payloads, const CKivStringList& rtpmaps,
                                            CKivStringList& outPayloads, CKivStringList& outRtpmaps) {
    // Copy first: the outputs may be the inputs.
    CKivStringList inPayloads(payloads);
    CKivStringList inRtpmaps(rtpmaps);
    outPayloads.RemoveAll();
    outRtpmaps.RemoveAll();
    auto* p = inPayloads.GetHead();
    auto* r = inRtpmaps.GetHead();
    for (; p && r; p = p->next, r = r->next) {
        if (!IsSupportedAudioCodec(r->text.GetText())) continue;
        outPayloads.AddTail(p->text.GetText());
        outRtpmaps.AddTail(r->text.GetText());
    }
}

void CAudioCodecList::SetLists(const CKivStringList& payloads, const CKivStringList& rtpmaps) {
    FilterSupportedCodecs(payloads, rtpmaps, payloads_, rtpmaps_);
}

bool CVideoCodecList::AddCodec(unsigned id, int payloadType, int value, const uint8_t* params) {
    if (id > 2) return false;
    static const int kDefaultTypes[] = {96, 34, 115};
    Entry e{};
    e.id = id;
    e.payloadType = payloadType == -1 ? kDefaultTypes[id] : payloadType;
    e.value = value;
    if (params) std::memcpy(e.params, params, kParamBytes);
    ReplaceEntry(entries_, entryCount_, e);
    return true;
}

void CVideoCodecList::RemoveCodec(unsigned id) { RemoveEntry(entries_, entryCount_, id); }

void CVideoCodecList::SetLists(const CKivStringList& payloads, const CKivStringList& rtpmaps) {
    if (&payloads != &payloads_) payloads_ = payloads;
    if (&rtpmaps != &rtpmaps_) rtpmaps_ = rtpmaps;
}

} // namespace KivPhoneSDK
