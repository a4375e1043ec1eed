#include "webrtc/session/KivBrowserCodecs.h"

#include "webrtc/sdp/KivWebRTCParseSDP.h"

namespace KivWebRTC {

namespace {

// The first m-line of the media that is in use (port not 0), or -1.
int MediaInUse(const CWebRTCParseSDP& parser, const char* media) {
    for (int i = 0; i < parser.GetMediaCount(); ++i) {
        CSdpMediaInfo info;
        if (!parser.GetMediaInfo(i, info) || info.media.IsEmpty()) return -1;
        if (info.media.EqualsNoCase(media)) return info.port == 0 ? -1 : i;
    }
    return -1;
}

bool Sends(const CKivString& d) { return d.IsEmpty() || d == "sendrecv" || d == "sendonly"; }
bool Receives(const CKivString& d) { return d.IsEmpty() || d == "sendrecv" || d == "recvonly"; }

CKivString FromFlags(bool send, bool receive) {
    if (send && receive) return "sendrecv";
    if (send) return "sendonly";
    if (receive) return "recvonly";
    return "inactive";
}

} // namespace

bool ReadBrowserMediaLists(const CKivString& sdp, CBrowserMediaLists& out) {
    if (sdp.IsEmpty()) return false;
    CWebRTCParseSDP parser;
    if (!parser.Parse(sdp)) return false;
    for (const char* media : {"audio", "video"}) {
        CSdpMediaInfo info;
        if (!parser.GetMediaInfo(MediaInUse(parser, media), info)) continue;
        const bool audio = media[0] == 'a';
        (audio ? out.audioPayloads : out.videoPayloads) = info.formats;
        (audio ? out.audioRtpmaps : out.videoRtpmaps) = info.rtpmaps;
        (audio ? out.audioDirection : out.videoDirection) = info.direction;
    }
    return true;
}

bool FindCodec(const CKivStringList& payloads, const CKivStringList& rtpmaps, const char* name, CKivString& payload,
               CKivString& rtpmap) {
    CKivString prefix(name);
    prefix += "/";
    const char* staticNumber = prefix.EqualsNoCase("PCMU/") ? "0" : prefix.EqualsNoCase("PCMA/") ? "8" : nullptr;
    const CKivStringList::Node* r = rtpmaps.GetHead();
    for (const CKivStringList::Node* p = payloads.GetHead(); p; p = p->next, r = r ? r->next : nullptr) {
        CKivString map = r ? r->text : CKivString();
        map.Remove(' ');
        const bool named = map.GetLength() >= prefix.GetLength() && map.Left(prefix.GetLength()).EqualsNoCase(prefix.GetText());
        if (named || (map.IsEmpty() && staticNumber && p->text == staticNumber)) {
            payload = p->text;
            rtpmap = map.IsEmpty() ? CKivString(prefix.EqualsNoCase("PCMU/") ? "PCMU/8000" : "PCMA/8000") : map;
            return true;
        }
    }
    return false;
}

void SelectBrowserAudio(const CKivStringList& payloads, const CKivStringList& rtpmaps, CKivStringList& outPayloads,
                        CKivStringList& outRtpmaps) {
    for (const char* name : {"PCMU", "PCMA"}) {
        CKivString payload, rtpmap;
        if (!FindCodec(payloads, rtpmaps, name, payload, rtpmap)) continue;
        outPayloads.AddTail(payload.GetText());
        outRtpmaps.AddTail(rtpmap.GetText());
    }
}

bool SelectBrowserVideo(const CKivStringList& payloads, const CKivStringList& rtpmaps, CKivStringList& outPayloads,
                        CKivStringList& outRtpmaps) {
    CKivString payload, rtpmap;
    if (!FindCodec(payloads, rtpmaps, "VP8", payload, rtpmap)) return false;
    outPayloads.AddTail(payload.GetText());
    outRtpmaps.AddTail(rtpmap.GetText());
    return true;
}

CKivString MirrorDirection(const CKivString& offered) {
    if (offered == "sendonly") return "recvonly";
    if (offered == "recvonly") return "sendonly";
    if (offered == "inactive") return "inactive";
    return "sendrecv";
}

CKivString IntersectDirections(const CKivString& a, const CKivString& b) {
    return FromFlags(Sends(a) && Sends(b), Receives(a) && Receives(b));
}

bool DirectionCarries(const CKivString& from, const CKivString& to) { return Sends(from) && Receives(to); }

} // namespace KivWebRTC
