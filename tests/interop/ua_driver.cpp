// The interop driver: one user agent on its own worker thread, driven by one
// JSON command per line on standard input ({"FuncName": ..., "FuncParam":
// [...]}, named as the browser protocol's functions) and printing every
// event as one JSON line ({"EventName": ..., "EventParam": [...]}).
//
// Options: --sip-port N (the user agent's local SIP port; default: one from
// the pool), --local-ip A (default 127.0.0.1).
//
// Until the call objects exist, incoming calls are taken by a small ringing
// call of this program: it answers 180, raises the incoming-call event and
// answers its INVITE as the core tells it when the call ends unanswered.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "sip/core/UserAgentMain.h"
#include "sip/message/SIP.h"
#include "sip/message/SipAddress.h"
#include "syslib/worker_fixture.h"

using namespace KivPhoneSDK;
using KivTest::TestWorker;

namespace {

std::mutex g_out;

// Writes one event line.
class Line {
public:
    explicit Line(const char* name) : writer_(buffer_) {
        writer_.StartObject();
        writer_.Key("EventName");
        writer_.String(name);
        writer_.Key("EventParam");
        writer_.StartArray();
    }
    Line& Int(int64_t v) { writer_.Int64(v); return *this; }
    Line& Bool(bool v) { writer_.Bool(v); return *this; }
    Line& Text(const char* v) { writer_.String(v != nullptr ? v : ""); return *this; }
    ~Line() {
        writer_.EndArray();
        writer_.EndObject();
        std::lock_guard<std::mutex> lock(g_out);
        std::fputs(buffer_.GetString(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

class PrintingSink : public CKivUserAgentEvents {
public:
    void OnConnectingToRegister() override { Line("OnConnectingToRegister"); }
    void OnTryingToRegister() override { Line("OnTryingToRegister"); }
    void OnFailToRegister(int status, const char* reason) override {
        Line("OnFailToRegister").Int(status).Text(reason);
    }
    void OnSuccessToRegister() override { Line("OnSuccessToRegister"); }
    void OnConnectingToReRegister() override { Line("OnConnectingToReRegister"); }
    void OnTryingToReRegister() override { Line("OnTryingToReRegister"); }
    void OnFailToReRegister(int status, const char* reason) override {
        Line("OnFailToReRegister").Int(status).Text(reason);
    }
    void OnSuccessToReRegister() override { Line("OnSuccessToReRegister"); }
    void OnTryingToUnRegister() override { Line("OnTryingToUnRegister"); }
    void OnFailToUnRegister() override { Line("OnFailToUnRegister"); }
    void OnSuccessToUnRegister() override { Line("OnSuccessToUnRegister"); }
    void OnIncomingCallStarted(const char* callId, const char* callerUserName, const char* calleeUserName,
                               const char* audioDirection, const char*, const char*, const CKivStringList&,
                               const CKivStringList&, const CKivStringList&, const CKivStringList&,
                               const char* callerAddress, const char* calleeAddress) override {
        Line("OnIncomingCallStarted")
            .Text("")
            .Text(callId)
            .Text(callerUserName)
            .Text(calleeUserName)
            .Text(audioDirection)
            .Text(callerAddress)
            .Text(calleeAddress);
    }
    void OnIncomingCallEnded(const char* callId) override { Line("OnIncomingCallEnded").Text(callId); }
    void OnIncomingCallRingToneStarted(const char* callId) override {
        Line("OnIncomingCallRingToneStarted").Text(callId);
    }
    void OnIncomingCallRingToneEnded(const char* callId) override {
        Line("OnIncomingCallRingToneEnded").Text(callId);
    }
    void OnVoiceMailMsg(bool waiting, int newCount, int oldCount, int newUrgent, int oldUrgent,
                        const char* account) override {
        Line("OnVoiceMailMsg").Bool(waiting).Int(newCount).Int(oldCount).Int(newUrgent).Int(oldUrgent).Text(account);
    }
    void OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) override {
        Line("OnKivErrorMsg").Text(funcName).Text(errorMsg).Int(errorCode);
    }
};

// An unanswered incoming call that only rings.
class RingingCall : public CCallObject, public CCallSIPHandler {
public:
    explicit RingingCall(CKivUserAgentMain* core) : core_(core) {}

    int GetLine() const override { return -1; }
    const CKivString& GetCallId() const override { return callId_; }
    int GetDialogState() const override { return callId_.IsEmpty() ? 0 : 1; }
    bool IsMediaConnected() const override { return false; }
    void Abort() override {}
    void OnSecondStep() override {}

    CKivString GetDialogCallId() const override { return callId_; }
    CKivString GetLocalTag() const override { return localTag_; }
    CKivString GetRemoteTag() const override { return remoteTag_; }
    CKivString GetInviteBranch() const override { return branch_; }
    bool OwnsTransaction(const CKivString&, uint32_t, const CKivString&) const override { return false; }
    void ResetForCall(const CKivString& localHost, int localPort, const CKivString& server, const CKivString&,
                      const CKivString&) override {
        sip_.SetLocalAddress(localHost, localPort, server);
    }
    bool ValidateRequest(const CMessageSIP&, const CKivString&, int) override { return true; }
    void OnInvite(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) override {
        const bool first = invite_.IsEmpty();
        if (first) {
            invite_ = request.GetSourceText();
            source_ = sourceHost;
            sourcePort_ = sourcePort;
            callId_ = request.GetCallId();
            remoteTag_ = TagOf(request.GetFrom());
            CKivStringList vias;
            request.GetVias(vias);
            CKivString version, transport, host;
            int port = 0;
            if (vias.GetHead() != nullptr)
                CSipAddress::ParseVia(vias.GetHead()->text, version, transport, branch_, host, port);
        }
        SSipOutgoing out;
        if (!sip_.BuildResponse(core_->GetUserAgent(), invite_, source_, sourcePort_, 180, "Ringing", CKivString(),
                                out))
            return;
        CMessageSIP sent;
        if (sent.Parse(out.text)) localTag_ = TagOf(sent.GetTo());
        core_->SendSIP(out.text.GetText(), out.host.GetText(), out.port);
        if (first && core_->GetEventQueue() != nullptr) {
            CKivStringList none;
            CKivString from = request.GetFrom(), host, user, display;
            int port = 0;
            CSipAddress::ParseSipAddress(from, host, port, user, display);
            core_->GetEventQueue()->RaiseIncomingCallStarted(callId_.GetText(), user.GetText(),
                                                              core_->GetUserName().GetText(), "sendrecv", "",
                                                              display.GetText(), none, none, none, none,
                                                              from.GetText(), request.GetTo().GetText());
        }
    }
    void OnAck(const CMessageSIP&) override {}
    void OnCancel(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) override {
        Send(request.GetSourceText(), sourceHost, sourcePort, 200, "OK");
        EndPending(487, "Request Terminated");
    }
    void OnInDialogRequest(const CMessageSIP&, const CKivString&, int) override {}
    void EndPending(int status, const char* reason) override {
        if (ended_) return;
        ended_ = true;
        Send(invite_, source_, sourcePort_, status, reason);
    }
    void OnResponse(const CMessageSIP&) override {}

private:
    static CKivString TagOf(const CKivString& address) {
        const int at = address.Find(";tag=");
        if (at < 0) return CKivString();
        CKivString tag = address.Mid(at + 5, address.GetLength() - at - 5);
        const int semi = tag.Find(";");
        return semi > 0 ? tag.Left(semi) : tag;
    }
    void Send(const CKivString& request, const CKivString& host, int port, int status, const char* reason) {
        SSipOutgoing out;
        if (sip_.BuildResponse(core_->GetUserAgent(), request, host, port, status, reason, CKivString(), out))
            core_->SendSIP(out.text.GetText(), out.host.GetText(), out.port);
    }

    CKivUserAgentMain* core_;
    CSIP sip_;
    CKivString invite_, source_, callId_, localTag_, remoteTag_, branch_;
    int sourcePort_ = 0;
    bool ended_ = false;
};

class Factory : public CCallFactory {
public:
    CKivUserAgentMain* core = nullptr;
    CCallObject* CreateCall(int) override { return new RingingCall(core); }
};

struct Driver {
    PrintingSink sink;
    CKivUserAgentEventUI* queue = nullptr;
    CKivUserAgentMain* core = nullptr;
    Factory factory;
    CKivString localIP{"127.0.0.1"};
    int sipPort = -1;
};

std::string Str(const rapidjson::Value& params, rapidjson::SizeType i) {
    return i < params.Size() && params[i].IsString() ? params[i].GetString() : std::string();
}
int Int(const rapidjson::Value& params, rapidjson::SizeType i, int fallback = 0) {
    return i < params.Size() && params[i].IsInt() ? params[i].GetInt() : fallback;
}
bool Bool(const rapidjson::Value& params, rapidjson::SizeType i) {
    return i < params.Size() && params[i].IsBool() && params[i].GetBool();
}

void ReportFailure(Driver& d, const char* func) {
    Line("OnKivErrorMsg").Text(func).Text("operation failed").Int(d.core->GetLastErrorCode());
}

void Execute(Driver& d, const std::string& func, const rapidjson::Value& p) {
    CKivUserAgentMain& ua = *d.core;
    if (func == "Initialize") {
        if (!ua.Initialize(d.localIP, d.sipPort, Str(p, 0).c_str(), Str(p, 1).c_str(), Str(p, 2).c_str(),
                           Str(p, 3).c_str(), Str(p, 4).c_str(), Str(p, 5).c_str(), Int(p, 6, 5060), "", 0)) {
            ReportFailure(d, "Initialize");
            return;
        }
        Line("OnInitialized").Text(ua.GetLocalAddress().GetText()).Int(ua.GetLocalPort());
    } else if (func == "UnInitialize") {
        ua.StopUserAgent();
        Line("OnUnInitialized");
    } else if (func == "RegisterToProxy") {
        if (!ua.IsInitialized() || !ua.RegisterToProxy(Int(p, 0, 3600))) ReportFailure(d, "RegisterToProxy");
    } else if (func == "UnRegisterToProxy") {
        if (!ua.IsInitialized() || !ua.UnRegisterToProxy()) ReportFailure(d, "UnRegisterToProxy");
    } else if (func == "EnableKeepAlive") {
        ua.EnableKeepAlive(Int(p, 0));
    } else if (func == "DisableKeepAlive") {
        ua.DisableKeepAlive();
    } else if (func == "AutoRegistration") {
        ua.AutoRegistration(Bool(p, 0), Int(p, 1, -1), Int(p, 2, 30));
    } else if (func == "DonotDisturb") {
        ua.SetDoNotDisturb(Bool(p, 0));
    } else if (func == "ForwardCall") {
        ua.SetForwarding(Bool(p, 0), Str(p, 1).c_str());
    } else if (func == "SetUserAgentSIP") {
        ua.SetUserAgent(Str(p, 0).c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    Driver d;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--sip-port") == 0) d.sipPort = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--local-ip") == 0) d.localIP = argv[i + 1];
    }
    TestWorker worker;
    if (!worker.StartThread(0)) return 1;
    worker.Run([&] {
        d.queue = new CKivUserAgentEventUI(&d.sink);
        d.queue->AttachQueue();
        d.core = new CKivUserAgentMain;
        d.factory.core = d.core;
        d.core->SetCallFactory(&d.factory);
        d.core->SetEventQueue(d.queue);
    });
    std::string line;
    while (std::getline(std::cin, line)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("FuncName") || !doc["FuncName"].IsString())
            continue;
        const std::string func = doc["FuncName"].GetString();
        if (func == "Quit") break;
        static const rapidjson::Value empty(rapidjson::kArrayType);
        const rapidjson::Value& params =
            doc.HasMember("FuncParam") && doc["FuncParam"].IsArray() ? doc["FuncParam"] : empty;
        worker.Run([&] { Execute(d, func, params); });
    }
    worker.Run([&] {
        delete d.core;
        d.queue->DetachQueue();
        delete d.queue;
    });
    worker.StopThread(true);
    return 0;
}
