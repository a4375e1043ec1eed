// The codec lists that carry a call's media choice: payload numbers and the
// encoding part of their rtpmaps as two parallel text lists, plus a small
// table of codec entries that travels with them.
//
// The audio list keeps only the codecs the SIP side supports (PCMU, PCMA,
// GSM, iLBC, G729); the video list keeps whatever it is given.
#pragma once

#include <cstdint>

#include "syslib/KivStringList.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;
using KivSystemLib::CKivStringList;

class CAudioCodecList {
public:
    struct Entry {
        unsigned id;
        int payloadType;
    };
    static constexpr int kMaxEntries = 6;

    CAudioCodecList() = default;
    CAudioCodecList(const CAudioCodecList& other);
    CAudioCodecList& operator=(const CAudioCodecList& other);

    // Entries := PCMU 0, PCMA 8, GSM 3, iLBC 97, G729 18, in this order.
    void ResetToDefaults();
    // False for an id above 5; otherwise replaces the entry with that id by
    // a new one at the end.
    bool AddCodec(unsigned id, int payloadType);
    int GetEntryCount() const { return entryCount_; }
    const Entry& GetEntry(int i) const { return entries_[i]; }

    // After removing every blank, the text contains "PCMU/", "PCMA/",
    // "GSM/", "iLBC/" or "G729/" (case-blind).
    static bool IsSupportedAudioCodec(const char* rtpmap);
    // The pairs of the two input lists, walked in step, whose rtpmap is
    // supported; the outputs are emptied first.
    static void FilterSupportedCodecs(const CKivStringList& payloads, const CKivStringList& rtpmaps,
                                      CKivStringList& outPayloads, CKivStringList& outRtpmaps);

    // Text lists := the supported pairs of the given ones.
    void SetLists(const CKivStringList& payloads, const CKivStringList& rtpmaps);
    const CKivStringList& GetPayloads() const { return payloads_; }
    const CKivStringList& GetRtpmaps() const { return rtpmaps_; }
    bool HasPayloads() const { return payloads_.GetCount() > 0; }

private:
    CKivStringList payloads_;
    CKivStringList rtpmaps_;
    Entry entries_[kMaxEntries] = {};
    int entryCount_ = 0;
};

class CVideoCodecList {
public:
    static constexpr int kParamBytes = 44;
    struct Entry {
        unsigned id;
        int payloadType;
        int value;
        uint8_t params[kParamBytes];
    };
    static constexpr int kMaxEntries = 3;

    CVideoCodecList() = default;
    CVideoCodecList(const CVideoCodecList& other) = default;
    CVideoCodecList& operator=(const CVideoCodecList& other) = default;

    // False for an id above 2; otherwise replaces the entry with that id by
    // a new one at the end. Payload type -1 takes the id's default: 0 -> 96
    // (VP8), 1 -> 34 (H263), 2 -> 115 (H263-1998). params (44 bytes, may be
    // null for zeros) are copied as given.
    bool AddCodec(unsigned id, int payloadType, int value, const uint8_t* params);
    void RemoveCodec(unsigned id);
    int GetEntryCount() const { return entryCount_; }
    const Entry& GetEntry(int i) const { return entries_[i]; }

    // Text lists := the given ones, unfiltered.
    void SetLists(const CKivStringList& payloads, const CKivStringList& rtpmaps);
    const CKivStringList& GetPayloads() const { return payloads_; }
    const CKivStringList& GetRtpmaps() const { return rtpmaps_; }
    bool HasPayloads() const { return payloads_.GetCount() > 0; }

private:
    CKivStringList payloads_;
    CKivStringList rtpmaps_;
    Entry entries_[kMaxEntries] = {};
    int entryCount_ = 0;
};

} // namespace KivPhoneSDK
