// Reading received messages: getters, request checks, challenges and
// message-summary bodies; and what the setters refuse.
#include <gtest/gtest.h>

#include <string>

#include "sip/message/MessageSIP.h"
#include "sip/message/MessageSummary.h"
#include "sip/message/RequestCheck.h"
#include "sip/support/SipTestText.h"

namespace KivPhoneSDK {
namespace {

using Test::Crlf;

// Parses SIP messages written as text and compares what CMessageSIP, CRequestCheck and
// CMessageSummary report with expected values, then tries setters with texts they must turn down.
// Request wraps a few extra header lines in an otherwise complete request, Parsed loads it, and
// the test reads the result through S, which gives gtest a std::string to compare and print. Many
// checks run from tables whose input is streamed into the failure message, so a failing row can be
// told from its neighbours.
std::string S(const CKivString& s) { return s.GetText(); }

// A request with the given extra header lines.
std::string Request(const std::string& extra, const std::string& method = "INVITE") {
    // The method goes into both the request line and CSeq, so the two agree. The extra lines sit
    // directly before Content-Length, so they must be empty or end in \n; otherwise the last one
    // would swallow that header.
    return Crlf(method + " sip:alice@192.0.2.10 SIP/2.0\n"
                "Via: SIP/2.0/UDP 203.0.113.5;branch=z9hG4bKpeerx\n"
                "From: <sip:bob@example.com>;tag=b\n"
                "To: <sip:alice@example.com>\n"
                "Call-ID: c-1\n"
                "CSeq: 1 " + method + "\n" + extra + "Content-Length: 0\n\n");
}

// A failed parse is recorded together with its text, but the test goes on, because EXPECT does not
// leave the function.
CMessageSIP& Parsed(CMessageSIP& msg, const std::string& text) {
    EXPECT_TRUE(msg.Parse(text.c_str())) << text;
    return msg;
}

TEST(MessageSip, ParseAndClassify) {
    CMessageSIP msg;
    EXPECT_FALSE(msg.Parse(""));
    EXPECT_FALSE(msg.Parse("hello"));
    // Two refused parses leave the object without a message, so HasMessage is enough to tell
    // whether there is something to read.
    EXPECT_FALSE(msg.HasMessage());
    Parsed(msg, Request(""));
    EXPECT_TRUE(msg.IsRequest());
    EXPECT_TRUE(msg.IsInvite());
    EXPECT_FALSE(msg.IsAck());
    EXPECT_EQ(S(msg.GetCSeq()), "1 INVITE");
    EXPECT_EQ(S(msg.GetRequestUri()), "sip:alice@192.0.2.10");

    Parsed(msg, Crlf("SIP/2.0 487 Request Terminated\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nFrom: <sip:a@b>;tag=1\n"
                     "To: <sip:c@d>;tag=2\nCall-ID: x\nCSeq: 5 INVITE\nContent-Length: 0\n\n"));
    EXPECT_FALSE(msg.IsRequest());
    // The CSeq method is INVITE here, yet this is a response: IsInvite is about requests, and
    // IsResponseTo is the question to ask for answers.
    EXPECT_FALSE(msg.IsInvite());
    EXPECT_TRUE(msg.IsResponseTo("INVITE"));
    EXPECT_FALSE(msg.IsResponseTo("INV"));
    EXPECT_TRUE(msg.IsRequestTerminated());
    EXPECT_TRUE(msg.IsClientError());
    EXPECT_FALSE(msg.IsServerError());
    EXPECT_EQ(S(msg.GetToTag()), "2");
    EXPECT_EQ(S(msg.GetReasonPhrase()), "Request Terminated");
}

TEST(MessageSip, ExpiresValuesAreBounded) {
    // A Contact value of 0, a missing one and an unreadable one all give -1. Large values are
    // capped at 2147483, and 2147483 * 1000 still fits a signed 32-bit integer while 2147484 *
    // 1000 does not; the last row sits just past that edge.
    const struct {
        const char* contact;
        int expected;
    } contacts[] = {
        {"<sip:a@h>;expires=3600", 3600},
        {"<sip:a@h>;EXPIRES=60;q=1", 60},
        {"<sip:a@h>;expires=0", -1},
        {"<sip:a@h>", -1},
        {"<sip:a@h>;expires=abc", -1},
        {"<sip:a@h>;expires=99999999999999999999", 2147483},
        {"<sip:a@h>;expires=2147484", 2147483},
    };
    for (const auto& c : contacts) {
        CMessageSIP msg;
        Parsed(msg, Request(std::string("Contact: ") + c.contact + "\n"));
        EXPECT_EQ(msg.GetContactExpires(), c.expected) << c.contact;
    }
    // Unlike the Contact parameter, an Expires header of 0 is a value of its own, so 0 and -1 must
    // stay distinct. 4294967296 is 2^32 and would wrap to 0 in 32 bits; the cap is expected
    // instead.
    const struct {
        const char* header;
        int expected;
    } headers[] = {
        {"", -1}, {"Expires: 120\n", 120}, {"Expires: 0\n", 0}, {"Expires: x\n", -1},
        {"Expires: 4294967296\n", 2147483},
    };
    for (const auto& c : headers) {
        CMessageSIP msg;
        Parsed(msg, Request(c.header));
        EXPECT_EQ(msg.GetExpires(), c.expected) << c.header;
    }
}

TEST(MessageSip, NumbersFromTheWireMustFit32Bits) {
    CMessageSIP msg;
    Parsed(msg, Request("RSeq: 4294967295\n"));
    EXPECT_EQ(S(msg.GetRSeq()), "4294967295");
    // One above the largest unsigned 32-bit value. RSeq is not capped as the expiry times are; the
    // getter gives an empty text, and it does the same for digits followed by letters.
    Parsed(msg, Request("RSeq: 4294967296\n"));
    EXPECT_TRUE(msg.GetRSeq().IsEmpty());
    Parsed(msg, Request("RSeq: 12abc\n"));
    EXPECT_TRUE(msg.GetRSeq().IsEmpty());
    std::string big = Request("");
    // The 7 is the length of "CSeq: 1", so the method after the number survives. The parser may
    // refuse the message or accept it; if it accepts, the getter must come back empty.
    big.replace(big.find("CSeq: 1"), 7, "CSeq: 99999999999");
    if (msg.Parse(big.c_str())) {
        EXPECT_TRUE(msg.GetCSeq().IsEmpty());
    }
}

TEST(MessageSip, RecordRoutesKeepWireBytes) {
    CMessageSIP msg;
    // Two header lines give three entries: the comma between addresses splits, the one inside the
    // quoted display name does not. The %41 must come back undecoded.
    Parsed(msg, Request("Record-Route: <sip:p1.example.com;lr;x=%41>, <sip:p2.example.com;lr>\n"
                        "Record-Route: \"Proxy, Three\" <sip:p3.example.com;lr>\n"));
    CKivStringList routes;
    msg.GetRecordRoutes(routes);
    ASSERT_EQ(routes.GetCount(), 3u);
    EXPECT_EQ(S(routes.GetHead()->text), "<sip:p1.example.com;lr;x=%41>");
    EXPECT_EQ(S(routes.GetHead()->next->text), "<sip:p2.example.com;lr>");
    EXPECT_EQ(S(routes.GetTail()->text), "\"Proxy, Three\" <sip:p3.example.com;lr>");
    // Reading stops at the first entry that is not an address.
    Parsed(msg, Request("Record-Route: <sip:p1.example.com;lr>\nRecord-Route: <sip:p2.example.com:99999;lr>\n"
                        "Record-Route: <sip:p3.example.com;lr>\n"));
    // The list still holds the three earlier entries, so a count of 1 also shows that the call
    // replaces the content. Port 99999 is above 65535, which ends the reading before the valid
    // third route.
    msg.GetRecordRoutes(routes);
    EXPECT_EQ(routes.GetCount(), 1u);
}

TEST(MessageSip, RequestChecks) {
    CKivString failure;
    CMessageSIP msg;
    Parsed(msg, Request(""));
    EXPECT_TRUE(CRequestCheck::CheckRequestLine(msg, failure));
    std::string noCallId = Request("");
    // 14 is the length of the Call-ID line with its CR LF. The message still parses without it, so
    // the missing header is left for CheckRequestLine to report.
    noCallId.erase(noCallId.find("Call-ID: c-1\r\n"), 14);
    Parsed(msg, noCallId);
    EXPECT_FALSE(CRequestCheck::CheckRequestLine(msg, failure));
    EXPECT_EQ(S(failure), "Missing Call-ID header field");
    Parsed(msg, Crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nFrom: <sip:a@b>;tag=1\nTo: <sip:c@d>\n"
                     "Call-ID: x\nCSeq: 5 INVITE\nContent-Length: 0\n\n"));
    EXPECT_FALSE(CRequestCheck::CheckRequestLine(msg, failure));
    EXPECT_EQ(S(failure), "Request Method missing");

