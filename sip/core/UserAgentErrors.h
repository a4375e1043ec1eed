// The user agent's error codes and their fixed English texts, carried by
// every error event of the user agent together with the code.
#pragma once

namespace KivPhoneSDK {

// A request that cannot leave as one datagram: refused when built.
constexpr int kErrRequestTooLarge = 60;
// The SIP server (or another destination) is given by a name that does not
// resolve; the event's text names it after this code's text.
constexpr int kErrNameNotResolved = 61;
// A text that the page sets (display name, user agent, custom header) is
// longer than the installation allows (sip.max_text_bytes).
constexpr int kErrTextTooLong = 62;

// The text of an error code; "Unknown error found" for a code without one
// (0 included). Never null.
const char* GetUserAgentErrorText(int code);

} // namespace KivPhoneSDK
