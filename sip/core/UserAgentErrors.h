// The user agent's error codes and their fixed English texts, carried by
// every error event of the user agent together with the code.
#pragma once

namespace KivPhoneSDK {

// The text of an error code; "Unknown error found" for a code without one
// (0 included). Never null.
const char* GetUserAgentErrorText(int code);

} // namespace KivPhoneSDK
