// The facade's checks and error reporting: every operation on a user agent
// that is not initialised, lines above the limit and negative lines, the
// at-once events of Initialize and UnInitialize, and texts and numbers that
// are refused before anything reaches SIP.
#include "ua_facade_fixture.h"

using namespace KivFacadeTest;

namespace {

const char* kNotOnline = "Please make your SIP Account online first!";

struct OpCase {
    const char* name;
    std::function<int(CKivUserAgentLib&)> run;  // the result as an int (bool: 0/1)
    int result;
    int code;            // stored code afterwards
    const char* event;   // the error event expected after the call returns; null: none
};

CKivStringList NoList;

std::vector<OpCase> NotInitialisedCases() {
    const std::string notOnline = std::string("|") + kNotOnline + "|10";
    static std::vector<std::string> texts;
    auto ev = [&](const char* name) {
        texts.push_back(std::string("error ") + name + notOnline);
        return texts.back().c_str();
    };
    texts.reserve(64);
    const uint8_t packet[12] = {0x80};
    return {
        {"AcceptCall", [](CKivUserAgentLib& u) { return u.AcceptCall(0, "", "", "", NoList, NoList, NoList, NoList); }, 0, 10, ev("AcceptCall")},
        {"AddCustomHeader", [](CKivUserAgentLib& u) { return u.AddCustomHeader(0, 0, "X-A", "1"); }, 0, 10, ev("AddCustomHeader")},
        {"AddCustomHeaderReferToURI", [](CKivUserAgentLib& u) { return u.AddCustomHeaderReferToURI("a", "1"); }, 0, 10, ev("AddCustomHeaderReferToURI")},
        {"AutoRegistration", [](CKivUserAgentLib& u) { return u.AutoRegistration(true, 3, 30); }, 0, 10, ev("AutoRegistration")},
        {"BusyLampAddContact", [](CKivUserAgentLib& u) { return u.BusyLampAddContact("200"); }, 0, 10, ev("BusyLampAddContact")},
        {"BusyLampFindContact", [](CKivUserAgentLib& u) { return u.BusyLampFindContact("200"); }, 0, 10, ev("BusyLampFindContact")},
        {"BusyLampGetContactStatus", [](CKivUserAgentLib& u) { return u.BusyLampGetContactStatus("200"); }, -1, 10, ev("BusyLampGetContactStatus")},
        {"BusyLampRemoveContact", [](CKivUserAgentLib& u) { return u.BusyLampRemoveContact("200"); }, 0, 10, ev("BusyLampRemoveContact")},
        {"BusyLampSubscribeContactAll", [](CKivUserAgentLib& u) { return u.BusyLampSubscribeContactAll(); }, 0, 10, ev("BusyLampSubscribeContactAll")},
        {"ChatAddContact", [](CKivUserAgentLib& u) { return u.ChatAddContact("bob", true); }, 0, 10, ev("ChatAddContact")},
        {"ChatFindContact", [](CKivUserAgentLib& u) { return u.ChatFindContact("bob"); }, 0, 10, nullptr},
        {"ChatRemoveContact", [](CKivUserAgentLib& u) { return u.ChatRemoveContact("bob"); }, 0, 10, ev("ChatRemoveContact")},
        {"ChatSendMessageText", [](CKivUserAgentLib& u) { return u.ChatSendMessageText("bob", "hi", 0, 1); }, 0, 10, ev("ChatSendMessageText")},
        {"ChatSendMessageTyping", [](CKivUserAgentLib& u) { return u.ChatSendMessageTyping("bob", 1); }, 0, 10, ev("ChatSendMessageTyping")},
        {"ChatSetMyStatus", [](CKivUserAgentLib& u) { return u.ChatSetMyStatus(2); }, 0, 10, ev("ChatSetMyStatus")},
        {"ChatSubscribeContactAll", [](CKivUserAgentLib& u) { return u.ChatSubscribeContactAll(); }, 0, 10, ev("ChatSubscribeContactAll")},
        {"DialCall", [](CKivUserAgentLib& u) { return u.DialCall(0, "", "", "200", "", "", NoList, NoList, NoList, NoList); }, 0, 10, ev("DialCall")},
        {"DigitDTMF", [](CKivUserAgentLib& u) { return u.DigitDTMF(0, "5", -1); }, 0, 10, ev("DigitDTMF")},
        {"DisableKeepAlive", [](CKivUserAgentLib& u) { u.DisableKeepAlive(); return 1; }, 1, 0, nullptr},
        {"DisconnectCall", [](CKivUserAgentLib& u) { return u.DisconnectCall(0); }, 0, 10, ev("DisconnectCall")},
        {"DonotDisturb", [](CKivUserAgentLib& u) { return u.DonotDisturb(true); }, 1, 0, nullptr},
        {"EnableKeepAlive", [](CKivUserAgentLib& u) { return u.EnableKeepAlive(12); }, 0, 10, ev("EnableKeepAlive")},
        {"ForwardCall", [](CKivUserAgentLib& u) { return u.ForwardCall(true, "300"); }, 1, 0, nullptr},
        {"HoldLine", [](CKivUserAgentLib& u) { return u.HoldLine(0); }, 0, 10, ev("HoldLine")},
        {"IsCallConnected", [](CKivUserAgentLib& u) { return u.IsCallConnected(-1); }, 0, 10, nullptr},
        {"IsCallHold", [](CKivUserAgentLib& u) { return u.IsCallHold(0); }, 0, 10, nullptr},
        {"RegisterToProxy", [](CKivUserAgentLib& u) { return u.RegisterToProxy(3600); }, 0, 10, ev("RegisterToProxy")},
        {"RejectCall", [](CKivUserAgentLib& u) { return u.RejectCall("abc"); }, 0, 32, "error RejectCall|Invalid Call-ID!|32"},
        {"RemoveCustomHeader", [](CKivUserAgentLib& u) { return u.RemoveCustomHeader(0, 0, "X-A"); }, 0, 10, ev("RemoveCustomHeader")},
        {"RemoveCustomHeaderAll", [](CKivUserAgentLib& u) { return u.RemoveCustomHeaderAll(0, 0); }, 0, 10, ev("RemoveCustomHeaderAll")},
        // These two store no code: the event carries the one before (none here).
        {"RemoveCustomHeaderAllReferToURI", [](CKivUserAgentLib& u) { return u.RemoveCustomHeaderAllReferToURI(); }, 0, 0, "error RemoveCustomHeaderAllReferToURI|Unknown error found|0"},
        {"RemoveCustomHeaderReferToURI", [](CKivUserAgentLib& u) { return u.RemoveCustomHeaderReferToURI("a"); }, 0, 0, "error RemoveCustomHeaderReferToURI|Unknown error found|0"},
        {"SetSessionLostTick", [](CKivUserAgentLib& u) { return u.SetSessionLostTick(0); }, 1, 0, nullptr},
        {"SetSubjectSDP", [](CKivUserAgentLib& u) { return u.SetSubjectSDP("talk"); }, 1, 0, nullptr},
        {"SetUserAgentSIP", [](CKivUserAgentLib& u) { return u.SetUserAgentSIP("Phone/1"); }, 1, 0, nullptr},
        {"TransferCallBlind", [](CKivUserAgentLib& u) { return u.TransferCallBlind(0, "300"); }, 0, 10, ev("TransferCallBlind")},
        {"TransferCallConsult", [](CKivUserAgentLib& u) { return u.TransferCallConsult(0, 1); }, 0, 10, ev("TransferCallConsult")},
        {"UnHoldLine", [](CKivUserAgentLib& u) { return u.UnHoldLine(0); }, 0, 10, ev("UnHoldLine")},
        {"UnInitialize", [](CKivUserAgentLib& u) { u.UnInitialize(); return 1; }, 1, 0, nullptr},
        {"UnRegisterToProxy", [](CKivUserAgentLib& u) { return u.UnRegisterToProxy(); }, 0, 10, ev("UnRegisterToProxy")},
        {"PostAudioDataRTP", [packet](CKivUserAgentLib& u) { return u.GetEntryLayer().PostAudioDataRTP(0, packet, 12); }, 0, 10, ev("PostAudioDataRTP")},
        {"PostVideoDataRTP", [packet](CKivUserAgentLib& u) { return u.GetEntryLayer().PostVideoDataRTP(0, packet, 12); }, 0, 10, ev("PostVideoDataRTP")},
        {"PostVideoDataRTCP", [packet](CKivUserAgentLib& u) { return u.GetEntryLayer().PostVideoDataRTCP(0, packet, 12); }, 0, 10, ev("PostVideoDataRTCP")},
    };
}

TEST_F(FacadeTest, EveryOperationWhileNotInitialised) {
    for (const OpCase& c : NotInitialisedCases()) {
        SCOPED_TRACE(c.name);
        OnWorker([&] {
            delete ua;
            ua = new RecordingUA;
            EXPECT_EQ(c.run(*ua), c.result);
            // Nothing is delivered on the caller's stack.
            EXPECT_TRUE(ua->events.empty());
        });
        EXPECT_EQ(LastCode(), c.code);
        const std::vector<std::string> events = Events();
        if (c.event == nullptr) {
            EXPECT_TRUE(events.empty()) << events.front();
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], c.event);
        }
    }
}

