// The recording form of a call: the multipart/mixed INVITE body that holds
// the SDP of the two recorded streams and the recording metadata XML naming
// the recording session, its two participants and their two streams. One
// object per call object; every body gets fresh ids and labels, while the
// SDP keeps its session id and raises its version.
#pragma once

#include "sip/recording/RecordingIds.h"
#include "sip/recording/RecordingSDP.h"
#include "sip/sdp/CodecList.h"

namespace KivPhoneSDK {

// What the recording INVITE adds to a plain one.
inline constexpr const char* kRecordingRequire = "siprec";
inline constexpr const char* kRecordingContactSuffix = ";+sip.src";
inline constexpr const char* kRecordingContentType = "multipart/mixed; boundary=unique-boundary-1";
// The installation setting that names the namespace of the extension data.
inline constexpr const char* kRecordingExtensionNamespaceKey = "recording.extension_namespace";
inline constexpr const char* kRecordingExtensionNamespaceDefault = "urn:x-kiv:params:xml:ns:recording-extension";

// One recorded party as the metadata names it.
struct SRecordingParticipant {
    CKivString name; // the user part of the party's address ("admin" when it does not parse)
    CKivString aor;  // "sip:user@host:port", without angle brackets
};

class CRecordingMetadata {
public:
    CRecordingMetadata() { Reset(); }
    CRecordingMetadata(const CRecordingMetadata&) = delete;
    CRecordingMetadata& operator=(const CRecordingMetadata&) = delete;

    // Extension data on, associate-time, data mode "complete", multipart
    // headers on; every id, label and text emptied.
    void Reset();

    // Resets, then builds the whole multipart body: the SDP part (direction
    // on both streams, the labels of the metadata's streams) and the
    // metadata part. False, with body empty, when the SDP cannot be built or
    // any text holds a CR or LF.
    bool BuildBody(const CKivString& firstName, const CKivString& firstAor, const CKivString& secondName,
                   const CKivString& secondAor, const CKivString& originUser, const CKivString& sessionName,
                   const CKivString& direction, const CKivString& connectionAddress,
                   const CKivString& originAddress, int audioPort, const CAudioCodecList& audio,
                   CKivString& body);

    // The body of a recording call between the recorded calling party
    // (firstUri) and the called party (secondUri): each party from
    // MakeParticipant, the calling party's name as origin user, direction
    // "sendonly", the local media address as connection and origin address.
    bool BuildCallBody(const CKivString& firstUri, const CKivString& secondUri, const CKivString& sessionName,
                       const CKivString& mediaAddress, int audioPort, const CAudioCodecList& audio,
                       CKivString& body);

    // The metadata part alone, from the current flags and texts; empty ids
    // and labels are generated and kept. False, with out empty, when a text
    // holds a CR or LF.
    bool BuildMetadata(const CKivString& firstName, const CKivString& firstAor, const CKivString& secondName,
                       const CKivString& secondAor, CKivString& out);

    // A party's name and address of record from an address text.
    static SRecordingParticipant MakeParticipant(const CKivString& uri);
    // text with & < > " ' replaced by their XML entities.
    static CKivString EscapeXml(const CKivString& text);

    void SetExtensionData(bool on) { extensionData_ = on; }
    void SetAssociation(bool associate) { associate_ = associate; }
    void SetDataModeComplete(bool complete) { dataModeComplete_ = complete; }
    void SetMultipartHeaders(bool on) { multipartHeaders_ = on; }
    // Written (escaped) in place of the built-in extension data when not empty.
    void SetCustomExtension(const CKivString& text) { customExtension_ = text; }
    // Where ids, labels and the time come from; null restores the default.
    void SetIdSource(CRecordingIdSource* source) { source_ = source ? source : &CRecordingIdSource::Default(); }

    const CKivString& GetSessionId() const { return sessionId_; }
    const CKivString& GetParticipantId(int i) const { return participantId_[i & 1]; }
    const CKivString& GetStreamId(int i) const { return streamId_[i & 1]; }
    const CKivString& GetLabel(int i) const { return label_[i & 1]; }
    const CKivString& GetMetadataText() const { return metadata_; }
    const CRecordingSDP& GetSdpBuilder() const { return sdp_; }

private:
    void AppendParticipant(int i, const CKivString& name, const CKivString& aor, const CKivString& time,
                           const CKivString& extensionNamespace);
    void AppendStream(int i, const CKivString& time);
    void AppendTime(const CKivString& time);
    void FillLabels();

    CRecordingIdSource* source_ = &CRecordingIdSource::Default();
    CRecordingSDP sdp_;
    bool extensionData_ = true;
    bool associate_ = true;
    bool dataModeComplete_ = true;
    bool multipartHeaders_ = true;
    CKivString sessionId_;
    CKivString participantId_[2];
    CKivString streamId_[2];
    CKivString label_[2];
    CKivString metadata_;
    CKivString customExtension_;
};

} // namespace KivPhoneSDK