    const struct {
        const char* method;
        bool allowed;
    } methods[] = {{"INVITE", true}, {"message", true}, {"Prack", true}, {"PUBLISH", false}, {"UPDATE", false}};
    for (const auto& m : methods) {
        Parsed(msg, Request("", m.method));
        EXPECT_EQ(CRequestCheck::IsMethodAllowed(msg), m.allowed) << m.method;
    }

    // A request without Max-Forwards passes; of those that carry it, 1 is the lowest value let
    // through.
    const struct {
        const char* header;
        bool ok;
    } hops[] = {{"", true}, {"Max-Forwards: 0\n", false}, {"Max-Forwards: 1\n", true}, {"Max-Forwards: 70\n", true}};
    for (const auto& h : hops) {
        Parsed(msg, Request(h.header));
        EXPECT_EQ(CRequestCheck::CheckMaxForwards(msg), h.ok) << h.header;
    }

    // A missing header passes. With several Accept lines one application/sdp in any letter case is
    // enough, and an encoding list needs identity beside gzip, though an empty list passes too.
    const struct {
        const char* headers;
        const char* failure; // null: passes
    } accepts[] = {
        {"", nullptr},
        {"Accept: text/plain\n", "Can't proceed with media types in the Accept header field"},
        {"Accept: text/plain\nAccept: Application/SDP\n", nullptr},
        {"Accept: application/sdp\nAccept-Encoding: gzip\n",
         "Cannot proceed with encoding types in the Accept-Encoding header field"},
        {"Accept: application/sdp\nAccept-Encoding: gzip, identity\n", nullptr},
        {"Accept-Encoding: \n", nullptr},
    };
    for (const auto& a : accepts) {
        Parsed(msg, Request(a.headers));
        // Cleared per row, so a text left by an earlier row cannot satisfy the comparison below.
        failure = "";
        EXPECT_EQ(CRequestCheck::CheckAccept(msg, failure), a.failure == nullptr) << a.headers;
        if (a.failure != nullptr) {
            EXPECT_EQ(S(failure), a.failure) << a.headers;
        }
    }
}

TEST(MessageSip, DigestChallenges) {
    const struct {
        const char* headers;
        bool found;
        const char* realm;
        const char* qop;
        const char* nonce;
        const char* opaque;
    } cases[] = {
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n\\\"1\", opaque=\"o1\", qop=\"auth\"\n", true,
         "example.com", "auth", "n\\1", "o1"},
        // No qop offered: answered without qop.
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\"\n", true, "example.com", "", "n2", ""},
        // From a qop list "auth" is taken.
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n3\", qop=\"auth-int,auth\"\n", true, "r", "auth", "n3", ""},
        // auth-int alone cannot be answered.
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n4\", qop=\"auth-int\"\n", false, "", "", "", ""},
        // Only MD5 challenges are answered; the MD5 one is picked from several.
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256, qop=\"auth\"\n"
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"md5\", algorithm=MD5, qop=\"auth\"\n",
         true, "r", "auth", "md5", ""},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256\n", false, "", "", "", ""},
        {"", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        CMessageSIP msg;
        Parsed(msg, Crlf(std::string("SIP/2.0 401 Unauthorized\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\n"
                                     "From: <sip:a@b>;tag=1\nTo: <sip:a@b>;tag=2\nCall-ID: x\nCSeq: 1 REGISTER\n") +
                         c.headers + "Content-Length: 0\n\n"));
        SDigestChallenge ch;
        EXPECT_EQ(msg.GetWwwAuthenticate(ch), c.found) << c.headers;
        // This call gets the same struct that was just filled. The fields are compared afterwards,
        // so a lookup that finds nothing must leave them as they were.
        EXPECT_FALSE(msg.GetProxyAuthenticate(ch)) << c.headers;
        if (!c.found) continue;
        EXPECT_EQ(S(ch.realm), c.realm) << c.headers;
        EXPECT_EQ(S(ch.qop), c.qop) << c.headers;
        EXPECT_EQ(S(ch.nonce), c.nonce) << c.headers;
        EXPECT_EQ(S(ch.opaque), c.opaque) << c.headers;
    }
    CMessageSIP proxy;
    Parsed(proxy, Crlf("SIP/2.0 407 Proxy Authentication Required\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\n"
                       "From: <sip:a@b>;tag=1\nTo: <sip:a@b>;tag=2\nCall-ID: x\nCSeq: 1 INVITE\n"
                       "Proxy-Authenticate: Digest realm=\"p\", nonce=\"pn\", qop=\"auth\"\nContent-Length: 0\n\n"));
    SDigestChallenge ch;
    EXPECT_FALSE(proxy.GetWwwAuthenticate(ch));
    ASSERT_TRUE(proxy.GetProxyAuthenticate(ch));
    EXPECT_EQ(S(ch.nonce), "pn");
}

