// The call interop driver: one user agent core with real call objects on its
// own worker thread, driven by one JSON command per line on standard input
// ({"FuncName": ..., "FuncParam": [...]}) and printing every event as one
// JSON line ({"EventName": ..., "EventParam": [...]}).
//
// Options: --sip-port N (the local SIP port; default: one from the pool),
// --local-ip A (default 127.0.0.1). There is no RTP here: the SDP names a
// fixed audio port per line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "sip/call/CallSIP.h"
#include "sip/core/UserAgentMain.h"
#include "syslib/worker_fixture.h"

using namespace KivPhoneSDK;
using KivTest::TestWorker;

namespace {

// Held while a finished event is written, so that its text, newline and flush cannot mix with
// those of an event printed from another thread.
std::mutex g_out;

// Builds one event as a temporary: the constructor opens the JSON, the chained calls append
// parameters in order, and the destructor closes and prints it at the end of the statement.
// Line("OnHungupCall").Int(2) prints {"EventName":"OnHungupCall","EventParam":[2]}. A named Line
// would print only when its scope ends.
class Line {
public:
    // Leaves both the object and the parameter array open, so an event without parameters still
    // gets an empty array when the destructor closes them.
    explicit Line(const char* name) : writer_(buffer_) {
        writer_.StartObject();
        writer_.Key("EventName");
        writer_.String(name);
        writer_.Key("EventParam");
        writer_.StartArray();
    }
    Line& Int(int64_t v) { writer_.Int64(v); return *this; }
    // A null text becomes an empty string, which keeps the later parameters at their positions in
    // the array.
    Line& Text(const char* v) { writer_.String(v != nullptr ? v : ""); return *this; }
    // The array must be closed before the object for the JSON to be complete. RapidJSON escapes
    // control characters inside strings, so a line break in a reason text cannot split the event
    // over two lines.
    ~Line() {
        writer_.EndArray();
        writer_.EndObject();
        std::lock_guard<std::mutex> lock(g_out);
        std::fputs(buffer_.GetString(), stdout);
        std::fputc('\n', stdout);
        // Standard output is usually block buffered when it is a pipe; without the flush a program
        // waiting for the event might not see it.
        std::fflush(stdout);
    }

private:
    // Declared before writer_, which is constructed on a reference to it; members are initialised
    // in order of declaration.
    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

// Receives the events that the queue delivers and prints a chosen part of each one's arguments.
// Arguments left unnamed in the signatures are dropped, so the position of a value in EventParam
// is not its position in the callback.
class PrintingSink : public CKivUserAgentEvents {
public:
    void OnSuccessToRegister() override { Line("OnSuccessToRegister"); }
    void OnFailToRegister(int status, const char* reason) override { Line("OnFailToRegister").Int(status).Text(reason); }
    void OnDialCallStarted(int line, const char*, const char*, const char* dialled) override {
        Line("OnDialCallStarted").Int(line).Text(dialled);
    }
    void OnDialingCall(int line, int status, const char* reason) override {
        Line("OnDialingCall").Int(line).Int(status).Text(reason);
    }
    void OnDialCallFailed(int line, int status, const char* reason, const char* contact) override {
        Line("OnDialCallFailed").Int(line).Int(status).Text(reason).Text(contact);
    }
    void OnDialCallRingToneStarted() override { Line("OnDialCallRingToneStarted"); }
    void OnDialCallRingToneEnded() override { Line("OnDialCallRingToneEnded"); }
    void OnDialCallBusyToneStarted() override { Line("OnDialCallBusyToneStarted"); }
    void OnDialCallBusyToneEnded() override { Line("OnDialCallBusyToneEnded"); }
    // Prints the line, the first direction text, the address and the port; the second direction
    // text and the four codec lists are left out.
    void OnDialCallConnected(int line, const char* ad, const char*, const CKivStringList&, const CKivStringList&,
                             const CKivStringList&, const CKivStringList&, const char* addr, int port) override {
        Line("OnDialCallConnected").Int(line).Text(ad).Text(addr).Int(port);
    }
    void OnAcceptCallConnected(int line, const char* ad, const char*, const CKivStringList&, const CKivStringList&,
                               const CKivStringList&, const CKivStringList&, const char* addr, int port) override {
        Line("OnAcceptCallConnected").Int(line).Text(ad).Text(addr).Int(port);
    }
    void OnHungupCall(int line) override { Line("OnHungupCall").Int(line); }
    void OnIncomingCallStarted(const char* callId, const char* callerUser, const char* calleeUser, const char*,
                               const char*, const char*, const CKivStringList&, const CKivStringList&,
                               const CKivStringList&, const CKivStringList&, const char*, const char*) override {
        Line("OnIncomingCallStarted").Text(callId).Text(callerUser).Text(calleeUser);
    }
    void OnIncomingCallEnded(const char* callId) override { Line("OnIncomingCallEnded").Text(callId); }
    void OnIncomingCallRingToneStarted(const char* callId) override {
        Line("OnIncomingCallRingToneStarted").Text(callId);
    }
    void OnIncomingCallRingToneEnded(const char* callId) override { Line("OnIncomingCallRingToneEnded").Text(callId); }
    void OnTransferCallAccepted(int line) override { Line("OnTransferCallAccepted").Int(line); }
    void OnTransferCallFailed(int line, int status, const char* reason) override {
        Line("OnTransferCallFailed").Int(line).Int(status).Text(reason);
    }
    void OnSuccessToHold(int line) override { Line("OnSuccessToHold").Int(line); }
    void OnTryingToHold(int line) override { Line("OnTryingToHold").Int(line); }
    void OnFailToHold(int line) override { Line("OnFailToHold").Int(line); }
    void OnSuccessToUnHold(int line) override { Line("OnSuccessToUnHold").Int(line); }
    void OnTryingToUnHold(int line) override { Line("OnTryingToUnHold").Int(line); }
    void OnFailToUnHold(int line) override { Line("OnFailToUnHold").Int(line); }
    void OnHoldCall(int line) override { Line("OnHoldCall").Int(line); }
    void OnUnHoldCall(int line) override { Line("OnUnHoldCall").Int(line); }
    // The direction goes out as a number, 1 for outgoing and 0 for incoming, followed by the final
    // status; the names and the four 64-bit values are dropped.
    void OnAddCallHistory(bool outgoing, const char*, const char*, const char*, uint64_t, uint64_t, uint64_t, uint64_t,
                          int status) override {
        Line("OnAddCallHistory").Int(outgoing ? 1 : 0).Int(status);
    }
};

// The user agent side of the calls: the core's socket and event queue.
class Host : public CCallHost, public CCallFactory {
public:
    // Neither pointer is owned here. Both are used without a null check, so main fills them in
    // before it hands this object to the core as its call factory.
    CKivUserAgentMain* core = nullptr;
    CKivUserAgentEventUI* queue = nullptr;