TEST_F(FacadeTest, ErrorTextIsKeptByTheEntryLayer) {
    OnWorker([&] { EXPECT_FALSE(ua->HoldLine(0)); });
    OnWorker([&] { EXPECT_STREQ(ua->GetLastErrorText().GetText(), kNotOnline); });
}

TEST_F(FacadeTest, InitializeTwiceUnInitialisesFirstAndRaisesAtOnce) {
    OnWorker([&] {
        ASSERT_TRUE(ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "", "127.0.0.1", server.Port(), "", -1));
        EXPECT_EQ(ua->events, std::vector<std::string>{"initialized"});
        ua->events.clear();
        ASSERT_TRUE(ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "", "127.0.0.1", server.Port(), "", -1));
        EXPECT_EQ(ua->events, (std::vector<std::string>{"uninitialized", "initialized"}));
        ua->events.clear();
        ua->UnInitialize();
        EXPECT_EQ(ua->events, std::vector<std::string>{"uninitialized"});
        ua->events.clear();
        // Never registered: no un-REGISTER is awaited, the core stops at once.
        EXPECT_FALSE(ua->GetEntryLayer().GetOwnerLayer().GetCore().IsInitialized());
        // A second one does nothing.
        ua->UnInitialize();
        EXPECT_TRUE(ua->events.empty());
    });
    EXPECT_TRUE(Events().empty());
}

