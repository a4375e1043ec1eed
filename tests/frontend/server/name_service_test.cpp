// Registration with the name service: the query built from the listen
// address and the machine's addresses, the reading of the reply, and the
// whole request against an HTTP server on 127.0.0.1 configured through the
// installation's settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/server/KivNameService.h"
#include "frontend/server/KivServerErrors.h"
#include "support/recording_http_server.h"
#include "syslib/KivSettings.h"

using namespace KivWebRTC;
using KivSystemLib::CKivSettings;

namespace {

const std::string kTag = "0123456789abcdef0123456789ABCDEF-tag";  // 36 characters

CKivStringList MakeList(std::initializer_list<const char*> items) {
    CKivStringList list;
    for (const char* item : items) list.AddTail(item);
    return list;
}

class KivNameService : public ::testing::Test {
protected:
    void TearDown() override {
        CKivSettings::SetOverride("nameservice.host", std::nullopt);
        CKivSettings::SetOverride("nameservice.tag", std::nullopt);
    }
    static void Configure(const std::string& host, const std::string& tag) {
        CKivSettings::SetOverride("nameservice.host", host);
        CKivSettings::SetOverride("nameservice.tag", tag);
    }
};

} // namespace

TEST_F(KivNameService, QueryOfListenAddressAndMachineAddresses) {
    struct Case {
        const char* listenIP;
        CKivStringList locals;
        const char* want;
    } cases[] = {
        {"203.0.113.7", MakeList({"127.0.0.1", "192.168.1.5"}), "I1=203.0.113.7&I2=192.168.1.5"},
        {"", MakeList({"127.0.0.1"}), ""},
        {nullptr, MakeList({}), ""},
        {"", MakeList({"10.0.0.2", "169.254.3.4", "127.0.0.1", "8.8.4.4"}), "I1=10.0.0.2&I2=8.8.4.4"},
        // The listen address is not removed from the machine's addresses.
        {"192.168.1.5", MakeList({"192.168.1.5"}), "I1=192.168.1.5&I2=192.168.1.5"},
        {"203.0.113.7", MakeList({"169.254.0.1"}), "I1=203.0.113.7"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(BuildNameServiceQuery(c.listenIP, c.locals).GetText(), c.want)
            << (c.listenIP ? c.listenIP : "(null)");
}

TEST_F(KivNameService, URLOfTheQuery) {
    EXPECT_STREQ(BuildNameServiceURL("ns.example.net", "I1=203.0.113.7&I2=192.168.1.5").GetText(),
                 "http://ns.example.net/KivDomainWebRTC/KivDomainWebRTC.ashx?I1=203.0.113.7&I2=192.168.1.5&Ver=2.0");
    EXPECT_STREQ(BuildNameServiceURL("ns.example.net:8080", "").GetText(),
                 "http://ns.example.net:8080/KivDomainWebRTC/KivDomainWebRTC.ashx?&Ver=2.0");
}

TEST_F(KivNameService, ReadingTheReply) {
    struct Case {
        std::string reply;
        std::string tag;
        int want;
    } cases[] = {
        {kTag, kTag, 0},
        {kTag + "wss://gw.example.net:443/", kTag, 0},
        {kTag + "error:", kTag, 15},
        {kTag + "Error: no such gateway", kTag, 15},
        {kTag + "ERROR:", kTag, 15},
        {kTag + "ERROR", kTag, 0},     // five characters only
        {kTag + "ERRORS", kTag, 0},
        {kTag + " ERROR:", kTag, 0},   // the word must come first
        {"", kTag, 16},
        {"0123456789", kTag, 17},      // shorter than the tag
        {kTag.substr(0, 35), kTag, 17},
        {"0123456789ABCDEF0123456789ABCDEF-tag", kTag, 17},  // case differs
        {"X" + kTag, kTag, 17},
        // A tag setting that is not 36 characters long accepts no reply.
        {"anything", "", 17},
        {kTag, kTag.substr(0, 35), 17},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadNameServiceReply(CKivString(c.reply.c_str()), c.tag.c_str()), c.want) << c.reply;
}

TEST_F(KivNameService, RegistrationAgainstALocalService) {
    struct Case {
        std::string body;
        int want;
    } cases[] = {
        {kTag, 0},
        {kTag + "wss://gw.example.net/", 0},
        {kTag + "error: unknown", 15},
        {"", 16},
        {"0123456789", 17},
    };
    for (const auto& c : cases) {
        KivTest::RecordingHttpServer server(c.body);
        Configure(server.Host(), kTag);
        EXPECT_EQ(RegisterWithNameService("203.0.113.7"), c.want) << c.body;
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.body;
        // Only loopback is up in the test's network namespace: the query is
        // the listen address alone.
        EXPECT_EQ(requests[0], "GET /KivDomainWebRTC/KivDomainWebRTC.ashx?I1=203.0.113.7&Ver=2.0 HTTP/1.1");
    }
}

TEST_F(KivNameService, EmptyListenAddressSendsOnlyTheVersion) {
    KivTest::RecordingHttpServer server(kTag);
    Configure(server.Host(), kTag);
    EXPECT_EQ(RegisterWithNameService(""), 0);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /KivDomainWebRTC/KivDomainWebRTC.ashx?&Ver=2.0 HTTP/1.1");
}

TEST_F(KivNameService, NoServiceGivesNoReply) {
    // Not configured: nothing is sent.
    Configure("", kTag);
    EXPECT_EQ(RegisterWithNameService("203.0.113.7"), kServerErrNameServiceNoReply);
    // Configured, but nothing listens there.
    int port;
    {
        KivTest::RecordingHttpServer gone(kTag);
        port = std::stoi(gone.Host().substr(10));
    }
    Configure("127.0.0.1:" + std::to_string(port), kTag);
    EXPECT_EQ(RegisterWithNameService("203.0.113.7"), kServerErrNameServiceNoReply);
}
