// The engine's messages checked by an independent STUN implementation
// (Debian's python3-aioice), and that implementation's messages handled by
// the engine.
#include "StunTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace StunTest;

namespace {

const CStunAddress kBrowser{0xC0000201, 32853};  // 192.0.2.1:32853
const std::string kRemotePassword = "browserPasswordOf24chars";

std::string Hex(const std::string& text) { return ToHex(Bytes(text.begin(), text.end())); }

// Runs the peer script over the jobs and returns one result line per job.
std::vector<std::string> RunPeer(const std::vector<std::string>& jobs) {
    const std::string path = ::testing::TempDir() + "stun_peer_jobs_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    {
        std::ofstream out(path);
        for (const auto& j : jobs) out << j << "\n";
    }
    const std::string cmd = std::string("/usr/bin/python3 ") + KIV_SOURCE_DIR + "/tests/webrtc/stun/stun_peer.py " + path + " 2>&1";
    std::vector<std::string> lines;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return lines;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    const int status = pclose(p);
    std::remove(path.c_str());
    EXPECT_EQ(status, 0) << all;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), jobs.size()) << all;
    lines.resize(jobs.size());
    return lines;
}

class StunInterop : public ::testing::Test {
protected:
    void SetUp() override { ep.StunTexts() = {"evtj", "h6vY", kSamplePassword, kRemotePassword}; }
    FakeClock clock;
    RecordingEndPoint ep{clock};
};

TEST_F(StunInterop, PeerAcceptsOurMessagesWithTheRightKeysOnly) {
    ep.Receive(kSampleRequest, kBrowser);
    ASSERT_EQ(ep.sent.size(), 2u);
    const std::string response = ToHex(ep.sent[0].bytes), request = ToHex(ep.sent[1].bytes);
    // A check with an unknown user fragment: 401, made without the password.
    const Bytes bad = MessageBuilder(kStunBindingRequest, TxId(2))
                          .Text(kStunAttrUsername, "evtj:zzzz")
                          .Integrity(kSamplePassword)
                          .Fingerprint()
                          .Build();
    ep.Receive(bad, kBrowser);
    ASSERT_EQ(ep.sent.size(), 3u);
    const std::string error = ToHex(ep.sent[2].bytes);

    const auto r = RunPeer({
        "verify " + response + " " + Hex(kSamplePassword),
        "verify " + request + " " + Hex(kRemotePassword),
        "verify " + error + " -",
        "verify " + response + " " + Hex(kRemotePassword),
        "verify " + request + " " + Hex(kSamplePassword),
    });
    EXPECT_EQ(r[0].rfind("ok RESPONSE ", 0), 0u) << r[0];
    EXPECT_NE(r[0].find("XOR-MAPPED-ADDRESS=192.0.2.1,32853;"), std::string::npos) << r[0];
    EXPECT_NE(r[0].find("FINGERPRINT="), std::string::npos) << r[0];

    EXPECT_EQ(r[1].rfind("ok REQUEST ", 0), 0u) << r[1];
    EXPECT_NE(r[1].find("USERNAME=h6vY:evtj;USE-CANDIDATE=None;MESSAGE-INTEGRITY="), std::string::npos) << r[1];
    EXPECT_EQ(r[1].find("PRIORITY"), std::string::npos) << r[1];
    EXPECT_EQ(r[1].find("ICE-CONTROLL"), std::string::npos) << r[1];

    EXPECT_EQ(r[2].rfind("ok ERROR ERROR-CODE=401,Unauthenticated", 0), 0u) << r[2];

    EXPECT_EQ(r[3], "fail STUN_message_integrity_does_not_match");
    EXPECT_EQ(r[4], "fail STUN_message_integrity_does_not_match");
}

TEST_F(StunInterop, EngineHandlesPeerMessages) {
    const std::string txid = "0123456789abcdef01234567";
    const auto made = RunPeer({
        "request " + txid + " evtj:h6vY " + Hex(kSamplePassword),
        "request " + txid + " evtj:h6vY " + Hex(kRemotePassword),
    });
    // Signed with the wrong password: refused.
    ep.Receive(FromHex(made[1]), kBrowser);
    ASSERT_EQ(ep.sent.size(), 1u);
    EXPECT_EQ(Parsed(ep.sent[0].bytes).type, kStunBindingError);
    EXPECT_TRUE(ep.accepted.empty());

    ep.Receive(FromHex(made[0]), kBrowser);
    ASSERT_EQ(ep.accepted.size(), 1u);
    ASSERT_EQ(ep.Requests().size(), 1u);
    const CStunMessage ours = Parsed(ep.Requests()[0].bytes);
    const std::string ourId = ToHex(Bytes(ours.transactionId.begin(), ours.transactionId.end()));

    const auto answers = RunPeer({
        "answer " + ourId + " 192.0.2.1 32853 " + Hex(kSamplePassword),
        "answer " + ourId + " 192.0.2.1 32853 " + Hex(kRemotePassword),
    });
    ep.Receive(FromHex(answers[0]), kBrowser);  // signed with our own password: no
    EXPECT_TRUE(ep.IsStunRetransmitting());
    ep.Receive(FromHex(answers[1]), kBrowser);
    EXPECT_FALSE(ep.IsStunRetransmitting());
    clock.AdvanceTo(20000);
    EXPECT_EQ(ep.Requests().size(), 1u);
    EXPECT_TRUE(ep.failures.empty());
}

} // namespace
