#include "webrtc/session/KivBrowserCodecs.h"

#include "webrtc/sdp/KivWebRTCParseSDP.h"

namespace KivWebRTC {

namespace {

bool HoldsText(const CKivStringList& list, const char* text) {
    for (const CKivStringList::Node* n = list.GetHead(); n; n = n->next)
        if (n->text == text) return true;
    return false;
}

} // namespace

bool ReadBrowserMediaLists(const CKivString& sdp, CBrowserMediaLists& out) {
    if (sdp.IsEmpty()) return false;
    CWebRTCParseSDP parser;
    if (!parser.Parse(sdp)) return false;
    parser.GetAudioPayloads(out.audioPayloads, out.audioRtpmaps);
    parser.GetVideoPayloads(out.videoPayloads, out.videoRtpmaps);
    out.audioDirection = parser.GetMediaDirection(parser.FindAudioMedia());
    out.videoDirection = parser.GetMediaDirection(parser.FindVideoMedia());
    return true;
}

void SelectBrowserAudio(const CKivStringList& payloads, CKivStringList& outPayloads, CKivStringList& outRtpmaps) {
    if (HoldsText(payloads, "0")) {
        outPayloads.AddTail("0");
        outRtpmaps.AddTail("PCMU/8000");
    }
    if (HoldsText(payloads, "8")) {
        outPayloads.AddTail("8");
        outRtpmaps.AddTail("PCMA/8000");
    }
}

void SelectBrowserVideo(CKivStringList& outPayloads, CKivStringList& outRtpmaps) {
    outPayloads.AddTail("96");
    outRtpmaps.AddTail("VP8/90000");
}

CKivString AnswerVideoDirection(const CKivString& offered) {
    if (offered == "recvonly") return "sendonly";
    if (offered == "sendonly") return "recvonly";
    return offered;
}

} // namespace KivWebRTC
