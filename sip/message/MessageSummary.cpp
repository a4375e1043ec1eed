#include "sip/message/MessageSummary.h"

#include <string>
#include <string_view>

namespace KivPhoneSDK {
namespace {

std::string Flatten(const CKivString& text) {
    std::string out;
    for (const char* p = text.GetText(); *p != '\0'; ++p) {
        char c = *p;
        if (c == ' ' || c == '\t') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
    }
    return out;
}

// The value after marker through (not including) the CR LF that ends it.
bool ValueAfter(const CKivString& messageText, std::string_view marker, std::string& value) {
    const std::string flat = Flatten(messageText);
    const size_t at = flat.find(marker);
    if (at == std::string::npos) return false;
    const size_t start = at + marker.size();
    const size_t end = flat.find("\r\n", start);
    if (end == std::string::npos) return false;
    value = flat.substr(start, end - start);
    return true;
}

int ToCount(std::string_view digits) {
    long long v = 0;
    size_t i = 0;
    while (i < digits.size() && digits[i] >= '0' && digits[i] <= '9') {
        if (v < 2147483647LL) v = v * 10 + (digits[i] - '0');
        ++i;
    }
    return v > 2147483647LL ? 2147483647 : static_cast<int>(v);
}

// Reads one count up to sep and removes it with its separator; without sep
// the rest of the line is the count and the line becomes empty.
int TakeCount(std::string& rest, char sep) {
    const size_t at = rest.find(sep);
    if (at == std::string::npos) {
        const int v = rest.empty() ? 0 : ToCount(rest);
        rest.clear();
        return v;
    }
    const int v = ToCount(std::string_view(rest).substr(0, at));
    rest.erase(0, at + 1);
    return v;
}

} // namespace

CKivString CMessageSummary::GetMessageAccount(const CKivString& messageText) {
    std::string value;
    if (!ValueAfter(messageText, "message-account:", value)) return CKivString();
    return CKivString(value.c_str());
}

CKivString CMessageSummary::GetMessagesWaiting(const CKivString& messageText) {
    std::string value;
    if (!ValueAfter(messageText, "messages-waiting:", value)) return CKivString();
    return CKivString(value.c_str());
}

bool CMessageSummary::GetVoiceMessage(const CKivString& messageText, SVoiceMessageCounts& counts) {
    std::string rest;
    if (!ValueAfter(messageText, "voice-message:", rest)) return false;
    counts.newMessages = TakeCount(rest, '/');
    counts.oldMessages = TakeCount(rest, '(');
    counts.urgentNew = TakeCount(rest, '/');
    counts.urgentOld = TakeCount(rest, ')');
    return true;
}

} // namespace KivPhoneSDK
