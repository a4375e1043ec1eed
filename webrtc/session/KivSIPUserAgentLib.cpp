#include "webrtc/session/KivSIPUserAgentLib.h"

#include "webrtc/session/KivUserAgentLibEx.h"

namespace KivWebRTC {

CKivSIPUserAgentLib::~CKivSIPUserAgentLib() { delete userAgent_; }

} // namespace KivWebRTC
