// Feeds one input to the chat and busy-lamp body readers (PIDF, dialog-info,
// typing notices), and the same bytes as a datagram to the chat and
// busy-lamp managers with a contact that has a subscription in place.
// Crashes, hangs, leaks and undefined behaviour are findings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/blf/BusyLampManager.h"
#include "sip/blf/DialogInfoBody.h"
#include "sip/chat/ChatManager.h"
#include "sip/chat/IsComposingBody.h"
#include "sip/chat/PidfBody.h"

using namespace KivPhoneSDK;

namespace {

class CSink : public CSipServiceHost, public CKivUserAgentEvents {
public:
    void SendSIP(const char* text, const char*, int) override { bytes += CKivString::TextLength(text); }
    bool IsRegistered() const override { return true; }
    CKivString GetUserAgentText() const override { return "fuzz"; }
    CKivUserAgentEvents* GetServiceEvents() override { return this; }
    size_t bytes = 0;
};

SSipServiceAccount Account() {
    SSipServiceAccount a;
    a.localIP = "127.0.0.1";
    a.localPort = 5070;
    a.login = "1001";
    a.password = "pw";
    a.server = "127.0.0.1:5060";
    a.ownAddress = "<sip:1001@example.com>";
    a.domain = "example.com";
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CKivString text;
    text.Assign(reinterpret_cast<const char*>(data), static_cast<int>(size));
    CPidfBody::ReadContactState(text);
    CDialogInfoBody::Read(text, "dialog");
    CDialogInfoBody::Read(text, "presence");
    CIsComposingBody::Read(text);

    CMessageSIP msg;
    if (!msg.Parse(text)) return 0;
    CSink sink;
    CChatManager chat(sink);
    CBusyLampManager lamp(sink);
    if (!chat.Setup(Account()) || !lamp.Setup(Account())) return 0;
    // Contacts named as the usual seeds name their peers, so requests and
    // answers reach a contact's state machine.
    for (const char* name : {"alice", "1002"}) {
        chat.ChatAddContact(name, true);
        lamp.BusyLampAddContact(name);
    }
    chat.ChatSendMessageText("alice", "hi", 101, 1);
    if (msg.IsRequest()) {
        if (!chat.OnSipRequest(msg, "127.0.0.1", 5060)) lamp.OnSipRequest(msg, "127.0.0.1", 5060);
        chat.OnSipRequest(msg, "127.0.0.1", 5060);
    } else if (!chat.OnSipResponse(msg)) {
        lamp.OnSipResponse(msg);
    }
    for (int i = 0; i < 3; ++i) {
        chat.OnTick();
        lamp.OnTick();
    }
    chat.ChatSetMyStatus(3);
    chat.SubscribeAll(0);
    lamp.SubscribeAll(0);
    return 0;
}
