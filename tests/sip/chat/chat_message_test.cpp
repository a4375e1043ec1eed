// MESSAGE chat: what goes on the wire, the retransmission schedule on the
// tick, challenges, outcomes, and received messages reported once.
#include <gtest/gtest.h>

#include "sip/chat/ChatManager.h"
#include "syslib/KivSettings.h"
#include "tests/sip/chat/ServiceTestHost.h"

namespace KivPhoneSDK {
namespace {

using Test::CServiceTestHost;
using Test::Crlf;
using Test::Parse;
using Test::ResponseTo;

class ChatMessageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(manager.Setup(KivPhoneSDK::Test::TestAccount())); }
    void Receive(const std::string& text) {
        auto msg = Parse(text);
        ASSERT_NE(msg, nullptr);
        if (msg->IsRequest()) EXPECT_TRUE(manager.OnSipRequest(*msg, "127.0.0.1", 5060));
        else manager.OnSipResponse(*msg);
    }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) manager.OnTick();
    }
    // Ticks (from 1) at which the MESSAGE went out again.
    std::vector<int> ResendTicks(int upTo) {
        std::vector<int> at;
        for (int t = 1; t <= upTo; ++t) {
            const size_t before = host.sent.size();
            manager.OnTick();
            if (host.sent.size() != before) at.push_back(t);
        }
        return at;
    }
    static std::string Incoming(const std::string& callId, int cseq, const std::string& type,
                                const std::string& body, const std::string& from = "sip:alice@example.com") {
        return Crlf("MESSAGE sip:1001@127.0.0.1:5070 SIP/2.0\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-in" + std::to_string(cseq) + "\n"
                    "From: <" + from + ">;tag=ft1\n"
                    "To: <sip:1001@example.com>\n"
                    "Call-ID: " + callId + "\n"
                    "CSeq: " + std::to_string(cseq) + " MESSAGE\n"
                    "Content-Type: " + type + "\n"
                    "Content-Length: " + std::to_string(body.size()) + "\n\n" + body);
    }

    CServiceTestHost host;
    CChatManager manager{host};
};

TEST_F(ChatMessageTest, TextMessageOnTheWire) {
    ASSERT_TRUE(manager.ChatSendMessageText("alice", "hello there", 101, 7));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].host, "127.0.0.1");
    EXPECT_EQ(host.sent[0].port, 5060);
    auto msg = host.Last();
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg->GetMethod().GetText(), "MESSAGE");
    EXPECT_STREQ(msg->GetRequestUri().GetText(), "sip:alice@example.com");
    EXPECT_STREQ(msg->GetTo().GetText(), "\"alice\" <sip:alice@example.com>");
    EXPECT_EQ(msg->GetFrom().Find("<sip:1001@example.com>;tag="), 5);
    EXPECT_STREQ(msg->GetCSeq().GetText(), "1 MESSAGE");
    EXPECT_STREQ(msg->GetContentType().GetText(), "text/plain");
    EXPECT_STREQ(msg->GetBody().GetText(), "hello there");
    EXPECT_STREQ(msg->GetHeader("Max-Forwards").GetText(), "70");
    EXPECT_STREQ(msg->GetHeader("User-Agent").GetText(), "TestUA/1.0");
    EXPECT_TRUE(msg->GetContact().IsEmpty());
    EXPECT_EQ(msg->GetExpires(), -1);
    EXPECT_NE(msg->GetCallId().Find("@127.0.0.1"), -1);

    for (int type : {102, 7}) {
        ASSERT_TRUE(manager.ChatSendMessageText("alice", "<b>x</b>", type, 0));
        EXPECT_STREQ(host.Last()->GetContentType().GetText(), "text/html") << type;
    }
}

TEST_F(ChatMessageTest, MessagesShareOneIdentityAndAreTrackedApart) {
    ASSERT_TRUE(manager.ChatSendMessageText("alice", "one", 101, 1));
    ASSERT_TRUE(manager.ChatSendMessageText("bob", "two", 101, 2));
    auto first = host.ParseAt(0);
    auto second = host.ParseAt(1);
    EXPECT_STREQ(first->GetCSeq().GetText(), "1 MESSAGE");
    EXPECT_STREQ(second->GetCSeq().GetText(), "2 MESSAGE");
    EXPECT_EQ(first->GetCallId(), second->GetCallId());
    EXPECT_EQ(first->GetFrom(), second->GetFrom());
    Receive(ResponseTo(*second, 200, "OK"));
    Receive(ResponseTo(*first, 404, "Not Found"));
    EXPECT_EQ(host.events, (std::vector<std::string>{"text-ok bob two 2", "text-fail alice 404 Not Found one 1"}));
    EXPECT_EQ(manager.Message().GetPendingCount(), 0);
}

