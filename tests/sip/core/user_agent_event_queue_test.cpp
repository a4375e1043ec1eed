// The user agent's event queue on a real worker thread: queued events arrive
// after the posting handler has returned and in posting order, events raised
// at once arrive at once, every event code reaches the right operation with
// the right arguments, and records that cannot be delivered are freed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sip/core/UserAgentEventQueue.h"
#include "syslib/worker_fixture.h"

using namespace KivPhoneSDK;
using KivTest::TestWorker;

namespace {

std::string Join(const CKivStringList& list) {
    std::string out = "[";
    for (auto* n = list.GetHead(); n; n = n->next) {
        if (n != list.GetHead()) out += ",";
        out += n->text.GetText();
    }
    return out + "]";
}

template <typename T, typename... R>
std::string Args(const T& first, const R&... rest);
inline std::string Arg(const char* s) { return s ? s : "(null)"; }
inline std::string Arg(int v) { return std::to_string(v); }
inline std::string Arg(uint64_t v) { return std::to_string(v); }
inline std::string Arg(bool v) { return v ? "true" : "false"; }
inline std::string Arg(const CKivStringList& l) { return Join(l); }
template <typename T, typename... R>
std::string Args(const T& first, const R&... rest) {
    std::string s = Arg(first);
    if constexpr (sizeof...(rest) > 0) s += "|" + Args(rest...);
    return s;
}

// Writes every event it receives as "Name(arg|arg|...)".
class RecordingSink : public CKivUserAgentEvents {
public:
    std::vector<std::string> got;
    std::function<void(const std::string&)> onEvent;  // runs inside the handler

    void Add(const std::string& name, const std::string& args) {
        got.push_back(name + "(" + args + ")");
        if (onEvent) onEvent(got.back());
    }

