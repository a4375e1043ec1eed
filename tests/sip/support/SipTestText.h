// Helpers for the SIP message tests: messages written with "\n" line ends and
// identifiers that vary from run to run replaced by fixed marks.
#pragma once

#include <string>

#include "sip/message/SIP.h"

namespace KivPhoneSDK::Test {

// "\n" -> "\r\n" (test texts are written one line per source line).
std::string Crlf(const std::string& text);

// out.text with "\r\n" turned back into "\n", the dialog's Call-ID replaced by
// "CALLID", its local tag by "LTAG" and every branch the user agent generated
// by "z9hG4bK-B".
std::string Normalise(const std::string& text, const CSIP& sip);

// A libosip2 parse of the text succeeds and gives the same start line and
// header count back.
bool Reparses(const CKivString& text);

} // namespace KivPhoneSDK::Test
