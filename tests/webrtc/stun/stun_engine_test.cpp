// The STUN engine over a recording end point and a fake clock.
#include "StunTestSupport.h"
#include "platform/KivClock.h"

#include "syslib/KivSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

using namespace StunTest;

namespace {

const CStunAddress kBrowser{0xC0000201, 32853};  // 192.0.2.1:32853
const std::string kRemotePassword = "browserPasswordOf24chars";

class StunEngine : public ::testing::Test {
protected:
    void SetUp() override { Configure(ep); }

    static void Configure(RecordingEndPoint& e) {
        e.StunTexts() = {"evtj", "h6vY", kSamplePassword, kRemotePassword};
    }

    // A request as the browser sends it: "<our ufrag>:<its ufrag>", signed with our password.
    static Bytes BrowserRequest(const CStunMessage::TransactionId& id, const std::string& username = "evtj:h6vY",
                                const std::string& key = kSamplePassword) {
        return MessageBuilder(kStunBindingRequest, id)
            .Text(kStunAttrUsername, username)
            .Attr(0x0024, {0x6e, 0, 1, 0xff})
            .Integrity(key)
            .Fingerprint()
            .Build();
    }

    // The browser's answer to our request 'req', signed with its password.
    static Bytes AnswerTo(const Bytes& req, const std::string& key = kRemotePassword) {
        return MessageBuilder(kStunBindingSuccess, Parsed(req).transactionId)
            .Attr(kStunAttrXorMappedAddress, {0, 1, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43})
            .Integrity(key)
            .Fingerprint()
            .Build();
    }

    std::vector<long long> RequestTimes() const {
        std::vector<long long> t;
        for (const auto& s : ep.Requests()) t.push_back(s.at);
        return t;
    }

