#include "sip/support/SipTestText.h"

#include <regex>

#include "sip/message/MessageSIP.h"

namespace KivPhoneSDK::Test {

namespace {
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}
} // namespace

std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\r\n";
        else out += c;
    }
    return out;
}

std::string Normalise(const std::string& text, const CSIP& sip) {
    std::string out = text;
    ReplaceAll(out, "\r\n", "\n");
    ReplaceAll(out, sip.GetCallId().GetText(), "CALLID");
    ReplaceAll(out, sip.GetLocalTag().GetText(), "LTAG");
    out = std::regex_replace(out, std::regex("z9hG4bK[0-9]+[0-9a-f]+(?=[;\\n])"), "z9hG4bK-B");
    return out;
}

bool Reparses(const CKivString& text) {
    CMessageSIP msg;
    if (!msg.Parse(text)) return false;
    const CKivString again = msg.ToText();
    CMessageSIP second;
    return !again.IsEmpty() && second.Parse(again) && second.GetCallId().GetLength() > 0 &&
           second.GetCSeq().GetLength() > 0;
}

} // namespace KivPhoneSDK::Test
