// The SDP of a recording call: one session with two audio streams, the
// first on the audio port and the second on the audio port + 1, both with
// the payloads and rtpmaps of the audio list, the direction and a label that
// the recording metadata names. No telephone-event, fmtp or video is written.
//
// The session id and version follow the SIP-side SDP builder: the id is made
// once per builder from the same process-wide counter and kept for every SDP
// it builds; the version starts equal to the id and goes up by one whenever
// an SDP differs from the previous one (compared with the origin's version
// and user left out).
#pragma once

#include <cstdint>

#include "sip/sdp/CodecList.h"
#include "sip/sdp/SdpMessageText.h"

struct sdp_message;

namespace KivPhoneSDK {

class CRecordingSDP {
public:
    CRecordingSDP() = default;
    ~CRecordingSDP();
    CRecordingSDP(const CRecordingSDP&) = delete;
    CRecordingSDP& operator=(const CRecordingSDP&) = delete;

    // False, with sdp empty, when the audio list has no payloads, the port is
    // not 1..65534 (the second stream needs port + 1), any text holds a CR or
    // LF, or libosip2 cannot make or write the message. An empty session
    // name gives "no subject"; an empty origin user gives "-".
    bool Build(const char* originUser, const char* sessionName, const char* direction,
               const char* connectionAddress, const char* originAddress, int audioPort,
               const CAudioCodecList& audio, const char* firstLabel, const char* secondLabel, CKivString& sdp);

    const CKivString& GetSessionIdText() const { return sessionIdText_; }
    uint32_t GetVersion() const { return version_.Number(); }

private:
    bool SetOrigin(const char* user, const char* version, const char* address);
    bool AddStream(int port, const CAudioCodecList& audio, const char* direction, const char* label);

    sdp_message* message_ = nullptr;
    CKivString sessionIdText_;
    CSdpVersion version_;
};

} // namespace KivPhoneSDK
