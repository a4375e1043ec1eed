// The origin texts of the allowed-origins setting and of the Origin header.
#include "frontend/wss/KivWsOrigin.h"

#include <gtest/gtest.h>

using KivWebSocketServer::NormalizeOrigin;
using KivWebSocketServer::OriginList;

TEST(Origin, NormalForm) {
    struct Case {
        const char* text;
        const char* normal;
    } cases[] = {
        {"https://Phone.Example", "https://phone.example"},
        {"https://phone.example:443", "https://phone.example"},
        {"http://phone.example:80/", "http://phone.example"},
        {"https://phone.example:8443", "https://phone.example:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"https://phone.example:0", ""},
        {"https://phone.example:65536", ""},
        {"https://phone.example:", ""},
        {"https://phone.example/path", ""},
        {"https://user@phone.example", ""},
        {"phone.example", ""},
        {"null", ""},
        {"://x", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(NormalizeOrigin(c.text), c.normal) << c.text;
}

TEST(Origin, ListAllowsOnlyItsEntriesOnceSet) {
    OriginList empty;
    EXPECT_TRUE(empty.Parse(" , "));
    EXPECT_TRUE(empty.Empty());
    EXPECT_TRUE(empty.Allows(std::nullopt));
    EXPECT_TRUE(empty.Allows(std::string("https://any.example")));

    OriginList list;
    EXPECT_TRUE(list.Parse("https://a.example,http://b.example:8080"));
    EXPECT_TRUE(list.Allows(std::string("https://A.example")));
    EXPECT_TRUE(list.Allows(std::string("http://b.example:8080")));
    EXPECT_FALSE(list.Allows(std::string("http://a.example")));
    EXPECT_FALSE(list.Allows(std::string("http://b.example")));
    EXPECT_FALSE(list.Allows(std::string("null")));
    EXPECT_FALSE(list.Allows(std::nullopt));

    // A list of nothing but mistakes allows no origin, not every one.
    OriginList typo;
    EXPECT_FALSE(typo.Parse("a.example"));
    EXPECT_FALSE(typo.Empty());
    EXPECT_FALSE(typo.Allows(std::string("https://a.example")));
    EXPECT_FALSE(typo.Allows(std::nullopt));
}