    // Each call gets this object as its host and calls back through it, so the Host has to outlive
    // the calls. The new object is not kept here; it passes to the caller as a raw pointer.
    CCallObject* CreateCall(int line) override { return new CCallSIP(line, this); }

    void SendSIP(const char* text, const char* host, int port) override { core->SendSIP(text, host, port); }
    CKivString GetUserAgentText() const override { return core->GetUserAgent(); }
    CKivString GetSdpSubject() const override { return CKivString(); }
    // Supplies the address and ports of a line without opening a socket, and reports success for
    // any line.
    bool GetLineMedia(int line, CKivString& address, int& audioPort, int& videoPort) override {
        address = core->GetLocalAddress();
        audioPort = 41000 + 2 * (line < 0 ? 0 : line);
        // There is no video port to offer; -1 stands for none.
        videoPort = -1;
        return true;
    }
    // The media callbacks from here to SetLineHold are empty because no audio or video flows
    // through this driver; signalling alone is exercised.
    void SetLineRemoteAudio(int, const char*, int, bool, bool) override {}
    void SetLineRemoteVideo(int, const char*, int, bool) override {}
    void StopLineMedia(int) override {}
    void ReleaseLineMedia(int) override {}
    void SetLineHold(int, bool) override {}
    // Nothing is deleted at this point: the pointer is handed to the core, so a call may ask for
    // its own end while one of its methods is still on the stack.
    void DeleteCallLater(CCallObject* call) override { core->EndPendingCallLater(call); }

