// Process-wide set-up of the SIP parser library.
#pragma once

namespace KivPhoneSDK {

// Installs the zero-filling allocator for libosip2 and initialises its parser
// tables (with its stderr trace off), both exactly once per process (safe to call from any thread, any
// number of times). Every entry point of the message layer calls it before it
// touches libosip2.
void EnsureSipParser();

} // namespace KivPhoneSDK