TEST_F(FacadeTest, FailedInitializeReportsTheCoreCode) {
    OnWorker([&] { EXPECT_FALSE(ua->Initialize("127.0.0.1", -1, "", "", "", "secret", "", "127.0.0.1", 5060, "", -1)); });
    EXPECT_EQ(Events(), std::vector<std::string>{"error Initialize|Function parameter is invalid!|33"});
}

TEST_F(FacadeTest, LinesAboveTheLimitStoreNoCode) {
    Start();
    constexpr int kOver = 0x3FFFFFFC;
    const uint8_t packet[12] = {0x80};
    // First a failure with a code of its own, so that the events show that
    // the line operations report the code left before.
    OnWorker([&] { EXPECT_FALSE(ua->RejectCall("none")); });
    EXPECT_EQ(Events().size(), 1u);
    const std::vector<std::pair<const char*, std::function<bool()>>> ops = {
        {"AcceptCall", [&] { return ua->AcceptCall(kOver, "", "", "", NoList, NoList, NoList, NoList); }},
        {"DialCall", [&] { return ua->DialCall(kOver, "", "", "200", "", "", NoList, NoList, NoList, NoList); }},
        {"DisconnectCall", [&] { return ua->DisconnectCall(kOver); }},
        {"HoldLine", [&] { return ua->HoldLine(kOver); }},
        {"UnHoldLine", [&] { return ua->UnHoldLine(kOver); }},
        {"TransferCallBlind", [&] { return ua->TransferCallBlind(kOver, "300"); }},
        {"TransferCallConsult", [&] { return ua->TransferCallConsult(kOver, 0); }},
        {"AddCustomHeader", [&] { return ua->AddCustomHeader(kOver, 0, "X-A", "1"); }},
        {"RemoveCustomHeader", [&] { return ua->RemoveCustomHeader(kOver, 0, "X-A"); }},
        {"RemoveCustomHeaderAll", [&] { return ua->RemoveCustomHeaderAll(kOver, 0); }},
        {"PostAudioDataRTP", [&] { return ua->GetEntryLayer().PostAudioDataRTP(kOver, packet, 12); }},
        {"PostVideoDataRTP", [&] { return ua->GetEntryLayer().PostVideoDataRTP(kOver, packet, 12); }},
        {"PostVideoDataRTCP", [&] { return ua->GetEntryLayer().PostVideoDataRTCP(kOver, packet, 12); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        OnWorker([&] { EXPECT_FALSE(op()); });
        EXPECT_EQ(LastCode(), 32);
        EXPECT_EQ(Events(), std::vector<std::string>{std::string("error ") + name + "|Invalid Call-ID!|32"});
    }
    OnWorker([&] {
        EXPECT_TRUE(ua->DigitDTMF(kOver, "1", -1));
        EXPECT_FALSE(ua->IsCallConnected(kOver));
        EXPECT_FALSE(ua->IsCallHold(kOver));
    });
    EXPECT_TRUE(Events().empty());
    // No line record was made for any of them.
    OnWorker([&] { EXPECT_EQ(ua->GetEntryLayer().GetOwnerLayer().GetCore().GetLineTable().Find(kOver), nullptr); });
}

TEST_F(FacadeTest, NegativeLinesAreRefusedExceptForAnyLine) {
    Start();
    OnWorker([&] {
        EXPECT_FALSE(ua->DialCall(-1, "", "", "200", "", "", NoList, NoList, NoList, NoList));
        EXPECT_FALSE(ua->DigitDTMF(-2, "1", -1));
        EXPECT_FALSE(ua->HoldLine(-5));
        EXPECT_FALSE(ua->AddCustomHeader(-1, 0, "X-A", "1"));
        EXPECT_FALSE(ua->IsCallHold(-1));
        // Line -1 asks about every line: no call is connected, nothing refused.
        EXPECT_FALSE(ua->IsCallConnected(-1));
    });
    const std::string invalid = "|Function parameter is invalid!|33";
    EXPECT_EQ(Events(), (std::vector<std::string>{"error DialCall" + invalid, "error DigitDTMF" + invalid,
                                                  "error HoldLine" + invalid, "error AddCustomHeader" + invalid}));
}

TEST_F(FacadeTest, ArgumentsThatCannotGoIntoSipAreRefused) {
    Start();
    const std::vector<std::pair<const char*, std::function<bool()>>> refused = {
        {"DialCall", [&] { return ua->DialCall(0, "", "", "200\r\nX-Evil: 1", "", "", NoList, NoList, NoList, NoList); }},
        {"DialCall", [&] { return ua->DialCall(0, "Al\nice", "alice", "200", "", "", NoList, NoList, NoList, NoList); }},
        {"DialCall", [&] { return ua->DialCall(0, "", "ali\rce", "200", "", "", NoList, NoList, NoList, NoList); }},
        {"AddCustomHeader", [&] { return ua->AddCustomHeader(0, 0, "X-A", "1\r\nX-B: 2"); }},
        {"AddCustomHeader", [&] { return ua->AddCustomHeader(0, 10, "X-A", "1"); }},
        {"AddCustomHeader", [&] { return ua->AddCustomHeader(0, -1, "X-A", "1"); }},
        {"RemoveCustomHeaderAll", [&] { return ua->RemoveCustomHeaderAll(0, 10); }},
        {"AddCustomHeaderReferToURI", [&] { return ua->AddCustomHeaderReferToURI("a", "b\nc"); }},
        {"SetUserAgentSIP", [&] { return ua->SetUserAgentSIP("Phone\r\nX-Evil: 1"); }},
        {"SetSubjectSDP", [&] { return ua->SetSubjectSDP("talk\r\nm=audio 1 RTP/AVP 0"); }},
        {"ForwardCall", [&] { return ua->ForwardCall(true, "300\r\n"); }},
        {"TransferCallBlind", [&] { return ua->TransferCallBlind(0, "300\n"); }},
        {"TransferCallConsult", [&] { return ua->TransferCallConsult(1, 1); }},
        {"DigitDTMF", [&] { return ua->DigitDTMF(0, "", -1); }},
        {"DigitDTMF", [&] { return ua->DigitDTMF(0, "12", -1); }},
        {"DigitDTMF", [&] { return ua->DigitDTMF(0, "E", 1); }},
        {"DigitDTMF", [&] { return ua->DigitDTMF(0, "+", 0); }},
        {"EnableKeepAlive", [&] { return ua->EnableKeepAlive(3601); }},
        {"RegisterToProxy", [&] { return ua->RegisterToProxy(0); }},
        {"RegisterToProxy", [&] { return ua->RegisterToProxy(86401); }},
        {"AutoRegistration", [&] { return ua->AutoRegistration(true, 3, 0); }},
        {"AutoRegistration", [&] { return ua->AutoRegistration(true, 3, 3601); }},
        {"ChatAddContact", [&] { return ua->ChatAddContact("bob\r\n", false); }},
        {"BusyLampAddContact", [&] { return ua->BusyLampAddContact("2\n00"); }},
    };
    for (const auto& [name, op] : refused) {
        SCOPED_TRACE(name);
        OnWorker([&] { EXPECT_FALSE(op()); });
        EXPECT_EQ(Events(), std::vector<std::string>{std::string("error ") + name + "|Function parameter is invalid!|33"});
    }
    // Digits in every accepted form, on a line without a call: nothing to send.
    OnWorker([&] {
        for (const char* digit : {"0", "9", "*", "#", "A", "D", "a", "d"}) EXPECT_TRUE(ua->DigitDTMF(0, digit, -1)) << digit;
        EXPECT_TRUE(ua->EnableKeepAlive(0));  // below 1 stops it
        EXPECT_TRUE(ua->AutoRegistration(false, 0, 0));
        EXPECT_TRUE(ua->ForwardCall(false, "ignored\r\n"));
    });
    EXPECT_TRUE(Events().empty());
}

TEST_F(FacadeTest, InitializeRefusesUnsafeTextsAndPortsAndKeepsARunningAgent) {
    Start();
    struct Bad {
        const char* what;
        std::function<bool()> run;
    };
    const std::vector<Bad> bad = {
        {"password", [&] { return ua->Initialize("127.0.0.1", -1, "", "", "alice", "se\r\ncret", "", "127.0.0.1", 5060, "", -1); }},
        {"login", [&] { return ua->Initialize("127.0.0.1", -1, "", "", "al\nice", "secret", "", "127.0.0.1", 5060, "", -1); }},
        {"display", [&] { return ua->Initialize("127.0.0.1", -1, "A\r", "", "alice", "secret", "", "127.0.0.1", 5060, "", -1); }},
        {"domain", [&] { return ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "d\n", "127.0.0.1", 5060, "", -1); }},
        {"server", [&] { return ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "", "127.0.0.1\r\n", 5060, "", -1); }},
        {"proxy", [&] { return ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "", "127.0.0.1", 5060, "p\n", 5060); }},
        {"server port high", [&] { return ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "", "127.0.0.1", 65536, "", -1); }},
        {"server port negative", [&] { return ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "", "127.0.0.1", -1, "", -1); }},
        {"proxy port", [&] { return ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "", "127.0.0.1", 5060, "127.0.0.1", 70000); }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        OnWorker([&] {
            EXPECT_FALSE(b.run());
            EXPECT_TRUE(ua->events.empty());  // no OnUnInitialized: the running agent stays
            EXPECT_TRUE(ua->GetEntryLayer().GetOwnerLayer().IsInitialized());
        });
        EXPECT_EQ(Events(), std::vector<std::string>{"error Initialize|Function parameter is invalid!|33"});
    }
}

