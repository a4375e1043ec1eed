// Small text rules shared by the SIP message layer: what may be written into a
// message, and the bounded number readers used for values taken from the wire.
#pragma once

#include <cstdint>

#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

namespace SipText {

// True when text holds a CR or LF; such a text would end a header line early
// and smuggle further headers in (a NUL cannot occur inside a CKivString or a
// C text: it ends it). A null text is clean.
bool HasLineBreak(const char* text);

// True when text is a non-empty RFC 3261 token (alphanumerics and
// "-.!%*_+`'~").
bool IsToken(const char* text);

// Reads an unsigned 32-bit decimal number that fills the whole text (leading
// and trailing blanks allowed). False for an empty text, any other character
// or a value above 4,294,967,295.
bool ParseUInt32(const char* text, uint32_t& value);

// Reads a port: a decimal number 1..65535 that fills the whole text.
bool ParsePort(const char* text, int& port);

// Reads the leading decimal digits of text (after blanks) as an Expires
// value clamped to 0..kMaxExpires. False when no digit is there.
bool ParseExpires(const char* text, int& value);

// Largest Expires value the user agent accepts (2^31 / 1000 seconds), so a
// value in milliseconds still fits a signed 32-bit number.
constexpr int kMaxExpires = 2147483;

// Chooses the qop of a digest answer from a challenge's qop text (quotes
// allowed): "auth" when the list offers it, "" when the text is empty; false
// when a qop is offered without "auth" (auth-int alone cannot be answered).
bool SelectDigestQop(const char* offered, CKivString& qop);

// Copies a libosip2 text (null gives the empty text).
CKivString FromC(const char* text);

} // namespace SipText
} // namespace KivPhoneSDK
