/*
 * Assembles a two-part MIME body from the SDP of two recorded streams and the XML that describes
 * them. BuildCallBody turns two addresses into participants and passes them to BuildBody, which
 * resets the state, fixes the labels, has sdp_ write the first part and BuildMetadata the second.
 * The Append methods extend metadata_ in document order, and later elements refer to ids made by
 * earlier steps, so their order matters. This working state lives in members without a lock, so
 * one object must not build on two threads at once.
 */
#include "sip/recording/RecordingMetadata.h"

#include <initializer_list>
#include <string>

#include "sip/message/SipAddress.h"
#include "syslib/KivSettings.h"

namespace KivPhoneSDK {

namespace {

// The delimiter is two hyphens plus the boundary named in kRecordingContentType, and the closing
// one has two more hyphens at its end; change all three together, or the receiver cannot split the
// body.
constexpr const char* kBoundaryLine = "--unique-boundary-1\r\n";
constexpr const char* kClosingBoundaryLine = "--unique-boundary-1--\r\n";

bool HasLineBreak(const CKivString& text) {
    return text.Find("\r") >= 0 || text.Find("\n") >= 0;
}

} // namespace

// Works in one pass over the input, so the ampersand that begins an entity already written is not
// escaped a second time, as it could be with successive replacements.
CKivString CRecordingMetadata::EscapeXml(const CKivString& text) {
    std::string out;
    for (const char* p = text.GetText(); *p; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += *p; break;
        }
    }
    return CKivString(out.c_str());
}

SRecordingParticipant CRecordingMetadata::MakeParticipant(const CKivString& uri) {
    CKivString host, user, displayName;
    int port = 5060;
    if (!CSipAddress::ParseSipAddress(uri, host, port, user, displayName)) {
        // All three values are set again so that nothing a failed parse may have left in them
        // reaches the participant.
        host = "";
        port = 5060;
        user = "admin";
    }
    SRecordingParticipant participant;
    participant.name = user;
    participant.aor = CSipAddress::BuildSipAddress(host, port, user, CKivString());
    if (participant.aor.GetAt(0) == '<') participant.aor.Delete(0, 1);
    // The length is taken after the leading bracket has gone, so last indexes the shortened text;
    // an empty text gives -1 and is left alone.
    const int last = participant.aor.GetLength() - 1;
    if (last >= 0 && participant.aor.GetAt(last) == '>') participant.aor.Delete(last, 1);
    return participant;
}

// Leaves source_ and sdp_ alone: a chosen id source survives, and the SDP session id and version
// carry on from one body to the next. The flags and the custom extension do fall back to their
// defaults.
void CRecordingMetadata::Reset() {
    extensionData_ = true;
    associate_ = true;
    dataModeComplete_ = true;
    multipartHeaders_ = true;
    sessionId_ = "";
    for (int i = 0; i < 2; ++i) {
        participantId_[i] = "";
        streamId_[i] = "";
        label_[i] = "";
    }
    metadata_ = "";
    customExtension_ = "";
}

// Fills only empty labels, so the second call, made from BuildMetadata, keeps the labels that
// BuildBody has already put into the SDP.
void CRecordingMetadata::FillLabels() {
    for (auto& label : label_)
        if (label.IsEmpty()) label = source_->NewLabel();
}

void CRecordingMetadata::AppendTime(const CKivString& time) {
    // The tag text includes its closing angle bracket, so it serves both the opening and the
    // closing element.
    const char* tag = associate_ ? "associate-time>" : "disassociate-time>";
    metadata_ += "<";
    metadata_ += tag;
    metadata_ += EscapeXml(time);
    metadata_ += "</";
    metadata_ += tag;
}

void CRecordingMetadata::AppendParticipant(int i, const CKivString& name, const CKivString& aor,
                                           const CKivString& time, const CKivString& extensionNamespace) {
    // Ids already present are kept, so repeated BuildMetadata calls without a Reset describe the
    // same participants and streams.
    if (participantId_[i].IsEmpty()) participantId_[i] = source_->NewId();
    if (streamId_[i].IsEmpty()) streamId_[i] = source_->NewId();
    metadata_ += "<participant id=\"";
    metadata_ += EscapeXml(participantId_[i]);
    metadata_ += "\" session=\"";
    metadata_ += EscapeXml(sessionId_);
    metadata_ += "\"><nameID aor=\"";
    metadata_ += EscapeXml(aor);
    metadata_ += "\"><name>";
    metadata_ += EscapeXml(name);
    metadata_ += "</name></nameID><send>";
    metadata_ += EscapeXml(streamId_[i]);
    metadata_ += "</send>";
    AppendTime(time);
    if (extensionData_) {
        if (!customExtension_.IsEmpty()) {
            // Because the custom text is escaped, it appears as character data inside the
            // participant; any elements in it do not become XML elements.
            metadata_ += EscapeXml(customExtension_);
        } else {
            metadata_ += "<extensiondata xmlns:apkt=\"";
            metadata_ += EscapeXml(extensionNamespace);
            metadata_ += "\"><apkt:callingParty>";
            metadata_ += i == 0 ? "true" : "false";
            metadata_ += "</apkt:callingParty></extensiondata>";
        }
    }
    metadata_ += "</participant>";
}

