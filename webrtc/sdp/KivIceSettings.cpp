/*
 * Answers the user fragment, password and cname for the browser SDP. Each getter reads its setting
 * on the call, tests it against a length and character rule, and falls back when the test fails,
 * so an unset or unsuitable value never reaches the SDP. The fallback is a constant, except for
 * the password, which is drawn on first need and then kept for the life of the process.
 */
#include "webrtc/sdp/KivIceSettings.h"

#include <openssl/rand.h>

#include <cstdint>
#include <mutex>
#include <random>

#include "syslib/KivSettings.h"

namespace KivWebRTC {

namespace {

constexpr std::string_view kDefaultUfrag = "7c4e1a9d";
constexpr std::string_view kDefaultCname = "3f8e2b1c-5a7d-4e96-b0c4-9d2a61f7e853";

bool IsIceChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool IsIceText(std::string_view text, size_t minLength) {
    if (text.size() < minLength || text.size() > 256) return false;
    for (char c : text) {
        if (!IsIceChar(c)) return false;
    }
    return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 16 random bytes as 32 lower-case hex characters, from OpenSSL's generator
// (the kernel's when OpenSSL cannot answer).
std::string DrawPassword() {
    unsigned char bytes[16];
    // RAND_bytes answers 1 on success; on another result the whole buffer is filled again, so no
    // undefined byte ends up in the password.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::random_device device;
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        // The high half comes first: 0x3F gives "3f". The 32 characters meet the 22-character
        // minimum set for configured passwords.
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

const std::string& DefaultPassword() {
    static std::once_flag once;
    static std::string password;
    // Threads that arrive during the first draw wait for it, and afterwards the string is only
    // read, so handing out a reference needs no lock.
    std::call_once(once, [] { password = DrawPassword(); });
    return password;
}

} // namespace

bool IsUsableIceUfrag(std::string_view text) { return IsIceText(text, 4); }
bool IsUsableIcePassword(std::string_view text) { return IsIceText(text, 22); }

bool IsGuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
    }
    return true;
}

std::string IcePasswordSetting() {
    const std::string configured = KivSystemLib::CKivSettings::GetText("ice.password");
    return IsUsableIcePassword(configured) ? configured : DefaultPassword();
}

std::string IceUfragSetting() {
    const std::string configured = KivSystemLib::CKivSettings::GetText("ice.ufrag");
    return IsUsableIceUfrag(configured) ? configured : std::string(kDefaultUfrag);
}

std::string IceCnameSetting() {
    const std::string configured = KivSystemLib::CKivSettings::GetText("ice.cname");
    return IsGuidText(configured) ? configured : std::string(kDefaultCname);
}

} // namespace KivWebRTC