    FakeClock clock;
    RecordingEndPoint ep{clock};
};

TEST_F(StunEngine, AcceptsSampleRequestAnswersAndSendsItsOwn) {
    ep.Receive(kSampleRequest, kBrowser);

    ASSERT_EQ(ep.accepted.size(), 1u);
    EXPECT_EQ(ep.accepted[0], kBrowser);
    ASSERT_EQ(ep.sent.size(), 2u);

    // First the success response to the request's source.
    const SentMessage& response = ep.sent[0];
    EXPECT_FALSE(response.request);
    EXPECT_EQ(response.to, kBrowser);
    CStunMessage r = Parsed(response.bytes);
    EXPECT_EQ(r.type, kStunBindingSuccess);
    EXPECT_EQ(r.transactionId, Parsed(kSampleRequest).transactionId);
    EXPECT_EQ(r.xorMappedAddress, kBrowser);
    EXPECT_TRUE(CStunIntegrity::CheckMessageIntegrity(r, kSamplePassword));
    EXPECT_TRUE(CStunIntegrity::CheckFingerprint(r));
    EXPECT_EQ(AttributeTypes(response.bytes), (std::vector<uint16_t>{kStunAttrXorMappedAddress, kStunAttrMessageIntegrity, kStunAttrFingerprint}));
    // The mapped address is the sample's, so the XOR-MAPPED-ADDRESS bytes match the published response.
    EXPECT_EQ(Bytes(response.bytes.begin() + 20, response.bytes.begin() + 32), Bytes(kSampleResponseV4.begin() + 36, kSampleResponseV4.begin() + 48));

    // Then our own request: "<its ufrag>:<our ufrag>", USE-CANDIDATE, signed with its password.
    const SentMessage& request = ep.sent[1];
    EXPECT_TRUE(request.request);
    CStunMessage q = Parsed(request.bytes);
    EXPECT_EQ(q.type, kStunBindingRequest);
    EXPECT_EQ(q.usernameFirst, "h6vY");
    EXPECT_EQ(q.usernameSecond, "evtj");
    EXPECT_EQ(AttributeTypes(request.bytes), (std::vector<uint16_t>{kStunAttrUsername, kStunAttrUseCandidate, kStunAttrMessageIntegrity, kStunAttrFingerprint}));
    EXPECT_TRUE(CStunIntegrity::CheckMessageIntegrity(q, kRemotePassword));
    EXPECT_FALSE(CStunIntegrity::CheckMessageIntegrity(q, kSamplePassword));
    EXPECT_TRUE(CStunIntegrity::CheckFingerprint(q));
    EXPECT_NE(q.transactionId, r.transactionId);
    EXPECT_TRUE(ep.IsStunRetransmitting());
}

TEST_F(StunEngine, TransactionIdsDiffer) {
    for (int i = 0; i < 8; ++i) ep.Receive(kSampleRequest, kBrowser);
    std::vector<CStunMessage::TransactionId> ids;
    for (const auto& s : ep.Requests()) ids.push_back(Parsed(s.bytes).transactionId);
    ASSERT_EQ(ids.size(), 8u);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// Flipping any one byte of the sample request never gets it accepted. The
// FINGERPRINT covers every byte, so no flipped request is taken for an ICE
// check, and none is answered.
TEST_F(StunEngine, AnyFlippedByteOfSampleRequestFails) {
    for (size_t i = 0; i < kSampleRequest.size(); ++i) {
        RecordingEndPoint e(clock);
        Configure(e);
        Bytes flipped = kSampleRequest;
        flipped[i] ^= 0xFF;
        e.Receive(flipped, kBrowser);
        EXPECT_TRUE(e.accepted.empty()) << "byte " << i;
        EXPECT_TRUE(e.sent.empty()) << "byte " << i;
    }
}

// Well-formed requests that fail a check get the error answer of the
// short-term credential rules (400 for a missing USERNAME, 401 for an
// unknown one or a missing or wrong MESSAGE-INTEGRITY), or none when they
// are no ICE check (FINGERPRINT missing, misplaced or wrong), and change
// nothing.
TEST_F(StunEngine, RequestsFailingChecksGetTheirErrorAnswer) {
    const auto id = TxId(9);
    struct Case {
        const char* what;
        Bytes bytes;
        CStunTexts texts;
        int code;  // 0: dropped unanswered
    };
    const CStunTexts normal{"evtj", "h6vY", kSamplePassword, kRemotePassword};
    const auto padded = [](MessageBuilder b) { return b.Attr(0x0024, {0x6e, 0, 1, 0xff}); };
    const Case cases[] = {
        {"user fragments swapped", BrowserRequest(id, "h6vY:evtj"), normal, 401},
        {"wrong remote user fragment", BrowserRequest(id, "evtj:h6vZ"), normal, 401},
        {"USERNAME without colon", BrowserRequest(id, "evtjh6vY"), normal, 401},
        {"signed with the browser's password", BrowserRequest(id, "evtj:h6vY", kRemotePassword), normal, 401},
        {"no USERNAME", padded(MessageBuilder(kStunBindingRequest, id)).Integrity(kSamplePassword).Fingerprint().Build(), normal, 400},
        {"no MESSAGE-INTEGRITY", padded(MessageBuilder(kStunBindingRequest, id).Text(kStunAttrUsername, "evtj:h6vY")).Fingerprint().Build(), normal, 401},
        {"no FINGERPRINT", MessageBuilder(kStunBindingRequest, id).Text(kStunAttrUsername, "evtj:h6vY").Integrity(kSamplePassword).Build(), normal, 0},
        {"attribute between MESSAGE-INTEGRITY and FINGERPRINT",
         MessageBuilder(kStunBindingRequest, id).Text(kStunAttrUsername, "evtj:h6vY").Integrity(kSamplePassword).Text(0x8022, "x").Fingerprint().Build(), normal, 401},
        {"FINGERPRINT before MESSAGE-INTEGRITY",
         MessageBuilder(kStunBindingRequest, id).Text(kStunAttrUsername, "evtj:h6vY").Fingerprint().Integrity(kSamplePassword).Build(), normal, 0},
        {"attribute after FINGERPRINT",
         MessageBuilder(kStunBindingRequest, id).Text(kStunAttrUsername, "evtj:h6vY").Integrity(kSamplePassword).Fingerprint().Text(0x8022, "x").Build(), normal, 0},
        {"no ICE texts yet", MessageBuilder(kStunBindingRequest, id).Text(kStunAttrUsername, "a:b").Integrity("").Fingerprint().Build(), CStunTexts{}, 401},
        {"no local password yet", BrowserRequest(id, "evtj:h6vY", ""), CStunTexts{"evtj", "h6vY", "", kRemotePassword}, 401},
    };
    for (const Case& c : cases) {
        RecordingEndPoint e(clock);
        e.StunTexts() = c.texts;
        e.Receive(c.bytes, kBrowser);
        EXPECT_TRUE(e.accepted.empty()) << c.what;
        EXPECT_FALSE(e.IsStunRetransmitting()) << c.what;
        if (c.code == 0) {
            EXPECT_TRUE(e.sent.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(e.sent.size(), 1u) << c.what;
        EXPECT_FALSE(e.sent[0].request);
        EXPECT_EQ(e.sent[0].to, kBrowser);
        const CStunMessage err = Parsed(e.sent[0].bytes);
        EXPECT_EQ(err.type, kStunBindingError) << c.what;
        EXPECT_EQ(err.transactionId, id) << c.what;
        EXPECT_EQ(err.errorClass * 100 + err.errorNumber, c.code) << c.what;
        EXPECT_LE(e.sent[0].bytes.size(), c.bytes.size()) << c.what;
    }
    // The same request made properly is accepted.
    ep.Receive(BrowserRequest(id), kBrowser);
    EXPECT_EQ(ep.accepted.size(), 1u);
}

// No error answer is larger than its request: a short request that would
// need a longer answer is dropped (the port reflects no more than it gets).
TEST_F(StunEngine, AnErrorAnswerLargerThanItsRequestIsNotSent) {
    const auto id = TxId(3);
    // No USERNAME and nothing else but the FINGERPRINT: 28 bytes, less than
    // the 48 of a 400 answer.
    const Bytes tiny = MessageBuilder(kStunBindingRequest, id).Fingerprint().Build();
    ep.Receive(tiny, kBrowser);
    EXPECT_TRUE(ep.sent.empty());
    // Padded to the answer's size, it is answered.
    const Bytes enough = MessageBuilder(kStunBindingRequest, id).Text(0x8022, std::string(16, 'x')).Fingerprint().Build();
    ASSERT_EQ(enough.size(), 48u);
    ep.Receive(enough, kBrowser);
    ASSERT_EQ(ep.sent.size(), 1u);
    EXPECT_EQ(ep.sent[0].bytes.size(), 48u);
}

// Error answers are bounded per call: past the bound within one second, the
// requests are dropped unanswered; the next second answers again, and a
// check that passes is never held back by the bound.
TEST_F(StunEngine, ErrorAnswersAreBoundedInRate) {
    KivPlatform::TestClock::Install();
    struct Restore {
        ~Restore() {
            KivPlatform::TestClock::Uninstall();
            KivSystemLib::CKivSettings::SetOverride("stun.max_error_answers_per_second", std::nullopt);
        }
    } restore;
    for (int bound : {100, 3}) {
        SCOPED_TRACE(bound);
        std::optional<std::string> setting;
        if (bound != 100) setting = std::to_string(bound);
        KivSystemLib::CKivSettings::SetOverride("stun.max_error_answers_per_second", setting);
        RecordingEndPoint e(clock);
        Configure(e);
        const Bytes stranger = BrowserRequest(TxId(7), "evtj:zzzz");
        for (int i = 0; i < bound + 50; ++i) e.Receive(stranger, kBrowser);
        EXPECT_EQ(e.sent.size(), static_cast<size_t>(bound));
        EXPECT_EQ(e.StunEngineForTest().DroppedErrorAnswers(), 50u);
        // A real check passes while the bound holds.
        e.Receive(BrowserRequest(TxId(8)), kBrowser);
        EXPECT_EQ(e.accepted.size(), 1u);
        e.sent.clear();
        KivPlatform::TestClock::AdvanceMs(999);
        e.Receive(stranger, kBrowser);
        EXPECT_TRUE(e.sent.empty());
        KivPlatform::TestClock::AdvanceMs(1);
        for (int i = 0; i < bound + 5; ++i) e.Receive(stranger, kBrowser);
        EXPECT_EQ(e.sent.size(), static_cast<size_t>(bound));
    }
}

// Malformed datagrams are dropped: no answer, no state change, no read outside them.
TEST_F(StunEngine, MalformedDatagramsAreDropped) {
    Bytes good = BrowserRequest(TxId(5));
    std::vector<Bytes> bad;
    for (size_t n = 0; n < good.size(); ++n) bad.emplace_back(good.begin(), good.begin() + n);  // every truncation
    Bytes longer = good;
    longer.insert(longer.end(), {0, 0, 0, 0});
    bad.push_back(longer);  // trailing bytes beyond the header's length
    Bytes badMi = good;
    badMi[good.size() - 8 - 24 + 3] = 21;  // MESSAGE-INTEGRITY length 21
    bad.push_back(badMi);
    Bytes overrun = good;
    overrun[22] = 0x40;  // USERNAME length runs past the message
    bad.push_back(overrun);
    for (const Bytes& b : bad) {
        ep.Receive(b, kBrowser);
        EXPECT_TRUE(ep.sent.empty()) << ToHex(b);
        EXPECT_TRUE(ep.accepted.empty());
    }
    ep.Receive(good, kBrowser);
    EXPECT_EQ(ep.accepted.size(), 1u);
}

TEST_F(StunEngine, OversizedMessagesAndUsernamesAreDropped) {
    KivSystemLib::CKivSettings::SetOverride("stun.max_username_bytes", "8");
    RecordingEndPoint small(clock);
    KivSystemLib::CKivSettings::SetOverride("stun.max_username_bytes", std::nullopt);
    Configure(small);
    small.Receive(BrowserRequest(TxId(6)), kBrowser);  // "evtj:h6vY" is 9 bytes
    EXPECT_TRUE(small.sent.empty());

    // A request over 256 bytes, padded with an unknown attribute.
    const Bytes big = MessageBuilder(kStunBindingRequest, TxId(6))
                          .Text(kStunAttrUsername, "evtj:h6vY")
                          .Attr(0x8022, Bytes(200, 'x'))
                          .Integrity(kSamplePassword)
                          .Fingerprint()
                          .Build();
    ASSERT_GT(big.size(), 256u);
    ep.Receive(big, kBrowser);
    EXPECT_TRUE(ep.sent.empty());

    // The bound is a setting.
    KivSystemLib::CKivSettings::SetOverride("stun.max_message_bytes", "512");
    RecordingEndPoint large(clock);
    KivSystemLib::CKivSettings::SetOverride("stun.max_message_bytes", std::nullopt);
    Configure(large);
    large.Receive(big, kBrowser);
    EXPECT_EQ(large.accepted.size(), 1u);
}

TEST_F(StunEngine, RequestIsRetransmittedAt1_3_5_7_9AndGivenUpAt10Seconds) {
    ep.Receive(kSampleRequest, kBrowser);
    clock.AdvanceTo(30000);
    EXPECT_EQ(RequestTimes(), (std::vector<long long>{0, 1000, 3000, 5000, 7000, 9000}));
    const auto requests = ep.Requests();
    for (const auto& r : requests) EXPECT_EQ(r.bytes, requests[0].bytes);
    ASSERT_EQ(ep.failures.size(), 1u);
    EXPECT_EQ(ep.failures[0].first, "Error: Timeout");
    EXPECT_EQ(ep.failures[0].second, 10000);
    EXPECT_FALSE(ep.IsStunRetransmitting());
    EXPECT_EQ(clock.RunningTimers(), 0u);
}

// Only the browser's signed answer to the outstanding request stops the retransmission.
TEST_F(StunEngine, OnlyMatchingSignedSuccessStopsRetransmission) {
    struct Case {
        const char* what;
        std::function<Bytes(const Bytes& req)> answer;
        bool stops;
    };
    const Case cases[] = {
        {"matching", [](const Bytes& req) { return AnswerTo(req); }, true},
        {"matching, without FINGERPRINT",
         [](const Bytes& req) { return MessageBuilder(kStunBindingSuccess, Parsed(req).transactionId).Integrity(kRemotePassword).Build(); }, true},
        {"other transaction id",
         [](const Bytes&) { return MessageBuilder(kStunBindingSuccess, TxId(77)).Integrity(kRemotePassword).Fingerprint().Build(); }, false},
        {"signed with our password", [](const Bytes& req) { return AnswerTo(req, kSamplePassword); }, false},
        {"unsigned",
         [](const Bytes& req) { return MessageBuilder(kStunBindingSuccess, Parsed(req).transactionId).Fingerprint().Build(); }, false},
        {"bad FINGERPRINT",
         [](const Bytes& req) {
             Bytes b = AnswerTo(req);
             b.back() ^= 1;
             return b;
         }, false},
        {"integrity not last",
         [](const Bytes& req) {
             return MessageBuilder(kStunBindingSuccess, Parsed(req).transactionId).Integrity(kRemotePassword).Text(0x8022, "x").Build();
         }, false},
        {"error response with the id",
         [](const Bytes& req) {
             return MessageBuilder(kStunBindingError, Parsed(req).transactionId).Attr(kStunAttrErrorCode, {0, 0, 4, 0}).Integrity(kRemotePassword).Fingerprint().Build();
         }, false},
        {"our own request reflected", [](const Bytes& req) { return req; }, false},
    };
    for (const Case& c : cases) {
        FakeClock clk;
        RecordingEndPoint e(clk);
        Configure(e);
        e.Receive(kSampleRequest, kBrowser);
        clk.AdvanceTo(2500);
        const Bytes answer = c.answer(e.Requests().at(0).bytes);
        e.Receive(answer, kBrowser);
        clk.AdvanceTo(20000);
        std::vector<long long> times;
        for (const auto& s : e.Requests()) times.push_back(s.at);
        if (c.stops) {
            EXPECT_EQ(times, (std::vector<long long>{0, 1000})) << c.what;
            EXPECT_TRUE(e.failures.empty()) << c.what;
        } else {
            EXPECT_EQ(times, (std::vector<long long>{0, 1000, 3000, 5000, 7000, 9000})) << c.what;
            EXPECT_EQ(e.failures.size(), 1u) << c.what;
        }
    }
}

TEST_F(StunEngine, SuccessWithoutOutstandingRequestIsIgnored) {
    ep.Receive(kSampleResponseV4, kBrowser);
    EXPECT_TRUE(ep.sent.empty());
    ep.Receive(kSampleRequest, kBrowser);
    const Bytes answer = AnswerTo(ep.Requests()[0].bytes);
    ep.Receive(answer, kBrowser);
    EXPECT_FALSE(ep.IsStunRetransmitting());
    ep.Receive(answer, kBrowser);  // a duplicate changes nothing
    clock.AdvanceTo(20000);
    EXPECT_EQ(ep.Requests().size(), 1u);
    EXPECT_TRUE(ep.failures.empty());
}

// A second accepted request 2 s after the first starts a new request and schedule.
TEST_F(StunEngine, SecondRequestRestartsSchedule) {
    ep.Receive(kSampleRequest, kBrowser);
    clock.AdvanceTo(2000);
    ep.Receive(BrowserRequest(TxId(8)), kBrowser);
    clock.AdvanceTo(30000);
    const auto requests = ep.Requests();
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(RequestTimes(), (std::vector<long long>{0, 1000, 2000, 3000, 5000, 7000, 9000, 11000}));
    const auto first = Parsed(requests[0].bytes).transactionId;
    EXPECT_EQ(Parsed(requests[1].bytes).transactionId, first);
    for (size_t i = 2; i < requests.size(); ++i) EXPECT_NE(Parsed(requests[i].bytes).transactionId, first) << i;
    ASSERT_EQ(ep.failures.size(), 1u);
    EXPECT_EQ(ep.failures[0].second, 12000);
}

TEST_F(StunEngine, AnswerToReplacedRequestDoesNotStopTheNewOne) {
    ep.Receive(kSampleRequest, kBrowser);
    const Bytes oldRequest = ep.Requests()[0].bytes;
    clock.AdvanceTo(2000);
    ep.Receive(BrowserRequest(TxId(8)), kBrowser);
    ep.Receive(AnswerTo(oldRequest), kBrowser);
    EXPECT_TRUE(ep.IsStunRetransmitting());
    ep.Receive(AnswerTo(ep.Requests().back().bytes), kBrowser);
    EXPECT_FALSE(ep.IsStunRetransmitting());
}

TEST_F(StunEngine, WatchdogReportsTimeoutOnce) {
    ep.StartStunWatchdog();
    clock.AdvanceTo(39499);
    EXPECT_TRUE(ep.failures.empty());
    clock.AdvanceTo(200000);
    ASSERT_EQ(ep.failures.size(), 1u);
    EXPECT_EQ(ep.failures[0], (std::pair<std::string, long long>{"Error: Timeout", 39500}));
}

TEST_F(StunEngine, WatchdogIsStoppedOnlyByTheBrowsersCheckAndRestartable) {
    ep.StartStunWatchdog();
    clock.AdvanceTo(10000);
    // Neither garbage nor a check that fails authentication is the browser.
    ep.Receive(Bytes{1, 2, 3}, kBrowser);
    ep.Receive(BrowserRequest(TxId(7), "evtj:zzzz"), kBrowser);
    clock.AdvanceTo(39500);
    ASSERT_EQ(ep.failures.size(), 1u);
    ep.failures.clear();

    ep.StartStunWatchdog();
    clock.AdvanceTo(50000);
    ep.Receive(BrowserRequest(TxId(8)), kBrowser);
    ep.Receive(AnswerTo(ep.Requests().back().bytes), kBrowser);  // our own check answered
    clock.AdvanceTo(100000);
    EXPECT_TRUE(ep.failures.empty());

    ep.StartStunWatchdog();
    clock.AdvanceTo(130000);
    ep.StartStunWatchdog();  // a restart counts from now
    clock.AdvanceTo(300000);
    ASSERT_EQ(ep.failures.size(), 1u);
    EXPECT_EQ(ep.failures[0].second, 169500);
}

TEST_F(StunEngine, DeletionStopsBothTimers) {
    auto e = std::make_unique<RecordingEndPoint>(clock);
    Configure(*e);
    e->Receive(kSampleRequest, kBrowser);
    e->StartStunWatchdog();
    EXPECT_EQ(clock.RunningTimers(), 2u);
    e.reset();
    EXPECT_EQ(clock.RunningTimers(), 0u);
    clock.AdvanceTo(60000);  // nothing left to fire
}

TEST_F(StunEngine, PeriodsComeFromSettings) {
    KivSystemLib::CKivSettings::SetOverride("stun.retransmit_interval_ms", "500");
    KivSystemLib::CKivSettings::SetOverride("stun.watchdog_ms", "2000");
    RecordingEndPoint e(clock);
    KivSystemLib::CKivSettings::SetOverride("stun.retransmit_interval_ms", std::nullopt);
    KivSystemLib::CKivSettings::SetOverride("stun.watchdog_ms", std::nullopt);
    Configure(e);
    e.Receive(kSampleRequest, kBrowser);
    e.StartStunWatchdog();
    clock.AdvanceTo(10000);
    std::vector<long long> times;
    for (const auto& s : e.Requests()) times.push_back(s.at);
    EXPECT_EQ(times, (std::vector<long long>{0, 500, 1500, 2500, 3500, 4500}));
    ASSERT_EQ(e.failures.size(), 2u);
    EXPECT_EQ(e.failures[0].second, 2000);
    EXPECT_EQ(e.failures[1].second, 5000);
}

// The end point may hand the engine a message from inside one of its sends.
TEST_F(StunEngine, AnswerHandledFromInsideTheSendStopsRetransmission) {
    struct LoopBack : RecordingEndPoint {
        using RecordingEndPoint::RecordingEndPoint;
        void SendStunRequest(const uint8_t* data, size_t len) override {
            RecordingEndPoint::SendStunRequest(data, len);
            const Bytes req(data, data + len);
            Receive(MessageBuilder(kStunBindingSuccess, Parsed(req).transactionId).Integrity(kRemotePassword).Fingerprint().Build(), kBrowser);
        }
    } e(clock);
    Configure(e);
    e.Receive(kSampleRequest, kBrowser);
    EXPECT_FALSE(e.IsStunRetransmitting());
    clock.AdvanceTo(20000);
    EXPECT_EQ(e.Requests().size(), 1u);
    EXPECT_TRUE(e.failures.empty());
}

} // namespace