    void OnInitialized() override { Add("OnInitialized", ""); }
    void OnUnInitialized() override { Add("OnUnInitialized", ""); }
    void OnConnectingToRegister() override { Add("OnConnectingToRegister", ""); }
    void OnTryingToRegister() override { Add("OnTryingToRegister", ""); }
    void OnFailToRegister(int s, const char* r) override { Add("OnFailToRegister", Args(s, r)); }
    void OnSuccessToRegister() override { Add("OnSuccessToRegister", ""); }
    void OnConnectingToReRegister() override { Add("OnConnectingToReRegister", ""); }
    void OnTryingToReRegister() override { Add("OnTryingToReRegister", ""); }
    void OnFailToReRegister(int s, const char* r) override { Add("OnFailToReRegister", Args(s, r)); }
    void OnSuccessToReRegister() override { Add("OnSuccessToReRegister", ""); }
    void OnTryingToUnRegister() override { Add("OnTryingToUnRegister", ""); }
    void OnFailToUnRegister() override { Add("OnFailToUnRegister", ""); }
    void OnSuccessToUnRegister() override { Add("OnSuccessToUnRegister", ""); }
    void OnDialCallStarted(int l, const char* d, const char* u, const char* n) override {
        Add("OnDialCallStarted", Args(l, d, u, n));
    }
    void OnDialingCall(int l, int s, const char* r) override { Add("OnDialingCall", Args(l, s, r)); }
    void OnDialCallFailed(int l, int s, const char* r, const char* c) override {
        Add("OnDialCallFailed", Args(l, s, r, c));
    }
    void OnDialCallRingToneStarted() override { Add("OnDialCallRingToneStarted", ""); }
    void OnDialCallRingToneEnded() override { Add("OnDialCallRingToneEnded", ""); }
    void OnDialCallBusyToneStarted() override { Add("OnDialCallBusyToneStarted", ""); }
    void OnDialCallBusyToneEnded() override { Add("OnDialCallBusyToneEnded", ""); }
    void OnDialCallConnected(int l, const char* a, const char* v, const CKivStringList& ap,
                             const CKivStringList& am, const CKivStringList& vp, const CKivStringList& vm,
                             const char* addr, int port) override {
        Add("OnDialCallConnected", Args(l, a, v, ap, am, vp, vm, addr, port));
    }
    void OnAcceptCallConnected(int l, const char* a, const char* v, const CKivStringList& ap,
                               const CKivStringList& am, const CKivStringList& vp, const CKivStringList& vm,
                               const char* addr, int port) override {
        Add("OnAcceptCallConnected", Args(l, a, v, ap, am, vp, vm, addr, port));
    }
    void OnHungupCall(int l) override { Add("OnHungupCall", Args(l)); }
    void OnIncomingCallStarted(const char* id, const char* cu, const char* ce, const char* a, const char* v,
                               const char* dn, const CKivStringList& ap, const CKivStringList& am,
                               const CKivStringList& vp, const CKivStringList& vm, const char* ca,
                               const char* cea) override {
        Add("OnIncomingCallStarted", Args(id, cu, ce, a, v, dn, ap, am, vp, vm, ca, cea));
    }
    void OnIncomingCallEnded(const char* id) override { Add("OnIncomingCallEnded", Args(id)); }
    void OnIncomingCallRingToneStarted(const char* id) override { Add("OnIncomingCallRingToneStarted", Args(id)); }
    void OnIncomingCallRingToneEnded(const char* id) override { Add("OnIncomingCallRingToneEnded", Args(id)); }
    void OnTransferCallFailed(int l, int s, const char* r) override { Add("OnTransferCallFailed", Args(l, s, r)); }
    void OnTransferCallAccepted(int l) override { Add("OnTransferCallAccepted", Args(l)); }
    void OnDigitDTMF(int l, const char* d) override { Add("OnDigitDTMF", Args(l, d)); }
    void OnVoiceMailMsg(bool w, int a, int b, int c, int d, const char* acc) override {
        Add("OnVoiceMailMsg", Args(w, a, b, c, d, acc));
    }
    void OnTraceRecvSIP(const char* m, const char* a, int p) override { Add("OnTraceRecvSIP", Args(m, a, p)); }
    void OnTraceSendSIP(const char* m, const char* a, int p) override { Add("OnTraceSendSIP", Args(m, a, p)); }
    void OnAudioSessionLost(int l) override { Add("OnAudioSessionLost", Args(l)); }
    void OnSuccessToHold(int l) override { Add("OnSuccessToHold", Args(l)); }
    void OnTryingToHold(int l) override { Add("OnTryingToHold", Args(l)); }
    void OnFailToHold(int l) override { Add("OnFailToHold", Args(l)); }
    void OnSuccessToUnHold(int l) override { Add("OnSuccessToUnHold", Args(l)); }
    void OnTryingToUnHold(int l) override { Add("OnTryingToUnHold", Args(l)); }
    void OnFailToUnHold(int l) override { Add("OnFailToUnHold", Args(l)); }
    void OnChatContactStatus(const char* c, int s) override { Add("OnChatContactStatus", Args(c, s)); }
    void OnChatSendMsgTextSuccess(const char* c, const char* m, int n) override {
        Add("OnChatSendMsgTextSuccess", Args(c, m, n));
    }
    void OnChatSendMsgTextFail(const char* c, int s, const char* r, const char* m, int n) override {
        Add("OnChatSendMsgTextFail", Args(c, s, r, m, n));
    }
    void OnChatSendMsgTypingSuccess(const char* c, int n) override { Add("OnChatSendMsgTypingSuccess", Args(c, n)); }
    void OnChatSendMsgTypingFail(const char* c, int s, const char* r, int n) override {
        Add("OnChatSendMsgTypingFail", Args(c, s, r, n));
    }
    void OnChatRecvMsgText(const char* c, const char* m, bool f) override { Add("OnChatRecvMsgText", Args(c, m, f)); }
    void OnChatRecvMsgTypingStart(const char* c) override { Add("OnChatRecvMsgTypingStart", Args(c)); }
    void OnChatRecvMsgTypingStop(const char* c) override { Add("OnChatRecvMsgTypingStop", Args(c)); }
    void OnHoldCall(int l) override { Add("OnHoldCall", Args(l)); }
    void OnUnHoldCall(int l) override { Add("OnUnHoldCall", Args(l)); }
    void OnAddCallHistory(bool o, const char* d, const char* u, const char* n, uint64_t s, uint64_t e, uint64_t du,
                          uint64_t day, int st) override {
        Add("OnAddCallHistory", Args(o, d, u, n, s, e, du, day, st));
    }
    void OnBusyLampSubscribeSuccess(const char* c) override { Add("OnBusyLampSubscribeSuccess", Args(c)); }
    void OnBusyLampSubscribeFailed(const char* c, int s, const char* r) override {
        Add("OnBusyLampSubscribeFailed", Args(c, s, r));
    }
    void OnBusyLampContactStatus(const char* c, int s) override { Add("OnBusyLampContactStatus", Args(c, s)); }
    void OnAudioDataRTP(int l, const uint8_t* p, int n) override {
        Add("OnAudioDataRTP", Args(l, std::string(reinterpret_cast<const char*>(p), n).c_str(), n));
    }
    void OnVideoDataRTP(int l, const uint8_t* p, int n) override {
        Add("OnVideoDataRTP", Args(l, std::string(reinterpret_cast<const char*>(p), n).c_str(), n));
    }
    void OnVideoDataRTCP(int l, const uint8_t* p, int n) override {
        Add("OnVideoDataRTCP", Args(l, std::string(reinterpret_cast<const char*>(p), n).c_str(), n));
    }
    void OnIncomingRefreshCallStarted(int l, const char* a, const char* v, const CKivStringList& ap,
                                      const CKivStringList& am, const CKivStringList& vp,
                                      const CKivStringList& vm) override {
        Add("OnIncomingRefreshCallStarted", Args(l, a, v, ap, am, vp, vm));
    }
    void OnKivErrorMsg(const char* f, const char* m, int c) override { Add("OnKivErrorMsg", Args(f, m, c)); }
};

// A queue whose un-register guard the test can close.
class GuardedQueue : public CKivUserAgentEventUI {
public:
    using CKivUserAgentEventUI::CKivUserAgentEventUI;
    bool initialised = true;
    int stops = 0;

protected:
    bool OnUnRegisterOutcome() override {
        if (initialised) return true;
        ++stops;
        return false;
    }
};

CKivStringList List(std::initializer_list<const char*> items) {
    CKivStringList l;
    for (const char* s : items) l.AddTail(s);
    return l;
}

class EventQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(worker.StartThread(0));
        ASSERT_TRUE(worker.Run([&] { ASSERT_TRUE(queue.AttachQueue()); }));
    }
    void TearDown() override {
        worker.Run([&] { queue.DetachQueue(); });
        worker.StopThread(true);
    }
    // Runs fn as one handler on the worker, then waits until everything it
    // queued has been delivered (records posted later are delivered later).
    void RunHandler(const std::function<void()>& fn) {
        ASSERT_TRUE(worker.Run(fn));
        ASSERT_TRUE(worker.Run([] {}));
    }

    TestWorker worker;
    RecordingSink sink;
    GuardedQueue queue{&sink};
};

} // namespace

