// Digest responses and credential headers.
#include <gtest/gtest.h>

#include <string>

#include "sip/digest/DigestAuth.h"
#include "sip/digest/MD5.h"
#include "sip/message/MessageSIP.h"

namespace KivPhoneSDK {
namespace {

std::string S(const CKivString& s) { return s.GetText(); }

// RFC 2617, section 3.5.
const char* const kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char* const kOpaque = "5ccc069c403ebaf9f0171e9517f40e41";

class DigestAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        auth.SetCnonceSource([] { return CKivString("0a4f113b"); });
    }
    CDigestAuth auth;
    SDigestResponse r;
};

TEST(MD5Test, KnownDigests) {
    EXPECT_EQ(S(CMD5::HexDigest("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(S(CMD5::HexDigest("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(DigestAuthTest, Rfc2617WorkedExample) {
    ASSERT_TRUE(auth.Compute("Mufasa", "Circle Of Life", "GET", "/dir/index.html", "testrealm@host.com", "auth",
                             kNonce, kOpaque, r));
    EXPECT_EQ(S(r.response), "6629fae49393a05397450978507c4ef1");
    EXPECT_EQ(S(r.nonceCount), "00000001");
    EXPECT_EQ(S(r.cnonce), "0a4f113b");
    // Quotes around realm, qop, nonce and opaque change nothing.
    CDigestAuth quoted;
    quoted.SetCnonceSource([] { return CKivString("0a4f113b"); });
    ASSERT_TRUE(quoted.Compute("Mufasa", "Circle Of Life", "GET", "/dir/index.html", "\"testrealm@host.com\"",
                               "\"auth\"", (std::string("\"") + kNonce + "\"").c_str(), "\"x\"", r));
    EXPECT_EQ(S(r.response), "6629fae49393a05397450978507c4ef1");
    // A qop list is answered with auth.
    CDigestAuth list;
    list.SetCnonceSource([] { return CKivString("0a4f113b"); });
    ASSERT_TRUE(list.Compute("Mufasa", "Circle Of Life", "GET", "/dir/index.html", "testrealm@host.com",
                             "auth-int, auth", kNonce, "", r));
    EXPECT_EQ(S(r.response), "6629fae49393a05397450978507c4ef1");
    EXPECT_FALSE(list.Compute("Mufasa", "Circle Of Life", "GET", "/", "r", "auth-int", kNonce, "", r));
}

TEST_F(DigestAuthTest, CredentialsTextOfWorkedExample) {
    ASSERT_TRUE(auth.Compute("Mufasa", "Circle Of Life", "GET", "/dir/index.html", "testrealm@host.com", "auth",
                             kNonce, kOpaque, r));
    EXPECT_EQ(S(CDigestAuth::MakeCredentialsText("Mufasa", "testrealm@host.com", kNonce, "/dir/index.html", r.cnonce,
                                                 r.nonceCount, kOpaque, "auth", r.response)),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
              "response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, cnonce=\"0a4f113b\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001");
    // A value that cannot be quoted safely gives no header.
    EXPECT_TRUE(CDigestAuth::MakeCredentialsText("Mu\"fasa", "r", "n", "u", "", "", "", "", "x").IsEmpty());
    EXPECT_TRUE(CDigestAuth::MakeCredentialsText("Mufasa", "r\r\nX: y", "n", "u", "", "", "", "", "x").IsEmpty());
}

TEST_F(DigestAuthTest, WithoutQopNoNcNoCnonce) {
    ASSERT_TRUE(auth.Compute("Mufasa", "Circle Of Life", "GET", "/dir/index.html", "testrealm@host.com", "", kNonce,
                             "", r));
    const CKivString ha1 = CMD5::HexDigest("Mufasa:testrealm@host.com:Circle Of Life");
    const CKivString ha2 = CMD5::HexDigest("GET:/dir/index.html");
    EXPECT_EQ(S(r.response), S(CMD5::HexDigest(ha1 + ":" + kNonce + ":" + ha2)));
    EXPECT_TRUE(r.nonceCount.IsEmpty());
    EXPECT_TRUE(r.cnonce.IsEmpty());
    EXPECT_EQ(auth.GetNonceCount(), 0);
    EXPECT_EQ(S(CDigestAuth::MakeCredentialsText("Mufasa", "testrealm@host.com", kNonce, "/dir/index.html", r.cnonce,
                                                 r.nonceCount, "", "", r.response)),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", response=\"" +
                  S(r.response) + "\", algorithm=MD5");
}

TEST_F(DigestAuthTest, NonceCountAdvancesAndResets) {
    for (const char* expected : {"00000001", "00000002", "00000003"}) {
        ASSERT_TRUE(auth.Compute("u", "p", "INVITE", "sip:x", "r", "auth", "n", "", r));
        EXPECT_EQ(S(r.nonceCount), expected);
    }
    ASSERT_TRUE(auth.Compute("u", "p", "INVITE", "sip:x", "r", "auth", "other-nonce", "", r));
    EXPECT_EQ(S(r.nonceCount), "00000004");
    auth.Reset();
    ASSERT_TRUE(auth.Compute("u", "p", "INVITE", "sip:x", "r", "auth", "n", "", r));
    EXPECT_EQ(S(r.nonceCount), "00000001");
}

TEST_F(DigestAuthTest, StoredChallengeAnswers401And407) {
    CKivString a("untouched"), p("untouched");
    EXPECT_FALSE(auth.BuildCredentials("BYE", "sip:bob@example.com", a, p));
    EXPECT_EQ(S(a), "untouched");

    auth.SetChallenge("alice", "secret", "\"example.com\"", "auth", "\"n1\"", "", "", "\"o1\"", 401);
    ASSERT_TRUE(auth.BuildCredentials("BYE", "sip:bob@example.com", a, p));
    EXPECT_TRUE(p.IsEmpty());
    SDigestResponse expected;
    CDigestAuth ref;
    ref.SetCnonceSource([] { return CKivString("0a4f113b"); });
    ASSERT_TRUE(ref.Compute("alice", "secret", "BYE", "sip:bob@example.com", "example.com", "auth", "n1", "", expected));
    EXPECT_EQ(S(a), "Digest username=\"alice\", realm=\"example.com\", nonce=\"n1\", uri=\"sip:bob@example.com\", "
                    "response=\"" + S(expected.response) +
                        "\", algorithm=MD5, cnonce=\"0a4f113b\", opaque=\"o1\", qop=auth, nc=00000001");
    // The next request of the call counts on.
    ASSERT_TRUE(auth.BuildCredentials("ACK", "sip:bob@example.com", a, p));
    EXPECT_NE(a.Find("nc=00000002"), -1);

    auth.SetChallenge("alice", "secret", "example.com", "", "n2", "", "", "", 407);
    ASSERT_TRUE(auth.BuildCredentials("BYE", "sip:bob@example.com", a, p));
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(p.Find("Digest username=\"alice\""), 0);
    EXPECT_EQ(p.Find("qop"), -1);
    EXPECT_EQ(p.Find("nc="), -1);
    EXPECT_EQ(p.Find("cnonce"), -1);
}

TEST(DigestAuthRandom, CnonceIsFreshEachTime) {
    CDigestAuth auth;
    SDigestResponse a, b;
    ASSERT_TRUE(auth.Compute("u", "p", "REGISTER", "sip:x", "r", "auth", "n", "", a));
    ASSERT_TRUE(auth.Compute("u", "p", "REGISTER", "sip:x", "r", "auth", "n", "", b));
    EXPECT_FALSE(a.cnonce.IsEmpty());
    EXPECT_NE(S(a.cnonce), S(b.cnonce));
}

TEST(DigestAuthFlow, ChallengeFromResponseToHeader) {
    // A 401 read by the message layer and answered: the header parses back.
    CMessageSIP challenge;
    ASSERT_TRUE(challenge.Parse("SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\r\n"
                                "From: <sip:a@b>;tag=1\r\nTo: <sip:a@b>;tag=2\r\nCall-ID: x\r\nCSeq: 1 REGISTER\r\n"
                                "WWW-Authenticate: Digest realm=\"b\", nonce=\"abc\", qop=\"auth,auth-int\", "
                                "algorithm=MD5, opaque=\"xyz\"\r\nContent-Length: 0\r\n\r\n"));
    SDigestChallenge ch;
    ASSERT_TRUE(challenge.GetWwwAuthenticate(ch));
    CDigestAuth auth;
    SDigestResponse r;
    ASSERT_TRUE(auth.Compute("a", "pw", "REGISTER", "sip:b", ch.realm, ch.qop, ch.nonce, ch.opaque, r));
    const CKivString text =
        CDigestAuth::MakeCredentialsText("a", ch.realm, ch.nonce, "sip:b", r.cnonce, r.nonceCount, ch.opaque, ch.qop,
                                         r.response);
    CMessageSIP msg;
    ASSERT_TRUE(msg.Create());
    EXPECT_TRUE(msg.SetAuthorization(text));
    EXPECT_NE(text.Find("qop=auth, nc=00000001"), -1);
}

} // namespace
} // namespace KivPhoneSDK