TEST_F(FacadeTest, SettingsBeforeInitialize) {
    OnWorker([&] {
        EXPECT_TRUE(ua->SetUserAgentSIP("FacadeTest/1"));
        EXPECT_TRUE(ua->DonotDisturb(true));
    });
    Start();
    // The User-Agent text stays across Initialize; do-not-disturb is cleared
    // by it, so this INVITE reaches a call (it rings).
    Send(IncomingInvite("dnd-cleared@127.0.0.1", server.Port(), 40000));
    const std::string ringing = server.RecvStarting("SIP/2.0 180");
    ASSERT_FALSE(ringing.empty());
    EXPECT_EQ(Header(ringing, "User-Agent"), "FacadeTest/1");
}

} // namespace

namespace {

TEST_F(FacadeTest, BusyLampAndChatLookupsOfUnknownContacts) {
    Start();
    OnWorker([&] {
        EXPECT_FALSE(ua->BusyLampFindContact("200"));
        EXPECT_FALSE(ua->ChatFindContact("bob"));
    });
    // The find stores no code: the event carries the code before (none).
    EXPECT_EQ(Events(), std::vector<std::string>{"error BusyLampFindContact|Unknown error found|0"});
    OnWorker([&] { EXPECT_EQ(ua->BusyLampGetContactStatus("200"), -1); });
    EXPECT_EQ(Events(), std::vector<std::string>{"error BusyLampGetContactStatus|BLF contact does not exist!|48"});
    OnWorker([&] {
        EXPECT_TRUE(ua->BusyLampAddContact("200"));
        EXPECT_TRUE(ua->BusyLampFindContact("200"));
        EXPECT_TRUE(ua->ChatAddContact("bob", false));
        EXPECT_TRUE(ua->ChatFindContact("bob"));
        EXPECT_TRUE(ua->BusyLampRemoveContact("unknown"));
    });
    EXPECT_TRUE(Events().empty());
}

} // namespace

