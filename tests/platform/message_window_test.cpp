// Message-only windows: posting from any thread, delivery only while the
// owner pumps, and safe failure once a window is destroyed.
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>
#include <vector>

#include "platform/KivMessageWindow.h"

using namespace KivPlatform;

namespace {

struct Seen {
    std::vector<uint64_t> values;
    std::thread::id thread;
};

void Record(WindowId, uint32_t code, uint64_t wparam, uint64_t, void* user) {
    auto* seen = static_cast<Seen*>(user);
    seen->values.push_back(code * 1000 + wparam);
    seen->thread = std::this_thread::get_id();
}

int g_discarded = 0;
void CountDiscard(const Message&) { ++g_discarded; }

} // namespace

TEST(MessageWindow, PostsFromOtherThreadsRunOnlyWhenTheOwnerPumps) {
    Seen seen;
    WindowId w = CreateMessageWindow(&Record, &seen);
    ASSERT_NE(w, 0u);
    std::thread([&] {
        for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(PostWindowMessage(w, 5, i, 0), PostResult::Ok);
    }).join();
    EXPECT_TRUE(seen.values.empty());  // nothing runs before the pump

    pollfd p{CurrentQueueFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);  // a host loop sees the descriptor readable
    Message m;
    while (PeekNextMessage(m)) DispatchWindowMessage(m);
    EXPECT_EQ(seen.values, (std::vector<uint64_t>{5001, 5002, 5003}));
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(DestroyMessageWindow(w));
}

TEST(MessageWindow, DestroyedWindowRefusesPostsAndFreesWhatWasQueued) {
    g_discarded = 0;
    Seen seen;
    WindowId w = CreateMessageWindow(&Record, &seen);
    PostWindowMessage(w, 1, 1, 0, &CountDiscard);
    PostWindowMessage(w, 1, 2, 0, &CountDiscard);
    EXPECT_TRUE(DestroyMessageWindow(w));
    EXPECT_EQ(g_discarded, 2);
    EXPECT_FALSE(IsMessageWindow(w));
    EXPECT_EQ(PostWindowMessage(w, 1, 3, 0, &CountDiscard), PostResult::Closed);
    EXPECT_FALSE(DestroyMessageWindow(w));
    EXPECT_EQ(g_discarded, 2);

    // Ids are never reused, so an old id cannot reach a new window.
    WindowId w2 = CreateMessageWindow(&Record, &seen);
    EXPECT_GT(w2, w);
    EXPECT_EQ(PostWindowMessage(w, 1, 4, 0), PostResult::Closed);
    DestroyMessageWindow(w2);
    EXPECT_TRUE(seen.values.empty());
}

TEST(MessageWindow, DispatchDiscardsWhatNoWindowOfThisThreadTakes) {
    g_discarded = 0;
    Message thread;
    thread.code = 1;
    thread.discard = &CountDiscard;
    DispatchWindowMessage(thread);  // a thread message has no window
    Message stale = thread;
    stale.window = 999999999;  // never created
    DispatchWindowMessage(stale);
    EXPECT_EQ(g_discarded, 2);
    EXPECT_EQ(CreateMessageWindow(nullptr, nullptr), 0u);
}

TEST(MessageWindow, GetNextMessageBlocksUntilPostAndEndsOnQuit) {
    Seen seen;
    std::thread owner([&] {
        WindowId w = CreateMessageWindow(&Record, &seen);
        std::thread([w] {
            PostWindowMessage(w, 2, 7, 0);
        }).detach();
        Message m;
        while (GetNextMessage(m)) {
            DispatchWindowMessage(m);
            PostQuitToCurrentThread();
        }
        DestroyMessageWindow(w);
    });
    owner.join();
    EXPECT_EQ(seen.values, (std::vector<uint64_t>{2007}));
}

TEST(MessageWindow, WaitForMessageTimesOutOnAnEmptyQueue) {
    Message m;
    while (PeekNextMessage(m)) DiscardMessage(m);
    EXPECT_FALSE(WaitForMessage(0));
    EXPECT_FALSE(WaitForMessage(5));
}
