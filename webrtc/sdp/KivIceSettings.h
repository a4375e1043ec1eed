// The ICE texts the gateway writes into every browser SDP, the same for every
// call and session of the installation:
//   ice.password  the ICE password (default: 32 lower-case hex characters
//                 drawn once per process from the system's random source)
//   ice.ufrag     the ICE user fragment (default "7c4e1a9d")
//   ice.cname     the cname of the gateway's SSRCs, a GUID text of 36
//                 characters (default "3f8e2b1c-5a7d-4e96-b0c4-9d2a61f7e853")
// A configured value that ICE or the SDP cannot carry is not used: the
// default takes its place. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace KivWebRTC {

std::string IcePasswordSetting();
std::string IceUfragSetting();
std::string IceCnameSetting();

// ICE's rules for the texts: 4 to 256 (user fragment) or 22 to 256
// (password) characters, each a letter, a digit, '+' or '/'.
bool IsUsableIceUfrag(std::string_view text);
bool IsUsableIcePassword(std::string_view text);
// 8-4-4-4-12 hexadecimal digits joined by '-'.
bool IsGuidText(std::string_view text);

} // namespace KivWebRTC