TEST_F(EventQueueTest, EventsQueuedInsideAHandlerArriveAfterItReturnsInOrder) {
    // Twenty events queued from inside an event handler.
    sink.onEvent = [&](const std::string& e) {
        if (e != "OnTryingToRegister()") return;
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(queue.PostHungupCall(i));
        sink.got.push_back("handler returns");
    };
    RunHandler([&] {
        EXPECT_TRUE(queue.PostTryingToRegister());
        EXPECT_TRUE(sink.got.empty()) << "delivered inside the posting handler";
    });
    ASSERT_TRUE(worker.Run([] {}));  // the twenty were queued behind the first barrier
    std::vector<std::string> want = {"OnTryingToRegister()", "handler returns"};
    for (int i = 0; i < 20; ++i) want.push_back("OnHungupCall(" + std::to_string(i) + ")");
    EXPECT_EQ(sink.got, want);
}

TEST_F(EventQueueTest, EventsRaisedAtOnceArriveBeforeTheHandlerReturns) {
    const CKivStringList ap = List({"0", "8"}), am = List({"PCMU/8000", "PCMA/8000"}), vp = List({"96"}),
                         vm = List({"VP8/90000"});
    const uint8_t packet[] = {'r', 't', 'p'};
    RunHandler([&] {
        EXPECT_TRUE(queue.PostSuccessToRegister());
        queue.RaiseInitialized();
        // The caller's names arrive without their double quotes.
        queue.RaiseIncomingCallStarted("id-1", "\"alice\"", "bob", "sendrecv", "inactive", "\"Alice\"", ap, am,
                                       vp, vm, "sip:alice@a.example", "sip:bob@b.example");
        queue.RaiseIncomingRefreshCallStarted(1, "sendonly", "", ap, am, vp, vm);
        queue.RaiseAudioDataRTP(0, packet, 3);
        queue.RaiseVideoDataRTP(1, packet, 2);
        queue.RaiseVideoDataRTCP(0, packet, 1);
        // Not raised: no bytes, or a line outside 0..0x3FFFFFFB.
        queue.RaiseAudioDataRTP(0, packet, 0);
        queue.RaiseAudioDataRTP(0, nullptr, 3);
        queue.RaiseVideoDataRTP(-1, packet, 3);
        queue.RaiseVideoDataRTCP(0x3FFFFFFC, packet, 3);
        queue.RaiseIncomingRefreshCallStarted(-1, "sendonly", "", ap, am, vp, vm);
        queue.RaiseUnInitialized();
        sink.got.push_back("handler returns");
    });
    const std::vector<std::string> want = {
        "OnInitialized()",
        "OnIncomingCallStarted(id-1|alice|bob|sendrecv|inactive|Alice|[0,8]|[PCMU/8000,PCMA/8000]|[96]|"
        "[VP8/90000]|sip:alice@a.example|sip:bob@b.example)",
        "OnIncomingCallRingToneStarted(id-1)",
        "OnIncomingRefreshCallStarted(1|sendonly||[0,8]|[PCMU/8000,PCMA/8000]|[96]|[VP8/90000])",
        "OnAudioDataRTP(0|rtp|3)",
        "OnVideoDataRTP(1|rt|2)",
        "OnVideoDataRTCP(0|r|1)",
        "OnUnInitialized()",
        "handler returns",
        "OnSuccessToRegister()",
    };
    EXPECT_EQ(sink.got, want);
}