    // The Post methods from here on pass their arguments to the queue in unchanged order. Many
    // neighbouring arguments share a type, so swapping two of them would compile and show up only
    // as wrong values in the events.
    void PostDialCallStarted(int l, const char* a, const char* b, const char* c) override {
        queue->PostDialCallStarted(l, a, b, c);
    }
    void PostDialingCall(int l, int s, const char* r) override { queue->PostDialingCall(l, s, r); }
    void PostDialCallFailed(int l, int s, const char* r, const char* c) override { queue->PostDialCallFailed(l, s, r, c); }
    void PostDialCallTimedOut(int l) override { queue->PostDialCallTimedOut(l); }
    void PostRingTone(bool on) override { queue->PostDialCallRingTone(on); }
    void PostBusyTone(bool on) override { queue->PostDialCallBusyTone(on); }
    // One method serves both directions of call, with the flag d telling them apart; the sink has
    // separate callbacks for dialled and accepted calls.
    void PostCallConnected(int l, bool d, const char* ad, const char* vd, const CKivStringList& ap,
                           const CKivStringList& am, const CKivStringList& vp, const CKivStringList& vm,
                           const char* addr, int port) override {
        queue->PostCallConnected(l, d, ad, vd, ap, am, vp, vm, addr, port);
    }
    void PostHungupCall(int l) override { queue->PostHungupCall(l); }
    void RaiseIncomingCallStarted(const char* id, const char* cu, const char* ce, const char* ad, const char* vd,
                                  const char* dn, const CKivStringList& ap, const CKivStringList& am,
                                  const CKivStringList& vp, const CKivStringList& vm, const char* f,
                                  const char* t) override {
        queue->RaiseIncomingCallStarted(id, cu, ce, ad, vd, dn, ap, am, vp, vm, f, t);
    }
    void RaiseIncomingRefreshCallStarted(int l, const char* ad, const char* vd, const CKivStringList& ap,
                                         const CKivStringList& am, const CKivStringList& vp,
                                         const CKivStringList& vm) override {
        queue->RaiseIncomingRefreshCallStarted(l, ad, vd, ap, am, vp, vm);
    }
    void PostAddCallHistory(bool o, const char* a, const char* b, const char* c, uint64_t s, uint64_t e, uint64_t d,
                            int st) override {
        queue->PostAddCallHistory(o, a, b, c, s, e, d, st);
    }
    void PostTryingToHold(int l) override { queue->PostTryingToHold(l); }
    void PostSuccessToHold(int l) override { queue->PostSuccessToHold(l); }
    void PostFailToHold(int l) override { queue->PostFailToHold(l); }
    void PostTryingToUnHold(int l) override { queue->PostTryingToUnHold(l); }
    void PostSuccessToUnHold(int l) override { queue->PostSuccessToUnHold(l); }
    void PostFailToUnHold(int l) override { queue->PostFailToUnHold(l); }
    void PostHoldCall(int l) override { queue->PostHoldCall(l); }
    void PostUnHoldCall(int l) override { queue->PostUnHoldCall(l); }
    void PostTransferCallAccepted(int l) override { queue->PostTransferCallAccepted(l); }
    void PostTransferCallFailed(int l, int s, const char* r) override { queue->PostTransferCallFailed(l, s, r); }
};

// Everything the commands share. The sink and host are held by value and live in main's frame, so
// they are still there when the core and the queue, which point to them, are deleted on the worker
// thread.
struct Driver {
    PrintingSink sink;
    Host host;
    CKivUserAgentEventUI* queue = nullptr;
    CKivUserAgentMain* core = nullptr;
    CKivString localIP{"127.0.0.1"};
    int sipPort = -1;
    // The server and domain are remembered from Initialize because DialCall builds its SIP
    // addresses from them.
    std::string serverHost;
    int serverPort = 5060;
    std::string domain;
};

// Reads a text parameter without failing: an index past the end or a value of another type gives
// an empty string. The value passed in must be an array, which main ensures.
std::string Str(const rapidjson::Value& params, rapidjson::SizeType i) {
    return i < params.Size() && params[i].IsString() ? params[i].GetString() : std::string();
}
// Gives the fallback for a missing value and for anything RapidJSON does not hold as a 32-bit
// integer, so "5060" in quotes and 5060.0 both count as absent.
int Int(const rapidjson::Value& params, rapidjson::SizeType i, int fallback = 0) {
    return i < params.Size() && params[i].IsInt() ? params[i].GetInt() : fallback;
}

// Reports a failed command in the form of an event, with the command name, a fixed text and the
// code. Callers pass 0 when there is no call object to take an error from.
void Fail(const char* func, int code) { Line("OnKivErrorMsg").Text(func).Text("operation failed").Int(code); }

// Finds the call on a line or has the table make one, then stamps it with the line number. The
// result is null when no call could be had or when it is not a CCallSIP, since dynamic_cast passes
// a null through; an unused line is therefore not reported as null merely for being unused.
CCallSIP* LineCall(Driver& d, int line) {
    CCallObject* call = d.core->GetLineTable().GetCall(line);
    if (call == nullptr) call = d.core->GetLineTable().NewCall(line);
    // The line table's idle calls are made for no line.
    CCallSIP* sipCall = dynamic_cast<CCallSIP*>(call);
    if (sipCall != nullptr) sipCall->SetLine(line);
    return sipCall;
}

// Carries out one command on the worker thread, where the core was created. A name that matches no
// branch does nothing and prints nothing.
void Execute(Driver& d, const std::string& func, const rapidjson::Value& p) {
    CKivUserAgentMain& ua = *d.core;
    if (func == "Initialize") {
        // displayName, userName, login, password, domain, serverHost, serverPort
        d.domain = Str(p, 4);
        // Stored before the attempt, so these values stay in place even if Initialize fails.
        d.serverHost = Str(p, 5);
        d.serverPort = Int(p, 6, 5060);
        if (!ua.Initialize(d.localIP, d.sipPort, Str(p, 0).c_str(), Str(p, 1).c_str(), Str(p, 2).c_str(),
                           Str(p, 3).c_str(), d.domain.c_str(), d.serverHost.c_str(), d.serverPort, "", 0)) {
            Fail("Initialize", ua.GetLastErrorCode());
            return;
        }
        // The port is read back from the core because the requested one may be -1, in which case
        // the real number is known only now.
        Line("OnInitialized").Text(ua.GetLocalAddress().GetText()).Int(ua.GetLocalPort());
    } else if (func == "RegisterToProxy") {
        if (!ua.RegisterToProxy(Int(p, 0, 3600))) Fail("RegisterToProxy", ua.GetLastErrorCode());
    } else if (func == "DialCall") {
        // line, number
        const int line = Int(p, 0);
        CCallSIP* call = LineCall(d, line);
        if (call == nullptr) return Fail("DialCall", 0);
        // With host pbx and port 5060 this gives sip:pbx:5060.
        const std::string server = "sip:" + d.serverHost + ":" + std::to_string(d.serverPort);
        // Must come before DialCall: the line's call object may have served an earlier call, and
        // this gives it the present address, port, server and login.
        call->ResetForCall(ua.GetLocalAddress(), ua.GetLocalPort(), server.c_str(), ua.GetLogin(), ua.GetPassword());
        call->SetRecording(false);
        // Display name Ann, user 101 and domain pbx give "Ann" <sip:101@pbx>. The called number
        // below is put in the same domain.
        const std::string from = std::string("\"") + ua.GetDisplayName().GetText() + "\" <sip:" +
                                 ua.GetUserName().GetText() + "@" + d.domain + ">";
        const std::string to = "<sip:" + Str(p, 1) + "@" + d.domain + ">";
        // The payload and codec lists are read in pairs by position, so each AddTail on ap needs
        // its partner on am. The video lists stay empty, which makes this an audio call.
        CKivStringList ap, am, vp, vm;
        ap.AddTail("0");
        am.AddTail("PCMU/8000");
        ap.AddTail("8");
        am.AddTail("PCMA/8000");
        if (!call->DialCall(ua.GetDisplayName(), ua.GetUserName(), Str(p, 1).c_str(), from.c_str(), to.c_str(),
                            "sendrecv", "", ap, am, vp, vm))
            Fail("DialCall", call->GetLastError());
    } else if (func == "AcceptCall" || func == "RejectCall") {
        // line, Call-ID
        const int line = Int(p, 0);
        // An incoming call has no line yet and is found by its Call-ID. An unknown ID gives null,
        // which the cast below keeps as null and which is then reported under the name of the
        // command used.
        CCallObject* pending = ua.GetPendingCalls().FindByCallId(Str(p, 1).c_str());
        CCallSIP* call = dynamic_cast<CCallSIP*>(pending);
        if (call == nullptr) return Fail(func.c_str(), 0);
        // Rejecting ignores the line number and leaves the call in the pending list; it is not
        // removed or deleted here.
        if (func == "RejectCall") {
            call->RejectCall();
            return;
        }
        // The call moves from the pending list to the line table, so that it is not held by both.
        // The pointer is used again afterwards, so Remove must unlink the call without deleting
        // it.
        ua.GetPendingCalls().Remove(pending);
        ua.GetLineTable().PutCall(line, pending);
        // Set before accepting, so that host callbacks made while accepting can name the right
        // line.
        call->SetLine(line);
        CKivStringList ap, am, vp, vm;
        ap.AddTail("0");
        am.AddTail("PCMU/8000");
        if (!call->AcceptCall("sendrecv", "", ap, am, vp, vm)) Fail("AcceptCall", call->GetLastError());
    } else if (func == "Hangup") {
        if (CCallSIP* call = LineCall(d, Int(p, 0))) call->DisconnectCall();
    } else if (func == "HoldLine") {
        // The pointer declared in the condition stays in scope for the failure branch, which
        // reports the call's own error, or 0 if there was no call.
        if (CCallSIP* call = LineCall(d, Int(p, 0)); call == nullptr || !call->HoldLine())
            Fail("HoldLine", call ? call->GetLastError() : 0);
    } else if (func == "UnHoldLine") {
        if (CCallSIP* call = LineCall(d, Int(p, 0)); call == nullptr || !call->UnHoldLine())
            Fail("UnHoldLine", call ? call->GetLastError() : 0);
    } else if (func == "TransferCallBlind") {
        // line, target, Replaces text (empty for a blind transfer)
        if (CCallSIP* call = LineCall(d, Int(p, 0))) call->Transfer(Str(p, 1).c_str(), Str(p, 2).c_str());
    } else if (func == "DigitInfo") {
        // The digit is expected as a JSON integer; sent as a string it would be read as 0.
        if (CCallSIP* call = LineCall(d, Int(p, 0))) call->SendDigitInfo(Int(p, 1));
    }
}

} // namespace

int main(int argc, char** argv) {
    Driver d;
    // Options are read in pairs of name and value. An unknown name is skipped along with its
    // value, and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--sip-port") == 0) d.sipPort = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--local-ip") == 0) d.localIP = argv[i + 1];
    }
    TestWorker worker;
    if (!worker.StartThread(0)) return 1;
    // The queue and core are created, used and deleted on the worker thread, which keeps them on
    // one thread without locks.
    worker.Run([&] {
        d.queue = new CKivUserAgentEventUI(&d.sink);
        d.queue->AttachQueue();
        d.core = new CKivUserAgentMain;
        // The host gets its pointers before the core learns of it, since a call made through the
        // factory may use them at once.
        d.host.core = d.core;
        d.host.queue = d.queue;
        d.core->SetCallFactory(&d.host);
        d.core->SetEventQueue(d.queue);
    });
    std::string line;
    // Ends at the end of input as well as on Quit, so closing the pipe also shuts the driver down
    // in order.
    while (std::getline(std::cin, line)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        // The order of the tests matters: RapidJSON asserts when a member is looked up in
        // something that is not an object or when the member does not exist. Lines that fail,
        // blank ones included, are skipped without an event.
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("FuncName") || !doc["FuncName"].IsString())
            continue;
        const std::string func = doc["FuncName"].GetString();
        if (func == "Quit") break;
        // Stands in for a missing or mistyped FuncParam, so that every command sees an array and
        // its parameters take their defaults.
        static const rapidjson::Value empty(rapidjson::kArrayType);
        const rapidjson::Value& params =
            doc.HasMember("FuncParam") && doc["FuncParam"].IsArray() ? doc["FuncParam"] : empty;
        // The lambda refers to locals of this loop pass, and params points into doc, so Run has to
        // return only after the command has finished.
        worker.Run([&] { Execute(d, func, params); });
    }
    // Taken down in reverse order of creation: the core and its calls may still post to the queue,
    // so the core goes first and the queue is detached and deleted after it.
    worker.Run([&] {
        delete d.core;
        d.queue->DetachQueue();
        delete d.queue;
    });
    // Comes last because the cleanup above needs the worker thread running.
    worker.StopThread(true);
    return 0;
}