TEST_F(ChatMessageTest, SilenceRetransmitsThenFails) {
    ASSERT_TRUE(manager.ChatSendMessageText("alice", "anyone?", 101, 5));
    EXPECT_EQ(ResendTicks(13), (std::vector<int>{1, 3, 5, 9, 13}));
    EXPECT_TRUE(host.events.empty());
    for (size_t i = 1; i < host.sent.size(); ++i) EXPECT_EQ(host.sent[i].text, host.sent[0].text);
    Ticks(1);
    EXPECT_EQ(host.events, (std::vector<std::string>{"text-fail alice -1 Fail to send msg (time out) anyone? 5"}));
    EXPECT_EQ(manager.Message().GetPendingCount(), 0);

    host.Clear();
    ASSERT_TRUE(manager.ChatSendMessageTyping("alice", 9));
    Ticks(14);
    EXPECT_EQ(host.events,
              (std::vector<std::string>{"typing-fail alice -1 Fail to send compose/typing (time out) 9"}));
}

TEST_F(ChatMessageTest, ProvisionalStopsResendingButNotTheTimeOut) {
    ASSERT_TRUE(manager.ChatSendMessageText("alice", "hi", 101, 3));
    Receive(ResponseTo(*host.Last(), 180, "Ringing"));
    EXPECT_TRUE(ResendTicks(13).empty());
    Ticks(1);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0], "text-fail alice -1 Fail to send msg (time out) hi 3");
}

TEST_F(ChatMessageTest, ChallengeIsAnsweredOnceWithTheNextCSeq) {
    ASSERT_TRUE(manager.ChatSendMessageText("alice", "secret plan", 101, 42));
    auto first = host.Last();
    Receive(ResponseTo(*first, 407, "Proxy Authentication Required",
                       "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\"\n"));
    ASSERT_EQ(host.sent.size(), 2u);
    auto second = host.Last();
    EXPECT_STREQ(second->GetCSeq().GetText(), "2 MESSAGE");
    EXPECT_EQ(second->GetCallId(), first->GetCallId());
    EXPECT_EQ(second->GetFrom(), first->GetFrom());
    EXPECT_STREQ(second->GetBody().GetText(), "secret plan");
    const std::string& wire = host.sent.back().text;
    EXPECT_NE(wire.find("\r\nProxy-Authorization: Digest username=\"1001\""), std::string::npos) << wire;
    EXPECT_NE(wire.find("uri=\"sip:alice@example.com\""), std::string::npos) << wire;
    EXPECT_EQ(wire.find("\r\nAuthorization:"), std::string::npos) << wire;
    // The first request's record is gone: a late answer to it is ignored.
    Receive(ResponseTo(*first, 200, "OK"));
    EXPECT_TRUE(host.events.empty());
    Receive(ResponseTo(*second, 200, "OK"));
    EXPECT_EQ(host.events, (std::vector<std::string>{"text-ok alice secret plan 42"}));
}