TEST_F(EventQueueTest, EachEventCodeReachesItsOperationWithItsArguments) {
    const CKivStringList ap = List({"0"}), am = List({"PCMU/8000"}), vp = List({"96", "34"}),
                         vm = List({"VP8/90000", "H263/90000"}), none;
    struct Case {
        const char* what;
        std::function<bool(CKivUserAgentEventUI&)> post;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"103", [](auto& q) { return q.PostConnectingToRegister(); }, {"OnConnectingToRegister()"}},
        {"104", [](auto& q) { return q.PostTryingToRegister(); }, {"OnTryingToRegister()"}},
        {"105", [](auto& q) { return q.PostFailToRegister(403, "Forbidden"); }, {"OnFailToRegister(403|Forbidden)"}},
        {"106", [](auto& q) { return q.PostSuccessToRegister(); }, {"OnSuccessToRegister()"}},
        {"107", [](auto& q) { return q.PostConnectingToReRegister(); }, {"OnConnectingToReRegister()"}},
        {"108", [](auto& q) { return q.PostTryingToReRegister(); }, {"OnTryingToReRegister()"}},
        {"109", [](auto& q) { return q.PostFailToReRegister(408, "Request Timeout"); },
         {"OnFailToReRegister(408|Request Timeout)"}},
        {"110", [](auto& q) { return q.PostSuccessToReRegister(); }, {"OnSuccessToReRegister()"}},
        {"111", [](auto& q) { return q.PostTryingToUnRegister(); }, {"OnTryingToUnRegister()"}},
        {"112", [](auto& q) { return q.PostFailToUnRegister(); }, {"OnFailToUnRegister()"}},
        {"113", [](auto& q) { return q.PostSuccessToUnRegister(); }, {"OnSuccessToUnRegister()"}},
        {"114", [](auto& q) { return q.PostDialCallStarted(1, "Alice", "alice", "200"); },
         {"OnDialCallStarted(1|Alice|alice|200)"}},
        {"115", [](auto& q) { return q.PostDialingCall(0, 180, "Ringing"); }, {"OnDialingCall(0|180|Ringing)"}},
        {"116", [](auto& q) { return q.PostDialCallFailed(1, 302, "Moved", "<sip:x@y>"); },
         {"OnDialCallFailed(1|302|Moved|<sip:x@y>)"}},
        {"117", [](auto& q) { return q.PostDialCallTimedOut(1); }, {"OnDialCallFailed(1|408|Request Timeout|)"}},
        {"118 on", [](auto& q) { return q.PostDialCallRingTone(true); }, {"OnDialCallRingToneStarted()"}},
        {"118 off", [](auto& q) { return q.PostDialCallRingTone(false); }, {"OnDialCallRingToneEnded()"}},
        {"119 on", [](auto& q) { return q.PostDialCallBusyTone(true); }, {"OnDialCallBusyToneStarted()"}},
        {"119 off", [](auto& q) { return q.PostDialCallBusyTone(false); }, {"OnDialCallBusyToneEnded()"}},
        {"120 dialled",
         [&](auto& q) { return q.PostCallConnected(0, true, "sendrecv", "recvonly", ap, am, vp, vm, "10.0.0.9", 4000); },
         {"OnDialCallConnected(0|sendrecv|recvonly|[0]|[PCMU/8000]|[96,34]|[VP8/90000,H263/90000]|10.0.0.9|4000)"}},
        {"120 accepted",
         [&](auto& q) { return q.PostCallConnected(1, false, "sendonly", "", ap, am, none, none, "10.0.0.8", 5000); },
         {"OnAcceptCallConnected(1|sendonly||[0]|[PCMU/8000]|[]|[]|10.0.0.8|5000)"}},
        {"121", [](auto& q) { return q.PostHungupCall(1); }, {"OnHungupCall(1)"}},
        {"123", [](auto& q) { return q.PostIncomingCallEnded("abc@host"); },
         {"OnIncomingCallEnded(abc@host)", "OnIncomingCallRingToneEnded(abc@host)"}},
        {"125", [](auto& q) { return q.PostTransferCallFailed(0, 503, "Service Unavailable"); },
         {"OnTransferCallFailed(0|503|Service Unavailable)"}},
        {"126", [](auto& q) { return q.PostTransferCallAccepted(1); }, {"OnTransferCallAccepted(1)"}},
        {"127", [](auto& q) { return q.PostDigitDTMF(0, "#"); }, {"OnDigitDTMF(0|#)"}},
        {"128", [](auto& q) { return q.PostVoiceMailMsg(true, 2, 8, 0, 1, "sip:*97@pbx"); },
         {"OnVoiceMailMsg(true|2|8|0|1|sip:*97@pbx)"}},
        {"129", [](auto& q) { return q.PostAudioSessionLost(0); }, {"OnAudioSessionLost(0)"}},
        {"130", [](auto& q) { return q.PostSuccessToHold(1); }, {"OnSuccessToHold(1)"}},
        {"131", [](auto& q) { return q.PostTryingToHold(1); }, {"OnTryingToHold(1)"}},
        {"132", [](auto& q) { return q.PostFailToHold(0); }, {"OnFailToHold(0)"}},
        {"133", [](auto& q) { return q.PostSuccessToUnHold(1); }, {"OnSuccessToUnHold(1)"}},
        {"134", [](auto& q) { return q.PostTryingToUnHold(0); }, {"OnTryingToUnHold(0)"}},
        {"135", [](auto& q) { return q.PostFailToUnHold(1); }, {"OnFailToUnHold(1)"}},
        {"136", [](auto& q) { return q.PostChatContactStatus("carol", 2); }, {"OnChatContactStatus(carol|2)"}},
        {"137", [](auto& q) { return q.PostChatSendMsgTextSuccess("carol", "hi", 7); },
         {"OnChatSendMsgTextSuccess(carol|hi|7)"}},
        {"138", [](auto& q) { return q.PostChatSendMsgTextFail("carol", 404, "Not Found", "hi", 7); },
         {"OnChatSendMsgTextFail(carol|404|Not Found|hi|7)"}},
        {"139", [](auto& q) { return q.PostChatSendMsgTypingSuccess("carol", 3); },
         {"OnChatSendMsgTypingSuccess(carol|3)"}},
        {"140", [](auto& q) { return q.PostChatSendMsgTypingFail("carol", 480, "Offline", 3); },
         {"OnChatSendMsgTypingFail(carol|480|Offline|3)"}},
        {"141", [](auto& q) { return q.PostChatRecvMsgText("dave", "hello", true); },
         {"OnChatRecvMsgText(dave|hello|true)"}},
        {"142", [](auto& q) { return q.PostChatRecvMsgTypingStart("dave"); }, {"OnChatRecvMsgTypingStart(dave)"}},
        {"143", [](auto& q) { return q.PostChatRecvMsgTypingStop("dave"); }, {"OnChatRecvMsgTypingStop(dave)"}},
        {"144", [](auto& q) { return q.PostHoldCall(0); }, {"OnHoldCall(0)"}},
        {"145", [](auto& q) { return q.PostUnHoldCall(1); }, {"OnUnHoldCall(1)"}},
        // 1,700,000,000 s is 19,675 whole days after 1970-01-01.
        {"146", [](auto& q) { return q.PostAddCallHistory(false, "Eve", "eve", "bob", 1700000000, 1700000042, 42, 1); },
         {"OnAddCallHistory(false|Eve|eve|bob|1700000000|1700000042|42|19675|1)"}},
        {"147", [](auto& q) { return q.PostBusyLampSubscribeSuccess("201"); }, {"OnBusyLampSubscribeSuccess(201)"}},
        {"148", [](auto& q) { return q.PostBusyLampSubscribeFailed("201", 489, "Bad Event"); },
         {"OnBusyLampSubscribeFailed(201|489|Bad Event)"}},
        {"149", [](auto& q) { return q.PostBusyLampContactStatus("201", 1); }, {"OnBusyLampContactStatus(201|1)"}},
        {"150", [](auto& q) { return q.PostKivErrorMsg("DialCall", "Please make your SIP Account online first!", 10); },
         {"OnKivErrorMsg(DialCall|Please make your SIP Account online first!|10)"}},
        {"151 sent", [](auto& q) { return q.PostTraceSIP(true, "OPTIONS", "10.1.1.1", 5060); },
         {"OnTraceSendSIP(OPTIONS|10.1.1.1|5060)"}},
        {"151 received", [](auto& q) { return q.PostTraceSIP(false, "SIP/2.0 200 OK", "10.1.1.2", 5070); },
         {"OnTraceRecvSIP(SIP/2.0 200 OK|10.1.1.2|5070)"}},
        // Null texts arrive as empty texts.
        {"null texts", [](auto& q) { return q.PostDialCallStarted(0, nullptr, nullptr, nullptr); },
         {"OnDialCallStarted(0|||)"}},
        // Lines at the ends of the range.
        {"highest line", [](auto& q) { return q.PostDialCallTimedOut(0x3FFFFFFB); },
         {"OnDialCallFailed(1073741819|408|Request Timeout|)"}},
    };
    for (const Case& c : cases) {
        sink.got.clear();
        bool posted = false;
        RunHandler([&] { posted = c.post(queue); });
        EXPECT_TRUE(posted) << c.what;
        EXPECT_EQ(sink.got, c.want) << c.what;
    }
}