// Relies on AppendParticipant having filled streamId_ for the same index, which ties the
// participant's send element to this stream. The time element here is fixed and does not follow
// associate_, unlike those of the session and participants.
void CRecordingMetadata::AppendStream(int i, const CKivString& time) {
    metadata_ += "<stream id=\"";
    metadata_ += EscapeXml(streamId_[i]);
    metadata_ += "\" session=\"";
    metadata_ += EscapeXml(sessionId_);
    metadata_ += "\"><label>";
    metadata_ += EscapeXml(label_[i]);
    metadata_ += "</label><mode>separate</mode><associate-time>";
    metadata_ += EscapeXml(time);
    metadata_ += "</associate-time></stream>";
}

bool CRecordingMetadata::BuildMetadata(const CKivString& firstName, const CKivString& firstAor,
                                       const CKivString& secondName, const CKivString& secondAor,
                                       CKivString& out) {
    out = "";
    // Cleared before the checks, so a rejected call leaves GetMetadataText empty instead of
    // showing the previous document.
    metadata_ = "";
    for (const CKivString* text : std::initializer_list<const CKivString*>{&firstName, &firstAor, &secondName,
                                                                          &secondAor, &customExtension_})
        if (HasLineBreak(*text)) return false;
    const CKivString extensionNamespace(
        KivSystemLib::CKivSettings::GetText(kRecordingExtensionNamespaceKey, kRecordingExtensionNamespaceDefault)
            .c_str());
    // The namespace comes from a setting and goes into the same body, so it must pass the same
    // line break rule as the caller's texts.
    if (HasLineBreak(extensionNamespace)) return false;
    // The clock is read once, so the session, both participants and both streams carry an
    // identical time.
    const CKivString time = source_->LocalTime();

    if (multipartHeaders_) {
        metadata_ += kBoundaryLine;
        metadata_ += "Content-Type: application/rs-metadata+xml\r\n"
                     "Content-Disposition: recording-session\r\n"
                     "\r\n";
    }
    metadata_ += "<?xml version='1.0' encoding='UTF-8'?>"
                 "<recording xmlns='urn:ietf:params:xml:ns:recording'>";
    metadata_ += dataModeComplete_ ? "<datamode>complete</datamode>" : "<datamode>partial</datamode>";

    // The session id must exist before the participants and streams are appended, since they
    // repeat it in their session attribute.
    if (sessionId_.IsEmpty()) sessionId_ = source_->NewId();
    metadata_ += "<session id=\"";
    metadata_ += EscapeXml(sessionId_);
    metadata_ += "\">";
    AppendTime(time);
    metadata_ += "</session>";

    AppendParticipant(0, firstName, firstAor, time, extensionNamespace);
    AppendParticipant(1, secondName, secondAor, time, extensionNamespace);
    FillLabels();
    AppendStream(0, time);
    AppendStream(1, time);

    metadata_ += "</recording>";
    if (multipartHeaders_) {
        // A MIME delimiter has to start on a new line, and the XML itself ends without a line
        // break.
        metadata_ += "\r\n";
        metadata_ += kClosingBoundaryLine;
    }
    out = metadata_;
    return true;
}

bool CRecordingMetadata::BuildBody(const CKivString& firstName, const CKivString& firstAor,
                                   const CKivString& secondName, const CKivString& secondAor,
                                   const CKivString& originUser, const CKivString& sessionName,
                                   const CKivString& direction, const CKivString& connectionAddress,
                                   const CKivString& originAddress, int audioPort, const CAudioCodecList& audio,
                                   CKivString& body) {
    body = "";
    // Runs before the checks, so even a rejected call discards the ids and labels of the previous
    // body.
    Reset();
    // Only names and addresses of record are tested here; sdp_.Build applies the same test to the
    // other texts.
    for (const CKivString* text : {&firstName, &firstAor, &secondName, &secondAor})
        if (HasLineBreak(*text)) return false;
    // The labels come first: the SDP's a=label lines and the metadata's
    // stream elements carry the same texts.
    FillLabels();
    CKivString sdp;
    if (!sdp_.Build(originUser.GetText(), sessionName.GetText(), direction.GetText(), connectionAddress.GetText(),
                    originAddress.GetText(), audioPort, audio, label_[0].GetText(), label_[1].GetText(), sdp))
        return false;
    CKivString metadata;
    if (!BuildMetadata(firstName, firstAor, secondName, secondAor, metadata)) return false;

    body = kBoundaryLine;
    body += "Content-Type: application/sdp\r\n\r\n";
    body += sdp;
    body += "\r\n";
    // The metadata opens with its own boundary line because Reset has switched multipartHeaders_
    // on, so none is written between the parts here.
    body += metadata;
    return true;
}

bool CRecordingMetadata::BuildCallBody(const CKivString& firstUri, const CKivString& secondUri,
                                       const CKivString& sessionName, const CKivString& mediaAddress,
                                       int audioPort, const CAudioCodecList& audio, CKivString& body) {
    const SRecordingParticipant first = MakeParticipant(firstUri);
    const SRecordingParticipant second = MakeParticipant(secondUri);
    return BuildBody(first.name, first.aor, second.name, second.aor, first.name, sessionName, "sendonly",
                     mediaAddress, mediaAddress, audioPort, audio, body);
}

} // namespace KivPhoneSDK