TEST_F(ChatMessageTest, SecondChallengeIsAFailureUnlessStale) {
    const std::string challenge = "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\n";
    ASSERT_TRUE(manager.ChatSendMessageTyping("alice", 4));
    Receive(ResponseTo(*host.Last(), 401, "Unauthorized", challenge));
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_NE(host.sent.back().text.find("\r\nAuthorization: Digest"), std::string::npos);
    // A stale nonce is answered again.
    Receive(ResponseTo(*host.Last(), 401, "Unauthorized",
                       "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", stale=true\n"));
    ASSERT_EQ(host.sent.size(), 3u);
    Receive(ResponseTo(*host.Last(), 401, "Unauthorized", challenge));
    EXPECT_EQ(host.sent.size(), 3u);
    EXPECT_EQ(host.events, (std::vector<std::string>{"typing-fail alice 401 Unauthorized 4"}));
    EXPECT_EQ(manager.Message().GetPendingCount(), 0);
}

TEST_F(ChatMessageTest, UnreadableChallengeIsReportedAsAFailure) {
    ASSERT_TRUE(manager.ChatSendMessageText("alice", "x", 101, 1));
    Receive(ResponseTo(*host.Last(), 407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"x\"\n"));
    EXPECT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.events, (std::vector<std::string>{"text-fail alice 407 Proxy Authentication Required x 1"}));
}

TEST_F(ChatMessageTest, ResponsesAreMatchedByCallIdAndCSeq) {
    ASSERT_TRUE(manager.ChatSendMessageText("alice", "x", 101, 1));
    auto sent = host.Last();
    std::string other = ResponseTo(*sent, 200, "OK");
    const std::string callId = sent->GetCallId().GetText();
    other.replace(other.find(callId), callId.size(), "someone-else@host");
    Receive(other);
    std::string noCSeq = ResponseTo(*sent, 200, "OK");
    noCSeq.replace(noCSeq.find("CSeq: 1 MESSAGE"), 15, "CSeq: 9 MESSAGE");
    Receive(noCSeq);
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(manager.Message().GetPendingCount(), 1);
}

TEST_F(ChatMessageTest, RefusesWhatCannotBeSent) {
    KivSystemLib::CKivSettings::SetOverride("chat.max_message_bytes", std::nullopt);
    EXPECT_TRUE(manager.ChatSendMessageText("alice", std::string(4096, 'a').c_str(), 101, 1));
    EXPECT_FALSE(manager.ChatSendMessageText("alice", std::string(4097, 'a').c_str(), 101, 1));
    for (const char* name : {"", "a\"b", "a<b", "a>b", "a\rb", "a\nb", "a\x01"})
        EXPECT_FALSE(manager.ChatSendMessageText(name, "x", 101, 1)) << name;
    EXPECT_EQ(host.sent.size(), 1u);
}

TEST_F(ChatMessageTest, NewSetUpStartsANewIdentity) {
    ASSERT_TRUE(manager.ChatSendMessageText("alice", "x", 101, 1));
    auto before = host.Last();
    SSipServiceAccount other = KivPhoneSDK::Test::TestAccount();
    other.ownAddress = "<sip:2002@example.com>";
    ASSERT_TRUE(manager.Setup(other));
    EXPECT_EQ(manager.Message().GetPendingCount(), 0);
    ASSERT_TRUE(manager.ChatSendMessageText("alice", "y", 101, 2));
    auto after = host.Last();
    EXPECT_NE(after->GetCallId(), before->GetCallId());
    EXPECT_EQ(after->GetFrom().Find("<sip:2002@example.com>;tag="), 0);
    EXPECT_STREQ(after->GetCSeq().GetText(), "1 MESSAGE");
    // The old message never reports: its record went with the old account.
    Ticks(20);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0], "text-fail alice -1 Fail to send msg (time out) y 2");
    manager.Stop();
    EXPECT_FALSE(manager.ChatSendMessageText("alice", "z", 101, 3));
}

TEST_F(ChatMessageTest, ReceivedMessageIsAnsweredEveryTimeAndReportedOnce) {
    ASSERT_TRUE(manager.ChatAddContact("Alice", false));
    host.Clear();
    const std::string message = Incoming("c1@peer", 5, "text/plain", "hi you");
    Receive(message);
    Receive(message);
    EXPECT_EQ(host.Count("SIP/2.0 200 OK"), 2);
    EXPECT_EQ(host.events, (std::vector<std::string>{"recv alice hi you known"}));
    auto answer = host.Last();
    EXPECT_FALSE(answer->GetToTag().IsEmpty());
    EXPECT_STREQ(answer->GetContact().GetText(), "<sip:1001@127.0.0.1:5070>");
    EXPECT_STREQ(answer->GetCSeq().GetText(), "5 MESSAGE");
    // The same CSeq in another Call-ID is a new message.
    Receive(Incoming("c2@peer", 5, "text/html", "<i>x</i>"));
    EXPECT_EQ(host.events.back(), "recv alice <i>x</i> known");
    // 120 ticks later the first one is forgotten.
    Ticks(119);
    Receive(message);
    EXPECT_EQ(host.events.size(), 2u);
    Ticks(120);
    Receive(message);
    EXPECT_EQ(host.events.size(), 3u);
}

