// The interop driver: one user agent on its own worker thread, driven by one
// JSON command per line on standard input ({"FuncName": ..., "FuncParam":
// [...]}, named as the browser protocol's functions) and printing every
// event as one JSON line ({"EventName": ..., "EventParam": [...]}).
//
// It holds the user agent through its facade, as the gateway does.
//
// Options: --sip-port N (the user agent's local SIP port; default: one from
// the pool), --local-ip A (default 127.0.0.1).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "sip/facade/KivUserAgentLib.h"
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

class PrintingAgent : public CKivUserAgentLib {
public:
    void OnInitialized() override { Line("OnInitialized"); }
    void OnUnInitialized() override { Line("OnUnInitialized"); }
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

struct Driver {
    PrintingAgent* ua = nullptr;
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

void Execute(Driver& d, const std::string& func, const rapidjson::Value& p) {
    PrintingAgent& ua = *d.ua;
    // Failures come back as OnKivErrorMsg events from the user agent itself.
    if (func == "Initialize") {
        ua.Initialize(d.localIP, d.sipPort, Str(p, 0).c_str(), Str(p, 1).c_str(), Str(p, 2).c_str(),
                      Str(p, 3).c_str(), Str(p, 4).c_str(), Str(p, 5).c_str(), Int(p, 6, 5060), "", 0);
    } else if (func == "UnInitialize") {
        ua.UnInitialize();
    } else if (func == "RegisterToProxy") {
        ua.RegisterToProxy(Int(p, 0, 3600));
    } else if (func == "UnRegisterToProxy") {
        ua.UnRegisterToProxy();
    } else if (func == "EnableKeepAlive") {
        ua.EnableKeepAlive(Int(p, 0));
    } else if (func == "DisableKeepAlive") {
        ua.DisableKeepAlive();
    } else if (func == "AutoRegistration") {
        ua.AutoRegistration(Bool(p, 0), Int(p, 1, -1), Int(p, 2, 30));
    } else if (func == "DonotDisturb") {
        ua.DonotDisturb(Bool(p, 0));
    } else if (func == "ForwardCall") {
        ua.ForwardCall(Bool(p, 0), Str(p, 1).c_str());
    } else if (func == "SetUserAgentSIP") {
        ua.SetUserAgentSIP(Str(p, 0).c_str());
    } else if (func == "RejectCall") {
        ua.RejectCall(Str(p, 0).c_str());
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
    worker.Run([&] { d.ua = new PrintingAgent; });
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
    worker.Run([&] { delete d.ua; });
    worker.StopThread(true);
    return 0;
}
