// Reading, checking and writing STUN messages.
#include "StunTestSupport.h"
#include "webrtc/stun/KivStunIntegrity.h"

#include <gtest/gtest.h>

using namespace StunTest;

namespace {

TEST(StunMessage, ReadsSampleRequest) {
    CStunMessage m;
    ASSERT_TRUE(m.Parse(kSampleRequest.data(), kSampleRequest.size(), CStunLimits{}));
    EXPECT_EQ(m.type, kStunBindingRequest);
    EXPECT_EQ(m.length, 0x58);
    EXPECT_EQ(m.transactionId, (CStunMessage::TransactionId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae}));
    EXPECT_TRUE(m.hasUsername);
    EXPECT_EQ(m.usernameFirst, "evtj");
    EXPECT_EQ(m.usernameSecond, "h6vY");
    EXPECT_TRUE(m.hasIntegrity);
    EXPECT_EQ(m.integrityOffset, 76u);
    EXPECT_TRUE(m.hasFingerprint);
    EXPECT_EQ(m.fingerprint, 0xe57a3bcfu);
}

TEST(StunMessage, ReadsSampleResponses) {
    CStunMessage v4 = Parsed(kSampleResponseV4);
    EXPECT_EQ(v4.type, kStunBindingSuccess);
    ASSERT_TRUE(v4.hasXorMappedAddress);
    EXPECT_EQ(v4.xorMappedFamily, kStunFamilyIPv4);
    EXPECT_EQ(v4.xorMappedAddress, kSampleMapped);

    CStunMessage v6;
    ASSERT_TRUE(v6.Parse(kSampleResponseV6.data(), kSampleResponseV6.size(), CStunLimits{}));
    EXPECT_TRUE(v6.hasXorMappedAddress);
    EXPECT_EQ(v6.xorMappedFamily, kStunFamilyIPv6);
}

// Every sample verifies with its password and fails with any other.
TEST(StunMessage, SampleMessagesVerify) {
    for (const Bytes* sample : {&kSampleRequest, &kSampleResponseV4, &kSampleResponseV6}) {
        CStunMessage m = Parsed(*sample);
        EXPECT_TRUE(CStunIntegrity::CheckMessageIntegrity(m, kSamplePassword));
        EXPECT_TRUE(CStunIntegrity::CheckFingerprint(m));
        EXPECT_FALSE(CStunIntegrity::CheckMessageIntegrity(m, kSamplePassword + "x"));
        EXPECT_FALSE(CStunIntegrity::CheckMessageIntegrity(m, ""));
    }
}