TEST_F(ChatMessageTest, KnownContactNeedsTheAccountDomain) {
    ASSERT_TRUE(manager.ChatAddContact("alice", true));
    Receive(Incoming("k1", 1, "text/plain", "a", "sip:alice@example.com"));
    Receive(Incoming("k2", 1, "text/plain", "b", "sip:alice@evil.example"));
    Receive(Incoming("k3", 1, "text/plain", "c", "sip:carol@example.com"));
    EXPECT_EQ(host.events, (std::vector<std::string>{"recv alice a known", "recv alice b unknown",
                                                     "recv carol c unknown"}));
}

TEST_F(ChatMessageTest, ReceivedTypingNoticesAndOtherTypes) {
    struct Case {
        const char* type;
        const char* body;
        const char* event; // empty: none
    } cases[] = {
        {"application/im-iscomposing+xml", "<isComposing><state>active</state></isComposing>", "typing-start alice"},
        {"Application/IM-IsComposing+XML", "<state>idle</state>", "typing-stop alice"},
        {"application/im-iscomposing+xml", "<state>Active</state>", ""},
        {"application/im-iscomposing+xml", "", ""},
        {"application/json", "{}", ""},
        {"TEXT/PLAIN", "shout", "recv alice shout unknown"},
    };
    int cseq = 1;
    for (const Case& c : cases) {
        host.Clear();
        Receive(Incoming("t@peer", cseq++, c.type, c.body));
        EXPECT_EQ(host.Count("SIP/2.0 200 OK"), 1) << c.type;
        if (*c.event == '\0') EXPECT_TRUE(host.events.empty()) << c.type << " " << c.body;
        else EXPECT_EQ(host.events, (std::vector<std::string>{c.event})) << c.type << " " << c.body;
    }
}

TEST_F(ChatMessageTest, TypingNoticeOnTheWire) {
    ASSERT_TRUE(manager.ChatSendMessageTyping("alice", 8));
    auto msg = host.Last();
    EXPECT_STREQ(msg->GetContentType().GetText(), "application/im-iscomposing+xml");
    EXPECT_NE(msg->GetBody().Find("<state>active</state>"), -1);
    Receive(ResponseTo(*msg, 202, "Accepted"));
    EXPECT_EQ(host.events, (std::vector<std::string>{"typing-ok alice 8"}));
}

TEST_F(ChatMessageTest, ReceivedTableIsCapped) {
    KivSystemLib::CKivSettings::SetOverride("chat.max_received_messages", "3");
    for (int i = 1; i <= 4; ++i) Receive(Incoming("cap@peer", i, "text/plain", "m"));
    EXPECT_EQ(host.events.size(), 4u);
    // The oldest was dropped: its repeat is reported again; the newest is not.
    Receive(Incoming("cap@peer", 4, "text/plain", "m"));
    EXPECT_EQ(host.events.size(), 4u);
    Receive(Incoming("cap@peer", 1, "text/plain", "m"));
    EXPECT_EQ(host.events.size(), 5u);
    KivSystemLib::CKivSettings::SetOverride("chat.max_received_messages", std::nullopt);
}

TEST_F(ChatMessageTest, MalformedMessagesAreAnsweredWhenPossibleAndNeverCrash) {
    // No CSeq: no answer can be built and nothing is reported.
    auto noCSeq = Parse(Crlf("MESSAGE sip:1001@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bKx\n"
                             "From: <sip:a@example.com>;tag=1\nTo: <sip:1001@example.com>\nCall-ID: m1\n"
                             "Content-Type: text/plain\nContent-Length: 1\n\nx"));
    if (noCSeq != nullptr) manager.OnSipRequest(*noCSeq, "127.0.0.1", 5060);
    EXPECT_TRUE(host.events.empty());
    // A response without CSeq or with another method is not ours.
    auto response = Parse(Crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bKx\nFrom: <sip:a@b>;tag=1\n"
                               "To: <sip:c@d>\nCall-ID: x\nContent-Length: 0\n\n"));
    ASSERT_NE(response, nullptr);
    EXPECT_FALSE(manager.OnSipResponse(*response));
}

} // namespace
} // namespace KivPhoneSDK
