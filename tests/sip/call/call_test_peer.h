// Test bench for the call object: a host that records every datagram sent
// and every event raised, and a peer that writes the far end's answers to
// what the call sent (copied Vias, From, Call-ID and CSeq, a To tag).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sip/call/CallSIP.h"
#include "sip/message/MessageSIP.h"

namespace KivTest {

using namespace KivPhoneSDK;

struct SentDatagram {
    std::string text;
    std::string host;
    int port = 0;
    std::string Method() const { return text.substr(0, text.find(' ')); }
    // "SIP/2.0 200 OK" -> 200; 0 for a request.
    int Status() const { return text.rfind("SIP/2.0 ", 0) == 0 ? std::atoi(text.c_str() + 8) : 0; }
    bool Has(const std::string& part) const { return text.find(part) != std::string::npos; }
};

inline std::string Join(const CKivStringList& list) {
    std::string out;
    for (auto* n = list.GetHead(); n != nullptr; n = n->next) out += (out.empty() ? "" : ",") + std::string(n->text.GetText());
    return out;
}

class RecordingHost : public CCallHost {
public:
    std::vector<SentDatagram> sent;
    std::vector<SentDatagram> all;  // everything ever sent (TakeSent keeps it)
    std::vector<std::string> events;
    std::vector<std::string> media;
    int deleteRequests = 0;
    std::vector<std::pair<int, bool>> audioDue;  // each WatchLineAudio: line, due
    std::vector<int> telephoneEvents;            // each SetLineTelephoneEvent's payload type
    std::string mediaAddress = "127.0.0.1";
    int audioPort = 40000;
    int videoPort = -1;