TEST(StunMessage, Crc32IsTheEthernetOne) {
    const std::string check = "123456789";
    EXPECT_EQ(CStunIntegrity::Crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
    EXPECT_EQ(CStunIntegrity::Crc32(nullptr, 0), 0u);
}

TEST(StunMessage, IntegrityNeedsToEndTheMessageOrPrecedeTheFingerprint) {
    const auto id = TxId(1);
    const Bytes last = MessageBuilder(kStunBindingSuccess, id).Text(0x8022, "x").Integrity("pw").Build();
    const Bytes beforeFp = MessageBuilder(kStunBindingSuccess, id).Integrity("pw").Fingerprint().Build();
    const Bytes followed = MessageBuilder(kStunBindingSuccess, id).Integrity("pw").Text(0x8022, "x").Fingerprint().Build();
    const Bytes fpNotLast = MessageBuilder(kStunBindingSuccess, id).Integrity("pw").Fingerprint().Text(0x8022, "x").Build();
    EXPECT_TRUE(CStunIntegrity::CheckMessageIntegrity(Parsed(last), "pw"));
    EXPECT_FALSE(CStunIntegrity::CheckFingerprint(Parsed(last)));
    EXPECT_TRUE(CStunIntegrity::CheckMessageIntegrity(Parsed(beforeFp), "pw"));
    EXPECT_TRUE(CStunIntegrity::CheckFingerprint(Parsed(beforeFp)));
    EXPECT_FALSE(CStunIntegrity::CheckMessageIntegrity(Parsed(followed), "pw"));
    EXPECT_TRUE(CStunIntegrity::CheckFingerprint(Parsed(followed)));
    EXPECT_FALSE(CStunIntegrity::CheckMessageIntegrity(Parsed(fpNotLast), "pw"));
    EXPECT_FALSE(CStunIntegrity::CheckFingerprint(Parsed(fpNotLast)));
}

TEST(StunMessage, UsernameWithoutColonLeavesBothPartsEmpty) {
    const Bytes b = MessageBuilder(kStunBindingRequest, TxId(2)).Text(kStunAttrUsername, "evtjh6vY").Build();
    CStunMessage m = Parsed(b);
    EXPECT_TRUE(m.hasUsername);
    EXPECT_EQ(m.usernameFirst, "");
    EXPECT_EQ(m.usernameSecond, "");
    // Only the first colon splits.
    CStunMessage two = Parsed(MessageBuilder(kStunBindingRequest, TxId(2)).Text(kStunAttrUsername, "a:b:c").Build());
    EXPECT_EQ(two.usernameFirst, "a");
    EXPECT_EQ(two.usernameSecond, "b:c");
}

TEST(StunMessage, ReadsErrorCode) {
    const Bytes b = MessageBuilder(kStunBindingError, TxId(3)).Attr(kStunAttrErrorCode, {0, 0, 4, 1, 'N', 'o', 'p', 'e', '!'}).Build();
    CStunMessage m;
    ASSERT_TRUE(m.Parse(b.data(), b.size(), CStunLimits{}));
    EXPECT_EQ(m.errorClass, 4);
    EXPECT_EQ(m.errorNumber, 1);
    EXPECT_EQ(m.errorReason, "Nope!");
}

// USERNAME is padded with zero bytes to a multiple of four.
TEST(StunMessage, WritesUsernamePadding) {
    struct Case {
        std::string first, second;
        size_t padding;
    };
    for (const Case& c : {Case{"abcdefg", "hijklmno", 0}, Case{"abcd", "efghijko", 3}, Case{"ab", "c", 0}, Case{"ab", "cd", 3}}) {
        CStunMessage m;
        m.type = kStunBindingRequest;
        m.hasUsername = true;
        m.usernameFirst = c.first;
        m.usernameSecond = c.second;
        Bytes out;
        ASSERT_TRUE(m.Serialize("", false, out));
        const size_t valueLen = c.first.size() + 1 + c.second.size();
        ASSERT_EQ(out.size(), 20 + 4 + valueLen + c.padding) << c.first;
        EXPECT_EQ(out[3], 4 + valueLen + c.padding);
        EXPECT_EQ(out[23], valueLen);
        EXPECT_EQ(std::string(out.begin() + 24, out.begin() + 24 + valueLen), c.first + ":" + c.second);
        for (size_t i = 24 + valueLen; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
        EXPECT_EQ(Parsed(out).usernameSecond, c.second);
    }
}

// An error answer is the header, ERROR-CODE and FINGERPRINT: nothing that
// needs the call's password, and shorter than any browser's check.
TEST(StunMessage, ErrorResponsesAreErrorCodeAndFingerprint) {
    CStunMessage request = Parsed(kSampleRequest);
    const struct {
        int code;
        const char* reason;
        const char* head;  // header and ERROR-CODE, in hex
    } cases[] = {
        {401, "Unauthenticated",
         "01110020" "2112a442b7e7a701bc34d686fa87dfae" "0009001300000401" "556e61757468656e7469636174656400"},
        {400, "Bad Request",
         "0111001c" "2112a442b7e7a701bc34d686fa87dfae" "0009000f00000400" "426164205265717565737400"},
    };
    for (const auto& c : cases) {
        Bytes out;
        ASSERT_TRUE(CStunMain::BuildErrorResponse(request, c.code, c.reason, out));
        const std::string head = c.head;
        EXPECT_EQ(ToHex(out).substr(0, head.size()), head) << c.code;
        EXPECT_EQ(out.size(), head.size() / 2 + 8) << c.code;
        CStunMessage parsed = Parsed(out);
        EXPECT_EQ(parsed.errorClass * 100 + parsed.errorNumber, c.code);
        EXPECT_EQ(parsed.errorReason, c.reason);
        EXPECT_TRUE(CStunIntegrity::CheckFingerprint(parsed)) << c.code;
        EXPECT_FALSE(parsed.hasIntegrity);
        EXPECT_LT(out.size(), kSampleRequest.size());
    }
}

// Inputs every reader must refuse without reading outside them.
TEST(StunMessage, RefusesMalformedInput) {
    const auto id = TxId(4);
    auto header = [&](uint16_t type, uint16_t len, uint32_t cookie = kStunMagicCookie) {
        Bytes b = MessageBuilder(type, id).Build();
        b[0] = uint8_t(type >> 8), b[1] = uint8_t(type);
        b[2] = uint8_t(len >> 8), b[3] = uint8_t(len);
        b[4] = uint8_t(cookie >> 24), b[5] = uint8_t(cookie >> 16), b[6] = uint8_t(cookie >> 8), b[7] = uint8_t(cookie);
        return b;
    };
    auto with = [](Bytes b, const Bytes& tail) {
        b.insert(b.end(), tail.begin(), tail.end());
        const size_t len = b.size() - 20;
        b[2] = uint8_t(len >> 8), b[3] = uint8_t(len);
        return b;
    };
    const Bytes empty = header(kStunBindingRequest, 0);
    Bytes trailing = empty;
    trailing.push_back(0);
    Bytes tooLong = with(empty, Bytes(240, 0));  // 260 bytes
    tooLong[20] = 0x80, tooLong[21] = 0x22, tooLong[22] = 0, tooLong[23] = 236;
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"nothing", {}},
        {"19 bytes", Bytes(empty.begin(), empty.end() - 1)},
        {"top bits of the type set", header(0x4001, 0)},
        {"wrong cookie", header(kStunBindingRequest, 0, 0x2112A443)},
        {"length beyond the datagram", header(kStunBindingRequest, 4)},
        {"length short of the datagram", trailing},
        {"length not a multiple of 4", with(header(kStunBindingRequest, 0), {0, 0, 0})},
        {"attribute header cut short", with(empty, {0x80, 0x22})},
        {"attribute value past the end", with(empty, {0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd'})},
        {"attribute length 0xFFFF", with(empty, {0x00, 0x06, 0xFF, 0xFF})},
        {"MESSAGE-INTEGRITY of 19 bytes", with(empty, [] { Bytes v{0x00, 0x08, 0x00, 19}; v.resize(4 + 20); return v; }())},
        {"MESSAGE-INTEGRITY of 24 bytes", with(empty, [] { Bytes v{0x00, 0x08, 0x00, 24}; v.resize(4 + 24); return v; }())},
        {"MESSAGE-INTEGRITY of 0 bytes", with(empty, {0x00, 0x08, 0x00, 0x00})},
        {"FINGERPRINT of 3 bytes", with(empty, {0x80, 0x28, 0x00, 0x03, 1, 2, 3, 0})},
        {"FINGERPRINT of 8 bytes", with(empty, {0x80, 0x28, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"XOR-MAPPED-ADDRESS of 4 bytes", with(empty, {0x00, 0x20, 0x00, 0x04, 0, 1, 0, 1})},
        {"XOR-MAPPED-ADDRESS of 2 bytes", with(empty, {0x00, 0x20, 0x00, 0x02, 0, 1, 0, 0})},
        {"XOR-MAPPED-ADDRESS family 3", with(empty, {0x00, 0x20, 0x00, 0x08, 0, 3, 0, 1, 1, 2, 3, 4})},
        {"IPv6 XOR-MAPPED-ADDRESS of 8 bytes", with(empty, {0x00, 0x20, 0x00, 0x08, 0, 2, 0, 1, 1, 2, 3, 4})},
        {"MAPPED-ADDRESS of 12 bytes", with(empty, {0x00, 0x01, 0x00, 0x0C, 0, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"ERROR-CODE of 3 bytes", with(empty, {0x00, 0x09, 0x00, 0x03, 0, 0, 5, 0})},
        {"message over 256 bytes", tooLong},
    };
    for (const Case& c : cases) {
        auto copy = std::make_unique<uint8_t[]>(c.bytes.size() + 1);
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        CStunMessage m;
        EXPECT_FALSE(m.Parse(c.bytes.empty() ? nullptr : copy.get(), c.bytes.size(), CStunLimits{})) << c.what;
    }
    // A USERNAME longer than its limit is refused; at the limit it is read.
    const Bytes named = MessageBuilder(kStunBindingRequest, id).Text(kStunAttrUsername, "abcd:efgh").Build();
    CStunMessage m;
    EXPECT_FALSE(m.Parse(named.data(), named.size(), CStunLimits{256, 8}));
    EXPECT_TRUE(m.Parse(named.data(), named.size(), CStunLimits{256, 9}));
    // The whole-message limit holds at exactly its size.
    EXPECT_TRUE(m.Parse(named.data(), named.size(), CStunLimits{named.size(), 2047}));
    EXPECT_FALSE(m.Parse(named.data(), named.size(), CStunLimits{named.size() - 1, 2047}));
}

} // namespace