TEST(MessageSip, MessageSummaryBodies) {
    const std::string body = "Messages-Waiting: yes\r\nMessage-Account: sip:*97@Example.com\r\n"
                             "Voice-Message: 2/8 (0/2)\r\n";
    EXPECT_EQ(S(CMessageSummary::GetMessagesWaiting(body.c_str())), "yes");
    EXPECT_EQ(S(CMessageSummary::GetMessageAccount(body.c_str())), "sip:*97@example.com");
    EXPECT_TRUE(CMessageSummary::GetMessageAccount("Message-Account: sip:x@y").IsEmpty()); // no CR LF

    // The columns are new, old, urgent new and urgent old. Missing parts count as 0 and
    // 99999999999 is capped at 2147483647, but a line without its closing CR LF makes the call
    // fail.
    const struct {
        const char* text;
        bool ok;
        int n, o, un, uo;
    } cases[] = {
        {"Voice-Message: 2/8 (0/2)\r\n", true, 2, 8, 0, 2},
        {"voice-message: 3/4\r\n", true, 3, 4, 0, 0},
        {"voice-message: 7\r\n", true, 7, 0, 0, 0},
        {"voice-message: \r\n", true, 0, 0, 0, 0},
        {"voice-message: 99999999999/1\r\n", true, 2147483647, 1, 0, 0},
        {"voice-message: 1/2 (3/4)", false, 0, 0, 0, 0},
        {"messages-waiting: no\r\n", false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SVoiceMessageCounts counts;
        EXPECT_EQ(CMessageSummary::GetVoiceMessage(c.text, counts), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(counts.newMessages, c.n) << c.text;
        EXPECT_EQ(counts.oldMessages, c.o) << c.text;
        EXPECT_EQ(counts.urgentNew, c.un) << c.text;
        EXPECT_EQ(counts.urgentOld, c.uo) << c.text;
    }
}

TEST(MessageSip, SettersRefuseLineBreaks) {
    CMessageSIP msg;
    ASSERT_TRUE(msg.Create());
    // If this were accepted, the text after the CR LF would become a Via line of its own in the
    // message sent.
    EXPECT_FALSE(msg.SetHeader("X-A", "1\r\nVia: SIP/2.0/UDP evil"));
    EXPECT_FALSE(msg.SetHeader("X-A\r\nVia", "1"));
    EXPECT_FALSE(msg.SetHeader("X A", "1"));
    EXPECT_FALSE(msg.SetUserAgent("ua\nX: 1"));
    // Quoting the display name does not excuse the line break inside it.
    EXPECT_FALSE(msg.SetFrom("\"a\r\nX: 1\" <sip:a@b>"));
    EXPECT_FALSE(msg.SetContact("<sip:a@b>\r\nX: 1"));
    EXPECT_FALSE(msg.SetReasonPhrase("OK\r\nX: 1"));
    EXPECT_FALSE(msg.SetMethod("INVITE sip:x SIP/2.0\r\n"));
    // The same header name with a plain value is accepted, so the first refusal was due to the
    // value; the lookup then ignores letter case.
    EXPECT_TRUE(msg.SetHeader("X-A", "1"));
    EXPECT_EQ(S(msg.GetHeader("x-a")), "1");
}

} // namespace
} // namespace KivPhoneSDK
