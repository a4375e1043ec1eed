// The browser session run without a connection's client: a recording output
// stands where the client goes, and everything the session reports (its
// event texts, the end time-out it waits for) passes through it.
#include "frontend/session/KivSessionOutput.h"
#include "frontend/session/KivWebSocketPhone.h"
#include "frontend/session/event_text_fixture.h"
#include "platform/KivClock.h"
#include "sip/facade/ua_facade_fixture.h"
#include "syslib/worker_fixture.h"
#include "webrtc/session/KivBridgeSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace KivWebSocketServer;
using KivFacadeTest::AnswerTo;
using KivFacadeTest::Header;
using KivFacadeTest::UdpPeer;
using KivSessionTest::DescribeEvent;
using KivSystemLib::CKivString;

namespace {

// Keeps every event text; answers with the time-out it was made with.
class RecordingOutput : public CKivSessionOutput {
public:
    explicit RecordingOutput(int stopTimeoutMs) : stopTimeoutMs_(stopTimeoutMs) {}
    bool SendEventText(const CKivString& text) override {
        texts.emplace_back(text.GetText());
        return accepts;
    }
    int StopTimeoutMs() const override {
        ++timeoutsAsked;
        return stopTimeoutMs_;
    }
    std::vector<std::string> texts;
    bool accepts = true;
    mutable int timeoutsAsked = 0;

private:
    int stopTimeoutMs_;
};

std::string Names(const std::vector<std::string>& texts) {
    std::string names;
    for (const std::string& t : texts) {
        const std::string event = DescribeEvent(t);
        names += event.substr(0, event.find('(')) + " ";
    }
    return names;
}

std::string Request(const std::string& func, const std::string& params) {
    return "{\"FuncName\":\"" + func + "\",\"FuncParam\":[" + params + "]}";
}

// The session on a worker of its own, as the client's thread runs it.
class OutputSession {
public:
    explicit OutputSession(CKivSessionOutput* output) {
        KivWebRTC::SetListenAddressWebRTC("127.0.0.1");
        started_ = worker_.StartThread();
        worker_.Run([&] { phone_ = new CKivWebSocketPhone(output, "192.0.2.1", 50000); });
    }
    ~OutputSession() {
        worker_.Run([&] { delete phone_; });
    }
    bool Started() const { return started_ && phone_ != nullptr; }
    void Receive(const std::string& request) {
        worker_.Run([&] { phone_->ReceiveText(request.data(), request.size()); });
    }
    // Runs fn on the session's thread.
    void On(const std::function<void(CKivWebSocketPhone&)>& fn) {
        worker_.Run([&] { fn(*phone_); });
    }
    // Turns of the session's thread until done holds there (at most 10 s).
    bool Until(const std::function<bool(CKivWebSocketPhone&)>& done) {
        const int64_t deadline = KivPlatform::ClockNowMs() + 10000;
        bool held = false;
        while (!held && KivPlatform::ClockNowMs() < deadline) {
            worker_.Run([&] { held = done(*phone_); });
            if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return held;
    }

private:
    KivTest::TestWorker worker_;
    bool started_ = false;
    CKivWebSocketPhone* phone_ = nullptr;
};

bool Has(const RecordingOutput& out, const std::string& name, size_t from = 0) {
    for (size_t i = from; i < out.texts.size(); ++i)
        if (DescribeEvent(out.texts[i]).rfind(name + "(", 0) == 0) return true;
    return false;
}

} // namespace

// Requests that cannot run are answered through the output alone, one event
// text each and in order; the output's refusal of a text is the session's.
TEST(SessionOutput, RequestsAreAnsweredThroughTheOutputInOrder) {
    RecordingOutput out(2000);
    {
        OutputSession session(&out);
        ASSERT_TRUE(session.Started());
        session.Receive("not json");
        session.Receive(Request("NoSuchFunction", ""));
        session.Receive(Request("HoldCall", "\"one\""));
        session.On([&](CKivWebSocketPhone& phone) {
            out.accepts = false;
            EXPECT_FALSE(phone.SendText("{}"));
            out.accepts = true;
            EXPECT_TRUE(phone.SendText("{}"));
        });
    }
    ASSERT_EQ(out.texts.size(), 5u) << Names(out.texts);
    EXPECT_EQ(DescribeEvent(out.texts[0]), "OnKivErrorMsg(s:,s:Request is not a JSON object,i:50)");
    EXPECT_EQ(DescribeEvent(out.texts[1]), "OnKivErrorMsg(s:NoSuchFunction,s:Unknown function,i:51)");
    EXPECT_EQ(DescribeEvent(out.texts[2]), "OnKivErrorMsg(s:HoldCall,s:Parameter of the wrong type: line,i:53)");
    EXPECT_EQ(out.timeoutsAsked, 0);
}

// A second Initialize of a registered session waits for the old account's
// un-REGISTER no longer than the output's time-out: at once when it says 0
// (the setting would say 2,000 ms), until the registrar answers when it says
// 60,000 ms.
TEST(SessionOutput, ASecondInitializeWaitsAsLongAsTheOutputSays) {
    for (const int timeoutMs : {0, 60000}) {
        SCOPED_TRACE(timeoutMs);
        UdpPeer sip;
        RecordingOutput out(timeoutMs);
        OutputSession session(&out);
        ASSERT_TRUE(session.Started());
        const std::string initialize =
            Request("Initialize", "\"Alice\",\"alice\",\"alice\",\"secret\",\"127.0.0.1\",\"127.0.0.1\"," +
                                      std::to_string(sip.Port()));
        session.Receive(initialize);
        session.Receive(Request("RegisterToProxy", "3600"));
        const std::string reg = sip.RecvStarting("REGISTER ", 5000);
        ASSERT_FALSE(reg.empty());
        const std::string via = Header(reg, "Via");
        const int uaPort = std::atoi(via.c_str() + via.find(':') + 1);
        sip.Send(AnswerTo(reg, 200, "OK", "regtag", sip.Port()), uaPort);
        ASSERT_TRUE(session.Until([&](CKivWebSocketPhone&) { return Has(out, "OnSuccessToRegister"); }))
            << Names(out.texts);

        const size_t before = out.texts.size();
        session.Receive(initialize);
        const std::string unreg = sip.RecvStarting("REGISTER ", 5000);
        ASSERT_NE(unreg.find("\r\nExpires: 0\r\n"), std::string::npos) << unreg;
        session.On([&](CKivWebSocketPhone& phone) {
            EXPECT_TRUE(phone.IsRestarting());
            EXPECT_EQ(out.timeoutsAsked, 1);
            EXPECT_EQ(phone.ContinueRestart(), timeoutMs == 0) << "un-REGISTER still unanswered";
        });
        if (timeoutMs != 0) {
            sip.Send(AnswerTo(unreg, 200, "OK", "regtag", sip.Port()), uaPort);
            EXPECT_TRUE(session.Until([](CKivWebSocketPhone& phone) { return phone.ContinueRestart(); }));
        }
        EXPECT_TRUE(session.Until([&](CKivWebSocketPhone& phone) {
            return !phone.IsRestarting() && Has(out, "OnInitialized", before);
        })) << Names(out.texts);
    }
}