    // The methods (or statuses) sent since the last call, then forgotten.
    std::vector<std::string> TakeSent() {
        std::vector<std::string> out;
        for (const auto& d : sent) out.push_back(d.Status() ? std::to_string(d.Status()) : d.Method());
        sent.clear();
        return out;
    }
    std::vector<std::string> TakeEvents() {
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    const SentDatagram& Last() const { return sent.back(); }

    void SendSIP(const char* text, const char* host, int port) override {
        sent.push_back({text, host, port});
        all.push_back(sent.back());
    }
    CKivString GetUserAgentText() const override { return "test-agent"; }
    CKivString GetSdpSubject() const override { return CKivString(); }
    bool GetLineMedia(int, CKivString& address, int& aPort, int& vPort) override {
        address = mediaAddress.c_str();
        aPort = audioPort;
        vPort = videoPort;
        return true;
    }
    void SetLineRemoteAudio(int line, const char* address, int port, bool send, bool receive) override {
        media.push_back("audio " + std::to_string(line) + " " + address + ":" + std::to_string(port) +
                        (send ? " send" : " nosend") + (receive ? " recv" : " norecv"));
    }
    void SetLineRemoteVideo(int, const char*, int, bool) override {}
    void StopLineMedia(int line) override { media.push_back("stop " + std::to_string(line)); }
    void ReleaseLineMedia(int line) override { media.push_back("release " + std::to_string(line)); }
    void SetLineHold(int line, bool hold) override {
        media.push_back("hold " + std::to_string(line) + (hold ? " on" : " off"));
    }
    void SetLineTelephoneEvent(int, int payloadType) override { telephoneEvents.push_back(payloadType); }
    void WatchLineAudio(int line, bool due) override { audioDue.push_back({line, due}); }
    void DeleteCallLater(CCallObject*) override { ++deleteRequests; }
    // Empty: any audio; else the codec names the owner takes ("PCMU").
    std::vector<std::string> takenAudio;
    bool TakesIncomingAudio(const CKivStringList& rtpmaps) const override {
        if (takenAudio.empty()) return true;
        if (rtpmaps.GetCount() == 0) return false;
        for (auto* r = rtpmaps.GetHead(); r; r = r->next)
            for (const std::string& name : takenAudio)
                if (std::string(r->text.GetText()).rfind(name + "/", 0) == 0) return true;
        return false;
    }

    void PostDialCallStarted(int line, const char*, const char*, const char* dialled) override {
        Ev("DialCallStarted " + std::to_string(line) + " " + dialled);
    }
    void PostDialingCall(int line, int status, const char* reason) override {
        Ev("DialingCall " + std::to_string(line) + " " + std::to_string(status) + " " + reason);
    }
    void PostDialCallFailed(int line, int status, const char* reason, const char* contact) override {
        Ev("DialCallFailed " + std::to_string(line) + " " + std::to_string(status) + " " + reason +
           (*contact ? std::string(" ") + contact : ""));
    }
    void PostDialCallTimedOut(int line) override { Ev("DialCallFailed " + std::to_string(line) + " 408 Request Timeout"); }
    void PostRingTone(bool started) override { Ev(started ? "RingToneStarted" : "RingToneEnded"); }
    void PostBusyTone(bool started) override { Ev(started ? "BusyToneStarted" : "BusyToneEnded"); }
    void PostCallConnected(int line, bool dialledHere, const char* audioDirection, const char*,
                           const CKivStringList& audioPayloads, const CKivStringList&, const CKivStringList&,
                           const CKivStringList&, const char* remoteAddress, int remotePort) override {
        Ev(std::string(dialledHere ? "DialCallConnected " : "AcceptCallConnected ") + std::to_string(line) + " [" +
           audioDirection + "] " + Join(audioPayloads) + " " + remoteAddress + ":" + std::to_string(remotePort));
    }
    void PostHungupCall(int line) override { Ev("HungupCall " + std::to_string(line)); }
    void RaiseIncomingCallStarted(const char* callId, const char* callerUser, const char* calleeUser,
                                  const char* audioDirection, const char*, const char* displayName,
                                  const CKivStringList& audioPayloads, const CKivStringList&, const CKivStringList&,
                                  const CKivStringList&, const char* fromUri, const char* toUri) override {
        Ev(std::string("IncomingCallStarted ") + callId + " " + callerUser + " " + calleeUser + " [" +
           audioDirection + "] " + displayName + " " + Join(audioPayloads) + " " + fromUri + " " + toUri);
    }
    void RaiseIncomingRefreshCallStarted(int line, const char* audioDirection, const char*, const CKivStringList&,
                                         const CKivStringList&, const CKivStringList&, const CKivStringList&) override {
        Ev("IncomingRefreshCallStarted " + std::to_string(line) + " [" + audioDirection + "]");
    }
    void PostAddCallHistory(bool outgoing, const char*, const char*, const char*, uint64_t, uint64_t, uint64_t,
                            int status) override {
        Ev(std::string("AddCallHistory ") + (outgoing ? "out " : "in ") + std::to_string(status));
    }
    void PostTryingToHold(int line) override { Ev("TryingToHold " + std::to_string(line)); }
    void PostSuccessToHold(int line) override { Ev("SuccessToHold " + std::to_string(line)); }
    void PostFailToHold(int line) override { Ev("FailToHold " + std::to_string(line)); }
    void PostTryingToUnHold(int line) override { Ev("TryingToUnHold " + std::to_string(line)); }
    void PostSuccessToUnHold(int line) override { Ev("SuccessToUnHold " + std::to_string(line)); }
    void PostFailToUnHold(int line) override { Ev("FailToUnHold " + std::to_string(line)); }
    void PostHoldCall(int line) override { Ev("HoldCall " + std::to_string(line)); }
    void PostUnHoldCall(int line) override { Ev("UnHoldCall " + std::to_string(line)); }
    void PostTransferCallAccepted(int line) override { Ev("TransferCallAccepted " + std::to_string(line)); }
    void PostTransferCallFailed(int line, int status, const char* reason) override {
        Ev("TransferCallFailed " + std::to_string(line) + " " + std::to_string(status) + " " + reason);
    }
    void PostDigitDTMF(int line, const char* digit) override { Ev("DigitDTMF " + std::to_string(line) + " " + digit); }

private:
    void Ev(const std::string& text) { events.push_back(text); }
};

inline const char* kPeerSdp =
    "v=0\r\no=bob 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
    "m=audio 30000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

// The peer's answer to a request the call sent.
inline std::string Answer(const std::string& request, int status, const std::string& reason,
                          const std::string& extra = "", const std::string& body = "",
                          const std::string& toTag = "peer-tag") {
    CMessageSIP req;
    EXPECT_TRUE(req.Parse(request.c_str())) << request;
    std::string out = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    CKivStringList vias;
    req.GetVias(vias);
    for (auto* n = vias.GetHead(); n != nullptr; n = n->next) out += std::string("Via: ") + n->text.GetText() + "\r\n";
    out += std::string("From: ") + req.GetFrom().GetText() + "\r\n";
    std::string to = req.GetTo().GetText();
    if (status != 100 && to.find(";tag=") == std::string::npos && !toTag.empty()) to += ";tag=" + toTag;
    out += "To: " + to + "\r\n";
    out += std::string("Call-ID: ") + req.GetCallId().GetText() + "\r\n";
    out += std::string("CSeq: ") + req.GetCSeq().GetText() + "\r\n";
    out += "Contact: <sip:bob@127.0.0.2:5090>\r\n";
    out += extra;
    if (!body.empty()) out += "Content-Type: application/sdp\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

// Hands a text to the call as a response; fails the test when it does not parse.
inline void Deliver(CCallSIP& call, const std::string& text) {
    CMessageSIP msg;
    ASSERT_TRUE(msg.Parse(text.c_str())) << text;
    call.OnResponse(msg);
}

// The call's last sent datagram of this method (or status).
inline const SentDatagram* FindSent(const RecordingHost& host, const std::string& what) {
    for (auto it = host.all.rbegin(); it != host.all.rend(); ++it)
        if (it->Method() == what || (it->Status() && std::to_string(it->Status()) == what)) return &*it;
    return nullptr;
}

// A call on line 0 of alice@127.0.0.1:5070 towards a server at 127.0.0.1:5060.
struct OutgoingCall {
    RecordingHost host;
    CCallSIP call{0, &host};
    std::string invite;

    OutgoingCall() { call.ResetForCall("127.0.0.1", 5070, "sip:127.0.0.1:5060", "alice", "secret"); }

    void Dial() {
        CKivStringList ap, am, vp, vm;
        ap.AddTail("0");
        am.AddTail("PCMU/8000");
        ap.AddTail("96");
        am.AddTail("opus/48000/2");
        ASSERT_TRUE(call.DialCall("Alice", "alice", "bob", "\"Alice\" <sip:alice@127.0.0.1>", "<sip:bob@127.0.0.1>",
                                  "sendrecv", "", ap, am, vp, vm));
        ASSERT_FALSE(host.sent.empty());
        invite = host.sent.back().text;
    }
    void Reply(int status, const std::string& reason, const std::string& extra = "", const std::string& body = "") {
        Deliver(call, Answer(invite, status, reason, extra, body));
    }
    void Connect() {
        Dial();
        Reply(180, "Ringing");
        Reply(200, "OK", "", kPeerSdp);
        host.TakeSent();
        host.TakeEvents();
        host.media.clear();
    }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) call.OnSecondStep();
    }
};

} // namespace KivTest
