// Browser-shaped SDP texts for the SDP tests: offers as Chrome and Firefox
// write them (BUNDLE, ICE texts, fingerprint, extmap, rtcp-fb, ssrc lines).
#pragma once

#include <string>

namespace BrowserSdp {

// Lines joined with CR LF, with a CR LF after the last.
inline std::string Join(std::initializer_list<const char*> lines) {
    // The text grows in one buffer, so an empty list gives an empty string with no CR LF at all.
    // Join({"v=0", "s=-"}) gives "v=0\r\ns=-\r\n", 10 characters.
    std::string out;
    // The list holds bare pointers, not strings. A caller that builds a line in a std::string must
    // keep that string alive until Join returns, and a null pointer must not be passed.
    for (const char* l : lines) {
        out += l;
        // SDP ends its lines with CR LF. Appending it inside the loop also closes the last line,
        // so tests may search for a line together with its ending wherever it stands.
        out += "\r\n";
    }
    return out;
}

// The value alone, without the hash name, as the end point is expected to hand it back: 32 bytes
// as hex pairs with colons, 95 characters. The same value is typed out in both media sections of
// kChromeOffer, so a change here must be made there twice as well.
inline const std::string kChromeFingerprint =
    "7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08";

// Both media sections repeat the same ICE texts and fingerprint, as bundled media share one
// transport. The parse test leans on several details: mids 0 and 1, the ICE texts, and 1234567890
// as the first number of the FID group, the stream that the second number retransmits. The audio
// section has an ssrc of its own, so a reader that took the video ssrc from the wrong section
// would be noticed. Port 9 is a placeholder, and with trickle ICE the offer carries no candidates.
inline const std::string kChromeOffer = Join({
    "v=0",
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0 1",
    "a=extmap-allow-mixed",
    "a=msid-semantic: WMS 2a8dbd2a-5e0e-4b5b-a1c3-d3ba3a5c9b66",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126",
    "c=IN IP4 0.0.0.0",
    "a=rtcp:9 IN IP4 0.0.0.0",
    "a=ice-ufrag:Tn5K",
    "a=ice-pwd:8yL0mVmz9QWnHVOSz5xB3LGP",
    "a=ice-options:trickle",
    "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08",
    "a=setup:actpass",
    "a=mid:0",
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
    "a=sendrecv",
    "a=msid:2a8dbd2a-5e0e-4b5b-a1c3-d3ba3a5c9b66 4f0d3cb3-7d42-4a3c-a2c4-1cb2bd43c9e1",
    "a=rtcp-mux",
    "a=rtpmap:111 opus/48000/2",
    "a=rtcp-fb:111 transport-cc",
    "a=fmtp:111 minptime=10;useinbandfec=1",
    "a=rtpmap:63 red/48000/2",
    "a=fmtp:63 111/111",
    "a=rtpmap:9 G722/8000",
    "a=rtpmap:0 PCMU/8000",
    "a=rtpmap:8 PCMA/8000",
    "a=rtpmap:13 CN/8000",
    "a=rtpmap:110 telephone-event/48000",
    "a=rtpmap:126 telephone-event/8000",
    "a=ssrc:3735928559 cname:k7Yq2dFbYw0Wv1Ql",
    "a=ssrc:3735928559 msid:2a8dbd2a-5e0e-4b5b-a1c3-d3ba3a5c9b66 4f0d3cb3-7d42-4a3c-a2c4-1cb2bd43c9e1",
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103",
    "c=IN IP4 0.0.0.0",
    "a=rtcp:9 IN IP4 0.0.0.0",
    "a=ice-ufrag:Tn5K",
    "a=ice-pwd:8yL0mVmz9QWnHVOSz5xB3LGP",
    "a=ice-options:trickle",
    "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08",
    "a=setup:actpass",
    "a=mid:1",
    "a=extmap:14 urn:ietf:params:rtp-hdrext:toffset",
    "a=sendonly",
    "a=msid:2a8dbd2a-5e0e-4b5b-a1c3-d3ba3a5c9b66 9c1e3f6a-2b7d-4e8f-a0b1-c2d3e4f5a6b7",
    "a=rtcp-mux",
    "a=rtcp-rsize",
    "a=rtpmap:96 VP8/90000",
    "a=rtcp-fb:96 goog-remb",
    "a=rtcp-fb:96 transport-cc",
    "a=rtcp-fb:96 ccm fir",
    "a=rtcp-fb:96 nack",
    "a=rtcp-fb:96 nack pli",
    "a=rtpmap:97 rtx/90000",
    "a=fmtp:97 apt=96",
    "a=rtpmap:102 H264/90000",
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
    "a=rtpmap:103 rtx/90000",
    "a=fmtp:103 apt=102",
    "a=ssrc-group:FID 1234567890 2345678901",
    "a=ssrc:1234567890 cname:k7Yq2dFbYw0Wv1Ql",
    "a=ssrc:1234567890 msid:2a8dbd2a-5e0e-4b5b-a1c3-d3ba3a5c9b66 9c1e3f6a-2b7d-4e8f-a0b1-c2d3e4f5a6b7",
    "a=ssrc:2345678901 cname:k7Yq2dFbYw0Wv1Ql",
    "a=ssrc:2345678901 msid:2a8dbd2a-5e0e-4b5b-a1c3-d3ba3a5c9b66 9c1e3f6a-2b7d-4e8f-a0b1-c2d3e4f5a6b7",
});

// Again 32 bytes, here a run of 16 written twice, and different from the Chrome value, so a test
// that parses one after the other can tell which is held. The session-level line of kFirefoxOffer
// repeats it and has to change with it.
inline const std::string kFirefoxFingerprint =
    "A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90";

// Firefox writes its fingerprint at session level and names its mids itself.
inline const std::string kFirefoxOffer = Join({
    "v=0",
    "o=mozilla...THIS_IS_SDPARTA-99.0 5447939929408496013 0 IN IP4 0.0.0.0",
    "s=-",
    "t=0 0",
    "a=fingerprint:sha-256 A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90",
    "a=group:BUNDLE 0 1",
    "a=ice-options:trickle",
    "a=msid-semantic:WMS *",
    "m=audio 9 UDP/TLS/RTP/SAVPF 109 9 0 8 101",
    "c=IN IP4 0.0.0.0",
    "a=recvonly",
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
    "a=fmtp:109 maxplaybackrate=48000;stereo=1;useinbandfec=1",
    "a=fmtp:101 0-15",
    "a=ice-pwd:e4c1c5f0b6a26e8f3e1d0a7b2c9d4e6f",
    "a=ice-ufrag:5a1b7c2d",
    "a=mid:0",
    "a=rtcp-mux",
    "a=rtpmap:109 opus/48000/2",
    "a=rtpmap:9 G722/8000/1",
    "a=rtpmap:0 PCMU/8000",
    "a=rtpmap:8 PCMA/8000",
    "a=rtpmap:101 telephone-event/8000/1",
    "a=setup:actpass",
    "a=ssrc:2718281828 cname:{6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b}",
    "m=video 9 UDP/TLS/RTP/SAVPF 120 124 121",
    "c=IN IP4 0.0.0.0",
    "a=sendrecv",
    "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid",
    "a=fmtp:126 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1",
    "a=fmtp:120 max-fs=12288;max-fr=60",
    "a=fmtp:124 apt=120",
    "a=ice-pwd:e4c1c5f0b6a26e8f3e1d0a7b2c9d4e6f",
    "a=ice-ufrag:5a1b7c2d",
    "a=mid:1",
    "a=msid:{7d2c1b0a-3e4f-4a5b-9c8d-7e6f5a4b3c2d} {0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9}",
    "a=rtcp-fb:120 nack",
    "a=rtcp-fb:120 nack pli",
    "a=rtcp-fb:120 ccm fir",
    "a=rtcp-fb:120 goog-remb",
    "a=rtcp-mux",
    "a=rtpmap:120 VP8/90000",
    "a=rtpmap:124 rtx/90000",
    "a=rtpmap:121 VP9/90000",
    "a=setup:actpass",
    "a=ssrc:3141592653 cname:{6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b}",
    "a=ssrc:1618033988 cname:{6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b}",
    "a=ssrc-group:FID 3141592653 1618033988",
});

} // namespace BrowserSdp
