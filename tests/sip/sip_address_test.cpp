// Address normalisation, parsing and the written forms of SIP addresses.
#include <gtest/gtest.h>

#include <string>

#include "sip/message/SipAddress.h"

namespace KivPhoneSDK {
namespace {

// Gives EXPECT_EQ a std::string, so that contents are compared and not pointers.
std::string S(const CKivString& s) { return s.GetText(); }

TEST(SipAddress, AngleNormalize) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"bob@example.com", "<sip:bob@example.com>"},
        {"example.com", "<sip:example.com>"},
        {"sip:bob@example.com", "<sip:bob@example.com>"},
        {"SIP:bob@example.com", "<SIP:bob@example.com>"},
        {"sips:bob@example.com", "<sips:bob@example.com>"},
        {" sip:bob@example.com", "< sip:bob@example.com>"},
        {"\"Bob\" <sip:bob@example.com>", "\"Bob\" <sip:bob@example.com>"},
        {"<SIP:bob@example.com>;tag=1", "<SIP:bob@example.com>;tag=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(S(CSipAddress::AngleNormalize(c.in)), c.out) << c.in;
}

// A missing port gives 5060. The user part runs up to the "@", so "100;phone-context=x" is cut at
// its ";" to 100, and %41 is decoded to "A". The display name keeps its quotes. A line break
// inside the address makes it invalid, which keeps a second header line from getting in.
TEST(SipAddress, Parse) {
    const struct {
        const char* in;
        bool ok;
        const char* host;
        int port;
        const char* user;
        const char* display;
    } cases[] = {
        {"bob@example.com", true, "example.com", 5060, "bob", ""},
        {"\"Bob B\" <sip:bob@example.com:5080>;tag=9", true, "example.com", 5080, "bob", "\"Bob B\""},
        {"sip:100;phone-context=x@example.com", true, "example.com", 5060, "100", ""},
        {"<sip:%41lice@example.com>", true, "example.com", 5060, "Alice", ""},
        {"sip:192.0.2.1:65535", true, "192.0.2.1", 65535, "", ""},
        // Ports outside 1..65535, or not a number, make the address invalid.
        {"sip:bob@example.com:0", false, "", 5060, "", ""},
        {"sip:bob@example.com:65536", false, "", 5060, "", ""},
        {"sip:bob@example.com:99999999999999999999", false, "", 5060, "", ""},
        {"sip:bob@example.com:-1", false, "", 5060, "", ""},
        {"<sip:bob@example.com\r\nVia: x>", false, "", 5060, "", ""},
        {"", false, "", 5060, "", ""},
        {"<>", false, "", 5060, "", ""},
    };
    for (const auto& c : cases) {
        // The outputs start with values that no case expects, so an empty user or the default port
        // must really be written by the call.
        CKivString host("x"), user("x"), display("x");
        int port = 1;
        EXPECT_EQ(CSipAddress::ParseSipAddress(c.in, host, port, user, display), c.ok) << c.in;
        // For refused addresses only the return value is checked; the other columns of those rows
        // are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(S(host), c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
        EXPECT_EQ(S(user), c.user) << c.in;
        EXPECT_EQ(S(display), c.display) << c.in;
    }
}

TEST(SipAddress, ParseListsAndMaddr) {
    SSipAddressParts parts;
    // An ASSERT, since the checks below follow GetTail() and GetHead() into nodes that exist only
    // after a successful parse.
    ASSERT_TRUE(CSipAddress::Parse("<sip:bob@example.com;maddr=10.0.0.1;transport=udp;lr?Subject=hi&X=a%40b>", parts));
    EXPECT_EQ(S(parts.maddr), "10.0.0.1");
    EXPECT_EQ(S(parts.transport), "udp");
    ASSERT_EQ(parts.paramNames.GetCount(), 3u);
    EXPECT_EQ(S(parts.paramNames.GetTail()->text), "lr");
    // A parameter without "=" still gets an entry in paramValues, an empty one, so names and
    // values stay paired by position.
    EXPECT_TRUE(parts.paramValues.GetTail()->text.IsEmpty());
    ASSERT_EQ(parts.headerNames.GetCount(), 2u);
    EXPECT_EQ(S(parts.headerNames.GetHead()->text), "Subject");
    // Header values are percent-decoded: "a%40b" in the address becomes "a@b".
    EXPECT_EQ(S(parts.headerValues.GetTail()->text), "a@b");
}

// The plain form drops display name, brackets, "?" headers and whatever follows ">". It writes
// sips: as sip: and leaves out port 5060, but keeps other ports and the URI parameters. The other
// form keeps the display name, drops any port and, of the parameters, keeps maddr and transport:
// user=phone and x=1 disappear. An invalid port such as 70000 gives an empty text in both.
TEST(SipAddress, DerivedForms) {
    const struct {
        const char* in;
        const char* plain;
        const char* noPort;
    } cases[] = {
        {"\"Bob\" <sip:bob@example.com:5060>", "sip:bob@example.com", "\"Bob\" <sip:bob@example.com>"},
        {"sip:bob@example.com:5080;user=phone", "sip:bob@example.com:5080;user=phone", "<sip:bob@example.com>"},
        {"sips:bob@example.com", "sip:bob@example.com", "<sip:bob@example.com>"},
        {"<sip:bob@example.com:5080;maddr=10.0.0.1;transport=udp;x=1>;tag=3",
         "sip:bob@example.com:5080;maddr=10.0.0.1;transport=udp;x=1",
         "<sip:bob@example.com;maddr=10.0.0.1;transport=udp>"},
        {"sip:bob@example.com?Subject=x", "sip:bob@example.com", "<sip:bob@example.com>"},
        {"sip:bob@example.com:70000", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S(CSipAddress::ToPlainSipUri(c.in)), c.plain) << c.in;
        EXPECT_EQ(S(CSipAddress::ToNameAddrNoPort(c.in)), c.noPort) << c.in;
    }
    // A scheme in capitals is recognised and kept as written, not put in front a second time.
    EXPECT_EQ(S(CSipAddress::EnsureSipScheme("SIP:example.com")), "SIP:example.com");
    EXPECT_EQ(S(CSipAddress::EnsureSipScheme("example.com")), "sip:example.com");
    EXPECT_EQ(S(CSipAddress::EnsureSipScheme("sips:example.com")), "sip:sips:example.com");
    EXPECT_EQ(S(CSipAddress::MakeHostPort("192.0.2.1", 5062)), "192.0.2.1:5062");
    // A port of 0 or below means "no port": the host is returned without a colon.
    EXPECT_EQ(S(CSipAddress::MakeHostPort("192.0.2.1", 0)), "192.0.2.1");
    EXPECT_EQ(S(CSipAddress::MakeHostPort("192.0.2.1", -1)), "192.0.2.1");
}

// A name counts as already quoted only if the quotes enclose all of it. "\"A\" <sip:evil@x>" opens
// with a quote but doesn't end with one, so it is escaped and quoted as a whole and its address
// stays plain text within the name. In the user part blank, "@" and "%" become %20, %40 and %25.
TEST(SipAddress, BuildQuotesDisplayNameAndEncodesParts) {
    const struct {
        const char* display;
        const char* user;
        const char* out;
    } cases[] = {
        {"", "alice", "<sip:alice@example.com:5070>"},
        {"Alice Smith", "alice", "\"Alice Smith\" <sip:alice@example.com:5070>"},
        {"\"Alice\"", "alice", "\"Alice\" <sip:alice@example.com:5070>"},          // already quoted
        {"Al\"ice\\", "alice", "\"Al\\\"ice\\\\\" <sip:alice@example.com:5070>"}, // quote and backslash escaped
        {"\"A\" <sip:evil@x>", "alice", "\"\\\"A\\\" <sip:evil@x>\" <sip:alice@example.com:5070>"},
        {"", "a b@c%", "<sip:a%20b%40c%25@example.com:5070>"},
        {"", "100;x=1", "<sip:100;x=1@example.com:5070>"}, // user-unreserved kept
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(CSipAddress::BuildSipAddress("example.com", 5070, c.user, c.display)), c.out) << c.display;

    // Names and values are parallel lists, for URI parameters and for headers: each AddTail on a
    // name list needs its partner on the value list.
    CKivStringList pn, pv, hn, hv;
    pn.AddTail("user");
    pv.AddTail("phone");
    hn.AddTail("Replaces");
    hv.AddTail("id@h;to-tag=1&x");
    // Port 0 writes no port. In a header value "@", ";", "=" and "&" are all encoded; a bare "&"
    // or "=" would read as the start of another header or value.
    EXPECT_EQ(S(CSipAddress::BuildSipAddress("example.com", 0, "bob", "", &pn, &pv, &hn, &hv)),
              "<sip:bob@example.com;user=phone?Replaces=id%40h%3Bto-tag%3D1%26x>");
    // The empty last argument writes no transport parameter, while maddr is written because it has
    // a value.
    EXPECT_EQ(S(CSipAddress::BuildSipAddressEx("example.com", 5080, "bob", "", "10.0.0.1", "")),
              "<sip:bob@example.com:5080;maddr=10.0.0.1>");
    // A line break anywhere gives no address.
    EXPECT_TRUE(CSipAddress::BuildSipAddress("example.com", 0, "bob", "A\r\nX: y").IsEmpty());
    // Adds a second pair to the lists used above. The first pair is still valid, so this shows
    // that one bad value is enough to refuse the whole address.
    hn.AddTail("Y");
    hv.AddTail("a\nb");
    EXPECT_TRUE(CSipAddress::BuildSipAddress("example.com", 0, "bob", "", nullptr, nullptr, &hn, &hv).IsEmpty());
}

TEST(SipAddress, ViaAndCSeq) {
    CKivString version, transport, branch, host;
    int port = 0;
    // The version is the part between the two slashes, the transport what follows the second. A
    // parameter without a value, like rport, doesn't disturb the parse.
    ASSERT_TRUE(CSipAddress::ParseVia("SIP/2.0/UDP 203.0.113.5:5066;branch=z9hG4bKx;rport", version, transport, branch,
                                      host, port));
    EXPECT_EQ(S(version), "2.0");
    EXPECT_EQ(S(transport), "UDP");
    EXPECT_EQ(S(branch), "z9hG4bKx");
    EXPECT_EQ(S(host), "203.0.113.5");
    EXPECT_EQ(port, 5066);
    ASSERT_TRUE(CSipAddress::ParseVia("SIP/2.0/UDP host.example.com", version, transport, branch, host, port));
    // The port still held 5066 from the first Via, so 5060 shows that the default is written and
    // not left over.
    EXPECT_EQ(port, 5060);
    // The same goes for branch: a Via without one must clear the value from the call before.
    EXPECT_TRUE(branch.IsEmpty());
    // The same port range as for addresses applies: 0 and 65536 lie just outside 1..65535 and make
    // the whole Via invalid.
    EXPECT_FALSE(CSipAddress::ParseVia("SIP/2.0/UDP 203.0.113.5:0", version, transport, branch, host, port));
    EXPECT_FALSE(CSipAddress::ParseVia("SIP/2.0/UDP 203.0.113.5:65536", version, transport, branch, host, port));
    EXPECT_FALSE(CSipAddress::ParseVia("garbage", version, transport, branch, host, port));

    CKivString method, number;
    // 4294967295 is 2^32 - 1, the largest number accepted; one more is refused below. The number
    // comes back as text, so no sign or width is lost on the way.
    ASSERT_TRUE(CSipAddress::ParseCSeq("4294967295 INVITE", method, number));
    EXPECT_EQ(S(method), "INVITE");
    EXPECT_EQ(S(number), "4294967295");
    EXPECT_FALSE(CSipAddress::ParseCSeq("4294967296 INVITE", method, number));
    EXPECT_FALSE(CSipAddress::ParseCSeq("-1 INVITE", method, number));
    EXPECT_FALSE(CSipAddress::ParseCSeq("x INVITE", method, number));
}

} // namespace
} // namespace KivPhoneSDK
