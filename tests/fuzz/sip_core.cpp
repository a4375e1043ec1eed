// Feeds one datagram to the user-agent core's entry point, as its SIP socket
// would, with a running registration transaction, pending incoming calls made
// by a small recording call, one call on a line, and the one-second tick after
// every input so that pending calls expire and ended ones are deleted.
// Crashes, hangs, leaks and undefined behaviour are findings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/core/UserAgentMain.h"
#include "sip/message/MessageSIP.h"

using namespace KivPhoneSDK;

namespace {

class FuzzCall : public CCallObject, public CCallSIPHandler {
public:
    int GetLine() const override { return line; }
    const CKivString& GetCallId() const override { return callId; }
    int GetDialogState() const override { return callId.IsEmpty() ? 0 : 1; }
    bool IsMediaConnected() const override { return false; }
    void Abort() override {}
    void OnSecondStep() override {}
    CKivString GetDialogCallId() const override { return callId; }
    CKivString GetLocalTag() const override { return "near"; }
    CKivString GetRemoteTag() const override { return "far"; }
    CKivString GetInviteBranch() const override { return "z9hG4bKinvite"; }
    bool OwnsTransaction(const CKivString& branch, uint32_t, const CKivString&) const override {
        return branch == "z9hG4bKmine";
    }
    void ResetForCall(const CKivString&, int, const CKivString&, const CKivString&, const CKivString&) override {}
    bool ValidateRequest(const CMessageSIP& request, const CKivString&, int) override {
        return request.GetMethod() != "DROP";
    }
    void OnInvite(const CMessageSIP& request, const CKivString&, int) override {
        if (callId.IsEmpty()) callId = request.GetCallId();
    }
    void OnAck(const CMessageSIP&) override {}
    void OnCancel(const CMessageSIP&, const CKivString&, int) override {}
    void OnInDialogRequest(const CMessageSIP& request, const CKivString&, int) override { request.GetBody(); }
    void EndPending(int, const char*) override {}
    void OnResponse(const CMessageSIP& response) override { response.GetStatusCode(); }

    int line = -1;
    CKivString callId;
};

class Factory : public CCallFactory {
public:
    CCallObject* CreateCall(int) override { return new FuzzCall; }
};

struct Core {
    Factory factory;
    CKivUserAgentMain ua;
    Core() {
        ua.SetCallFactory(&factory);
        // Not on a worker thread: no socket or timer runs, but the account
        // and the answer builder are set up as in a running user agent.
        ua.Initialize("127.0.0.1", -1, "Alice", "alice", "alice", "secret", "example.test", "127.0.0.1", 5060,
                      "", 0);
        ua.RegisterToProxy(60);
        auto* call = new FuzzCall;
        call->line = 0;
        call->callId = "line-call@127.0.0.1";
        ua.GetLineTable().PutCall(0, call);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Core* core = new Core;
    if (size >= 16000) return 0;  // the socket drops what does not fit
    std::string text(reinterpret_cast<const char*>(data), size);
    core->ua.OnPacketSIP(text.c_str(), static_cast<int>(text.size()), "127.0.0.1", 5062);
    core->ua.OnSecondTick();
    return 0;
}