namespace {

// Chat and busy-lamp parts that refuse everything with a code of their own.
class RefusingServices : public CUserAgentServices {
public:
    int setups = 0;
    int unsubscribes = 0;
    bool Setup(const Account& account) override {
        ++setups;
        lastAccount = account;
        return true;
    }
    void UnsubscribeAll() override { ++unsubscribes; }
    int GetLastError() const override { return 43; }
    CSipServiceSink* GetChatSink() override { return nullptr; }
    CSipServiceSink* GetBusyLampSink() override { return nullptr; }
    bool ChatAddContact(const CKivString&, bool) override { return false; }
    bool ChatFindContact(const CKivString&) const override { return false; }
    bool ChatRemoveContact(const CKivString&) override { return false; }
    bool ChatSubscribeContactAll() override { return false; }
    bool ChatSetMyStatus(int) override { return false; }
    bool ChatSendMessageText(const CKivString&, const CKivString&, int, int) override { return false; }
    bool ChatSendMessageTyping(const CKivString&, int) override { return false; }
    bool BusyLampAddContact(const CKivString&) override { return false; }
    bool BusyLampFindContact(const CKivString&) const override { return false; }
    int BusyLampGetContactStatus(const CKivString&) override { return -1; }
    bool BusyLampRemoveContact(const CKivString&) override { return false; }
    bool BusyLampSubscribeContactAll() override { return false; }
    Account lastAccount;
};

TEST_F(FacadeTest, ServiceFailuresReportTheServicesCode) {
    RefusingServices services;
    OnWorker([&] { ua->SetServices(&services); });
    Start();
    EXPECT_EQ(services.setups, 1);
    OnWorker([&] { EXPECT_STREQ(services.lastAccount.login.GetText(), "alice"); });
    const std::vector<std::pair<const char*, std::function<bool()>>> ops = {
        {"ChatAddContact", [&] { return ua->ChatAddContact("bob", true); }},
        {"ChatRemoveContact", [&] { return ua->ChatRemoveContact("bob"); }},
        {"ChatSendMessageText", [&] { return ua->ChatSendMessageText("bob", "hi", 0, 7); }},
        {"ChatSendMessageTyping", [&] { return ua->ChatSendMessageTyping("bob", 7); }},
        {"ChatSetMyStatus", [&] { return ua->ChatSetMyStatus(1); }},
        {"ChatSubscribeContactAll", [&] { return ua->ChatSubscribeContactAll(); }},
        {"BusyLampAddContact", [&] { return ua->BusyLampAddContact("200"); }},
        {"BusyLampRemoveContact", [&] { return ua->BusyLampRemoveContact("200"); }},
        {"BusyLampSubscribeContactAll", [&] { return ua->BusyLampSubscribeContactAll(); }},
        {"BusyLampGetContactStatus", [&] { return ua->BusyLampGetContactStatus("200") != -1; }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        OnWorker([&] { EXPECT_FALSE(op()); });
        const std::vector<std::string> events = Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].rfind(std::string("error ") + name + "|", 0), 0u) << events[0];
        EXPECT_NE(events[0].find("|43"), std::string::npos) << events[0];
    }
    // Un-registering ends the subscriptions.
    OnWorker([&] { EXPECT_TRUE(ua->UnRegisterToProxy()); });
    EXPECT_EQ(services.unsubscribes, 1);
    OnWorker([&] {
        delete ua;
        ua = new RecordingUA;
    });
}

} // namespace
