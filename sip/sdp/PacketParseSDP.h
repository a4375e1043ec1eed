// Reads a peer's SIP-side SDP (parsed by libosip2). Every getter answers
// false, -1 or an empty text when the part asked for is absent.
#pragma once

#include "sip/sdp/CodecList.h"

struct sdp_message;

namespace KivPhoneSDK {

class CPacketParseSDP {
public:
    CPacketParseSDP() = default;
    ~CPacketParseSDP();
    CPacketParseSDP(const CPacketParseSDP&) = delete;
    CPacketParseSDP& operator=(const CPacketParseSDP&) = delete;

    // False for an empty text or a parse error.
    bool Parse(const char* text);

    // Index of the n-th (from 0) m-line whose media is "audio" / "video"
    // (case-blind), or -1.
    int FindAudio(int n) const;
    int FindVideo(int n) const;

    // The encoding part of the first rtpmap of the m-line for this payload
    // ("PCMU/8000" for "0 PCMU/8000"); empty when there is none.
    CKivString GetRtpmap(int mediaIndex, const char* payload) const;

    // The n-th audio m-line's codecs: telephone-event payload := the first
    // payload whose rtpmap is telephone-event at 8000 Hz, the clock of every
    // codec the user agent carries, when it is a payload type in decimal
    // (0 to 127; -1 when there is none); the list := the
    // supported pairs, in m-line order, telephone-events left out. A static payload without an
    // rtpmap (0, 8, 3, 18) takes its standard mapping. Without that m-line
    // nothing changes.
    void GetAudioCodecs(int n, CAudioCodecList& list, int& telephoneEventPayload) const;
    // The n-th video m-line's payloads and rtpmaps, unfiltered.
    void GetVideoCodecs(int n, CVideoCodecList& list) const;

    bool GetAudioPort(int n, int& port) const;
    bool GetVideoPort(int n, int& port) const;
    // The session-level c= address, else the first m-line's first c=.
    bool GetConnectionAddress(CKivString& address) const;
    // The c= address of the n-th audio m-line, else the session-level one.
    bool GetAudioConnectionAddress(int n, CKivString& address) const;
    // The first direction attribute of the m-line, else the session's, in
    // lower case; false and the text unchanged when there is none.
    bool GetAudioDirection(int n, CKivString& direction) const;
    bool GetVideoDirection(int n, CKivString& direction) const;
    bool IsAudioSendOnly() const;

    // One m-line's media name, protocol and formats (the formats joined by
    // blanks); false for an index that names none.
    int GetMediaCount() const;
    bool GetMediaLine(int mediaIndex, CKivString& media, CKivString& protocol, CKivString& formats) const;
    // The o= session id and version ("<id> <version>"); empty when absent.
    CKivString GetOriginVersion() const;

private:
    int FindMedia(const char* media, int n) const;
    bool GetPort(int mediaIndex, int& port) const;
    bool GetDirection(int mediaIndex, CKivString& direction) const;
    void ReadPairs(int mediaIndex, CKivStringList& payloads, CKivStringList& rtpmaps) const;

    sdp_message* message_ = nullptr;
};

} // namespace KivPhoneSDK
