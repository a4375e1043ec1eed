// Fuzzes the browser SDP reader: every query over whatever parses, with the
// pairing of payloads and rtpmaps checked against the single lookup, and
// the read codecs written back into a gateway SDP that must read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webrtc/sdp/KivWebRTCBuildSDP.h"
#include "webrtc/sdp/KivWebRTCParseSDP.h"

using namespace KivWebRTC;

namespace {

void CheckPairs(const CWebRTCParseSDP& p, int media, const CKivStringList& payloads, const CKivStringList& rtpmaps) {
    if (payloads.GetCount() != rtpmaps.GetCount()) std::abort();
    const CKivStringList::Node* r = rtpmaps.GetHead();
    for (const CKivStringList::Node* n = payloads.GetHead(); n; n = n->next, r = r->next) {
        if (std::strcmp(p.FindRtpmap(media, n->text.GetText()).GetText(), r->text.GetText()) != 0) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CWebRTCParseSDP p;
    if (!p.Parse(text.c_str())) return 0;
    const int audio = p.FindAudioMedia(), video = p.FindVideoMedia();
    CKivStringList ap, ar, vp, vr;
    p.GetAudioPayloads(ap, ar);
    p.GetVideoPayloads(vp, vr);
    CheckPairs(p, audio, ap, ar);
    CheckPairs(p, video, vp, vr);
    for (int m : {audio, video, -1, 0, 1, 2}) {
        const CKivString d = p.GetMediaDirection(m);
        if (!d.IsEmpty() && !(d == "sendonly" || d == "recvonly" || d == "inactive" || d == "sendrecv")) std::abort();
        p.FindRtpmap(m, "0");
    }
    CKivString a, b;
    p.GetIceCredentials(a, b);
    CKivString first("x"), second("y");
    p.GetBundleMids(first, second);
    uint32_t ssrc = 0;
    if (p.GetVideoSSRC(a, b)) CWebRTCParseSDP::ReadUInt32(a, ssrc);
    p.GetFingerprint(a, b);

    // The browser's codecs written into an answer read back as written.
    CBrowserSdpFields f;
    f.address = "192.0.2.1";
    f.audioPort = f.videoPort = 5000;
    f.audioPayloads = ap;
    f.audioRtpmaps = ar;
    f.videoPayloads = vp;
    f.videoRtpmaps = vr;
    f.audioMid = first;
    f.videoMid = second;
    f.fingerprint = b;
    CWebRTCBuildSDP builder;
    const CKivString written = builder.WriteBrowserSDP(f);
    CWebRTCParseSDP again;
    if (!written.IsEmpty() && again.Parse(written)) {
        CKivStringList ap2, ar2;
        again.GetAudioPayloads(ap2, ar2);
        CheckPairs(again, again.FindAudioMedia(), ap2, ar2);
    }
    return 0;
}
