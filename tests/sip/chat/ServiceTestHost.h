// A stand-in for the user-agent core in the chat and busy-lamp tests: it
// records every datagram the managers send and every event they raise, and
// builds the requests and responses a server would send back.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sip/chat/SipServiceHost.h"
#include "sip/message/MessageSIP.h"

namespace KivPhoneSDK::Test {

struct SSent {
    std::string text;
    std::string host;
    int port = 0;
};

class CServiceTestHost : public CSipServiceHost, public CKivUserAgentEvents {
public:
    void SendSIP(const char* text, const char* host, int port) override { sent.push_back({text, host, port}); }
    bool IsRegistered() const override { return registered; }
    CKivString GetUserAgentText() const override { return "TestUA/1.0"; }
    CKivUserAgentEvents* GetServiceEvents() override { return this; }

    void OnChatContactStatus(const char* contact, int status) override {
        events.push_back("status " + std::string(contact) + " " + std::to_string(status));
    }
    void OnChatSendMsgTextSuccess(const char* contact, const char* message, int number) override {
        events.push_back("text-ok " + std::string(contact) + " " + message + " " + std::to_string(number));
    }
    void OnChatSendMsgTextFail(const char* contact, int code, const char* reason, const char* message,
                               int number) override {
        events.push_back("text-fail " + std::string(contact) + " " + std::to_string(code) + " " + reason + " " +
                         message + " " + std::to_string(number));
    }
    void OnChatSendMsgTypingSuccess(const char* contact, int number) override {
        events.push_back("typing-ok " + std::string(contact) + " " + std::to_string(number));
    }
    void OnChatSendMsgTypingFail(const char* contact, int code, const char* reason, int number) override {
        events.push_back("typing-fail " + std::string(contact) + " " + std::to_string(code) + " " + reason + " " +
                         std::to_string(number));
    }
    void OnChatRecvMsgText(const char* contact, const char* message, bool known) override {
        events.push_back("recv " + std::string(contact) + " " + message + (known ? " known" : " unknown"));
    }
    void OnChatRecvMsgTypingStart(const char* contact) override { events.push_back("typing-start " + std::string(contact)); }
    void OnChatRecvMsgTypingStop(const char* contact) override { events.push_back("typing-stop " + std::string(contact)); }
    void OnBusyLampSubscribeSuccess(const char* contact) override { events.push_back("lamp-ok " + std::string(contact)); }
    void OnBusyLampSubscribeFailed(const char* contact, int code, const char* reason) override {
        events.push_back("lamp-fail " + std::string(contact) + " " + std::to_string(code) + " " + reason);
    }
    void OnBusyLampContactStatus(const char* contact, int status) override {
        events.push_back("lamp " + std::string(contact) + " " + std::to_string(status));
    }

    // The last datagram sent, parsed.
    std::unique_ptr<CMessageSIP> Last() const { return ParseAt(sent.size() - 1); }
    std::unique_ptr<CMessageSIP> ParseAt(size_t i) const {
        auto msg = std::make_unique<CMessageSIP>();
        if (i >= sent.size() || !msg->Parse(sent[i].text.c_str())) return nullptr;
        return msg;
    }
    // Datagrams whose start line begins with prefix ("SUBSCRIBE", "SIP/2.0 200").
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const SSent& s : sent) n += s.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    void Clear() {
        sent.clear();
        events.clear();
    }

    bool registered = true;
    std::vector<SSent> sent;
    std::vector<std::string> events;
};

inline SSipServiceAccount TestAccount() {
    SSipServiceAccount a;
    a.localIP = "127.0.0.1";
    a.localPort = 5070;
    a.login = "1001";
    a.password = "secret";
    a.server = "127.0.0.1:5060";
    a.ownAddress = "\"Me\" <sip:1001@example.com>";
    a.domain = "example.com";
    return a;
}

inline std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\r\n";
        else out += c;
    }
    return out;
}

// A response a server sends to request (a parsed SUBSCRIBE or MESSAGE we sent).
inline std::string ResponseTo(const CMessageSIP& request, int status, const std::string& reason,
                              const std::string& extra = "", const std::string& toTag = "srv1") {
    CKivStringList vias;
    request.GetVias(vias);
    std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason + "\n";
    if (vias.GetHead() != nullptr) text += "Via: " + std::string(vias.GetHead()->text.GetText()) + "\n";
    text += "From: " + std::string(request.GetFrom().GetText()) + "\n";
    std::string to = request.GetTo().GetText();
    if (to.find(";tag=") == std::string::npos && !toTag.empty()) to += ";tag=" + toTag;
    text += "To: " + to + "\n";
    text += "Call-ID: " + std::string(request.GetCallId().GetText()) + "\n";
    text += "CSeq: " + std::string(request.GetCSeq().GetText()) + "\n";
    text += extra;
    text += "Content-Length: 0\n\n";
    return Crlf(text);
}

inline std::unique_ptr<CMessageSIP> Parse(const std::string& text) {
    auto msg = std::make_unique<CMessageSIP>();
    if (!msg->Parse(text.c_str())) return nullptr;
    return msg;
}

} // namespace KivPhoneSDK::Test
