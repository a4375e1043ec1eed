// Identifier formats and their uniqueness across threads.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sip/message/SipIdentifiers.h"

namespace KivPhoneSDK {
namespace {

TEST(SipIdentifiers, Formats) {
    EXPECT_TRUE(std::regex_match(CSipIdentifiers::NewBranch().GetText(), std::regex("z9hG4bK[0-9]+[0-9a-f]+")));
    EXPECT_TRUE(std::regex_match(CSipIdentifiers::NewCallId().GetText(),
                                 std::regex("[0-9a-f]{1,8}-[0-9a-f]{2,16}-[0-9a-f]{1,8}")));
    EXPECT_TRUE(std::regex_match(CSipIdentifiers::NewTag().GetText(), std::regex("[0-9]+[0-9a-f]+")));
    EXPECT_TRUE(std::regex_match(CSipIdentifiers::NewCnonce().GetText(), std::regex("[0-9a-f]{1,8}")));
}

TEST(SipIdentifiers, UniqueAcrossThreads) {
    std::mutex lock;
    std::set<std::string> branches, tags, callIds;
    std::vector<std::thread> threads;
    constexpr int kThreads = 4, kEach = 500;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const std::string b = CSipIdentifiers::NewBranch().GetText();
                const std::string g = CSipIdentifiers::NewTag().GetText();
                const std::string c = CSipIdentifiers::NewCallId().GetText();
                std::lock_guard<std::mutex> hold(lock);
                branches.insert(b);
                tags.insert(g);
                callIds.insert(c);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(branches.size(), size_t{kThreads * kEach});
    EXPECT_EQ(tags.size(), size_t{kThreads * kEach});
    EXPECT_EQ(callIds.size(), size_t{kThreads * kEach});
}

} // namespace
} // namespace KivPhoneSDK