TEST_F(EventQueueTest, EventsForLinesOutsideTheRangeAreNeverRaised) {
    const CKivStringList none;
    for (int line : {-1, -5, 0x3FFFFFFC, 0x7FFFFFFF}) {
        sink.got.clear();
        RunHandler([&] {
            EXPECT_FALSE(queue.PostHungupCall(line)) << line;
            EXPECT_FALSE(queue.PostDialCallTimedOut(line)) << line;
            EXPECT_FALSE(queue.PostHoldCall(line)) << line;
            EXPECT_FALSE(queue.PostDialCallStarted(line, "a", "b", "c")) << line;
            EXPECT_FALSE(queue.PostDialingCall(line, 180, "Ringing")) << line;
            EXPECT_FALSE(queue.PostDialCallFailed(line, 486, "Busy", "")) << line;
            EXPECT_FALSE(queue.PostCallConnected(line, true, "", "", none, none, none, none, "", 0)) << line;
            EXPECT_FALSE(queue.PostTransferCallFailed(line, 500, "x")) << line;
            EXPECT_FALSE(queue.PostDigitDTMF(line, "1")) << line;
        });
        EXPECT_TRUE(sink.got.empty()) << line;
    }
}

TEST_F(EventQueueTest, UnRegisterOutcomeIsSwallowedWhileUnInitialising) {
    RunHandler([&] {
        queue.initialised = false;
        EXPECT_TRUE(queue.PostSuccessToUnRegister());
        EXPECT_TRUE(queue.PostFailToUnRegister());
        EXPECT_TRUE(queue.PostTryingToUnRegister());
    });
    EXPECT_EQ(sink.got, std::vector<std::string>{"OnTryingToUnRegister()"});
    EXPECT_EQ(queue.stops, 2);
}

TEST_F(EventQueueTest, RepeatedAttachOnTheSameThreadKeepsQueuedEvents) {
    RunHandler([&] {
        EXPECT_TRUE(queue.PostKivErrorMsg("Initialize", "x", 33));
        EXPECT_TRUE(queue.PostHungupCall(0));
        EXPECT_TRUE(queue.AttachQueue());
        EXPECT_TRUE(queue.PostHungupCall(1));
    });
    const std::vector<std::string> want = {"OnKivErrorMsg(Initialize|x|33)", "OnHungupCall(0)", "OnHungupCall(1)"};
    EXPECT_EQ(sink.got, want);
}

TEST_F(EventQueueTest, DetachingFreesQueuedRecordsUndelivered) {
    RunHandler([&] {
        EXPECT_TRUE(queue.PostKivErrorMsg("DialCall", "queued then dropped", 10));
        EXPECT_TRUE(queue.PostDialCallStarted(0, "a", "b", "c"));
        EXPECT_TRUE(queue.PostHungupCall(0));
        queue.DetachQueue();
        // Detached: refused, and the record is freed at once.
        EXPECT_FALSE(queue.PostKivErrorMsg("DialCall", "refused", 10));
        EXPECT_FALSE(queue.PostTryingToRegister());
    });
    EXPECT_TRUE(sink.got.empty());
    // Attaching again delivers only what is posted from then on.
    RunHandler([&] {
        EXPECT_TRUE(queue.AttachQueue());
        EXPECT_TRUE(queue.PostHungupCall(1));
    });
    EXPECT_EQ(sink.got, std::vector<std::string>{"OnHungupCall(1)"});
}

TEST(EventQueueDetached, PostingBeforeAttachReturnsFalseAndFreesTheRecord) {
    RecordingSink sink;
    const CKivStringList l = List({"0"});
    CKivUserAgentEventUI queue(&sink);
    EXPECT_FALSE(queue.IsAttached());
    EXPECT_FALSE(queue.AttachQueue()) << "the test thread is no worker thread";
    // Each of these builds a record; LeakSanitizer fails the test if one is kept.
    EXPECT_FALSE(queue.PostFailToRegister(401, "Unauthorized"));
    EXPECT_FALSE(queue.PostCallConnected(0, true, "sendrecv", "", l, l, l, l, "1.2.3.4", 9));
    EXPECT_FALSE(queue.PostAddCallHistory(true, "a", "b", "c", 1, 2, 1, 0));
    EXPECT_FALSE(queue.PostKivErrorMsg("DialCall", "x", 10));
    EXPECT_FALSE(queue.PostHungupCall(0));
    EXPECT_TRUE(sink.got.empty());
}

TEST(EventQueueDetached, RecordsQueuedWhenTheQueueIsDestroyedAreDroppedUntouched) {
    RecordingSink sink;
    TestWorker worker;
    ASSERT_TRUE(worker.StartThread(0));
    ASSERT_TRUE(worker.Run([&] {
        auto* queue = new CKivUserAgentEventUI(&sink);
        ASSERT_TRUE(queue->AttachQueue());
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(queue->PostDigitDTMF(0, "5"));
        EXPECT_TRUE(queue->PostHungupCall(0));
        delete queue;  // the user agent goes away with its events queued
    }));
    ASSERT_TRUE(worker.Run([] {}));
    EXPECT_TRUE(sink.got.empty());
}
