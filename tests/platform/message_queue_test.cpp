// Thread message queues: quota, quit, closing and the discard of what is left.
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>
#include <vector>

#include "platform/KivFaultInjection.h"
#include "platform/KivMessageQueue.h"

using namespace KivPlatform;

namespace {

int g_discarded = 0;
void CountDiscard(const Message& m) { g_discarded += static_cast<int>(m.lparam); }

Message Msg(uint32_t code, uint64_t weight = 1) {
    Message m;
    m.code = code;
    m.lparam = weight;
    m.discard = &CountDiscard;
    return m;
}

bool FdReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

} // namespace

// Without a descriptor for its eventfd a queue is made closed (nothing
// aborts); it refuses posts, and it opens once a descriptor can be had.
TEST(MessageQueue, WithoutADescriptorTheQueueIsClosedUntilOneCanBeHad) {
    FaultInjection::FailQueueDescriptors(2);
    std::shared_ptr<MessageQueue> q = MessageQueue::Create();
    EXPECT_FALSE(q->HasDescriptor());
    EXPECT_TRUE(q->IsClosed());
    EXPECT_EQ(q->Fd(), -1);
    EXPECT_EQ(q->Post(Msg(1, 0)), PostResult::Closed);
    EXPECT_EQ(q->PostQuit(2026), PostResult::Closed);
    EXPECT_FALSE(q->Reopen());
    EXPECT_TRUE(q->IsClosed());
    ASSERT_TRUE(q->Reopen());
    EXPECT_TRUE(q->HasDescriptor());
    EXPECT_EQ(q->Post(Msg(1, 0)), PostResult::Ok);
    EXPECT_TRUE(FdReadable(q->Fd()));
}

// An exempt message passes a full quota and does not count against it.
TEST(MessageQueue, ExemptMessagesAreNeverRefusedForTheQuota) {
    auto q = MessageQueue::Create();
    for (size_t i = 0; i < kQueueQuota; ++i) ASSERT_EQ(q->Post(Msg(1, 0)), PostResult::Ok);
    EXPECT_EQ(q->Post(Msg(1, 0)), PostResult::OverQuota);
    EXPECT_EQ(q->Post(Msg(7, 0), true), PostResult::Ok);
    Message m;
    ASSERT_TRUE(q->Take(m));  // an ordinary one: one place free again
    EXPECT_EQ(q->Post(Msg(1, 0)), PostResult::Ok);
    EXPECT_EQ(q->Post(Msg(1, 0)), PostResult::OverQuota);
    size_t exempt = 0;
    while (q->Take(m)) exempt += m.code == 7;
    EXPECT_EQ(exempt, 1u);
}

TEST(MessageQueue, QuotaRefusesThe10001stButNeverTheQuit) {
    auto q = MessageQueue::Create();
    for (size_t i = 0; i < kQueueQuota; ++i) ASSERT_EQ(q->Post(Msg(1, 0)), PostResult::Ok);
    EXPECT_EQ(q->Post(Msg(1, 0)), PostResult::OverQuota);
    EXPECT_EQ(q->PostQuit(2026), PostResult::Ok);
    EXPECT_TRUE(q->QuitRequested());
    // Taking one ordinary message frees one place again.
    Message m;
    ASSERT_TRUE(q->Take(m));
    EXPECT_EQ(q->Post(Msg(1, 0)), PostResult::Ok);
}

// Each queue has its own quota; a change counts what is already waiting.
TEST(MessageQueue, EachQueueHasItsOwnQuota) {
    auto small = MessageQueue::Create();
    auto large = MessageQueue::Create();
    auto plain = MessageQueue::Create();
    small->SetQuota(3);
    large->SetQuota(3 * kQueueQuota);
    EXPECT_EQ(plain->Quota(), kQueueQuota);
    const struct {
        MessageQueue* queue;
        size_t quota;
    } cases[] = {{small.get(), 3}, {large.get(), 3 * kQueueQuota}, {plain.get(), kQueueQuota}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quota);
        for (size_t i = 0; i < c.quota; ++i) ASSERT_EQ(c.queue->Post(Msg(1, 0)), PostResult::Ok);
        EXPECT_EQ(c.queue->Post(Msg(1, 0)), PostResult::OverQuota);
        EXPECT_EQ(c.queue->Post(Msg(7, 0), true), PostResult::Ok);  // exempt, as ever
    }
    // Lowered below what waits: refused until the queue is back under it;
    // raised: room at once. Kept across a close and reopen.
    small->SetQuota(1);
    Message m;
    ASSERT_TRUE(small->Take(m));
    EXPECT_EQ(small->Post(Msg(1, 0)), PostResult::OverQuota);
    small->SetQuota(4);
    EXPECT_EQ(small->Post(Msg(1, 0)), PostResult::Ok);
    EXPECT_EQ(small->Post(Msg(1, 0)), PostResult::Ok);
    EXPECT_EQ(small->Post(Msg(1, 0)), PostResult::OverQuota);
    small->Close();
    ASSERT_TRUE(small->Reopen());
    EXPECT_EQ(small->Quota(), 4u);
}

TEST(MessageQueue, OrderIsKeptAndTakingTheQuitLowersTheFlag) {
    auto q = MessageQueue::Create();
    q->Post(Msg(1, 0));
    q->PostQuit(99);
    q->Post(Msg(2, 0));
    Message m;
    ASSERT_TRUE(q->Take(m));
    EXPECT_EQ(m.code, 1u);
    EXPECT_FALSE(m.quit);
    EXPECT_TRUE(q->QuitRequested());
    ASSERT_TRUE(q->Take(m));
    EXPECT_TRUE(m.quit);
    EXPECT_EQ(m.code, 99u);
    EXPECT_FALSE(q->QuitRequested());
    ASSERT_TRUE(q->Take(m));
    EXPECT_EQ(m.code, 2u);
    EXPECT_FALSE(q->Take(m));
}

TEST(MessageQueue, CloseDiscardsEverythingAndRefusesPosts) {
    g_discarded = 0;
    auto q = MessageQueue::Create();
    for (int i = 0; i < 10; ++i) q->Post(Msg(1));
    q->PostQuit(2026);
    q->Close();
    EXPECT_EQ(g_discarded, 10);
    EXPECT_EQ(q->Post(Msg(1)), PostResult::Closed);
    EXPECT_EQ(q->PostQuit(2026), PostResult::Closed);
    EXPECT_FALSE(q->QuitRequested());
    EXPECT_EQ(g_discarded, 10);  // refused posts stay the caller's
    q->Reopen();
    EXPECT_EQ(q->Post(Msg(1)), PostResult::Ok);
    q.reset();  // destroying a queue frees what is left too
    EXPECT_EQ(g_discarded, 11);
}

TEST(MessageQueue, FdIsReadableExactlyWhileMessagesWait) {
    auto q = MessageQueue::Create();
    EXPECT_FALSE(FdReadable(q->Fd()));
    q->Post(Msg(1, 0));
    q->Post(Msg(2, 0));
    EXPECT_TRUE(FdReadable(q->Fd()));
    Message m;
    q->Take(m);
    EXPECT_TRUE(FdReadable(q->Fd()));
    q->Take(m);
    EXPECT_FALSE(FdReadable(q->Fd()));
    q->Wake();
    EXPECT_TRUE(FdReadable(q->Fd()));
    q->ClearWake();
    EXPECT_FALSE(FdReadable(q->Fd()));
}

TEST(MessageQueue, WindowFilteredTakeAndDiscard) {
    g_discarded = 0;
    auto q = MessageQueue::Create();
    Message a = Msg(1), b = Msg(2), c = Msg(3);
    a.window = 7;
    b.window = 8;
    c.window = 7;
    q->Post(a);
    q->Post(b);
    q->Post(c);
    Message m;
    ASSERT_TRUE(q->TakeForWindow(8, m));
    EXPECT_EQ(m.code, 2u);
    EXPECT_FALSE(q->TakeForWindow(8, m));
    q->DiscardForWindow(7);
    EXPECT_EQ(g_discarded, 2);
    EXPECT_FALSE(q->HasMessages());
}

TEST(MessageQueue, ConcurrentPostersLoseNothing) {
    auto q = MessageQueue::Create();
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) ASSERT_EQ(q->Post(Msg(1, 0)), PostResult::Ok);
        });
    size_t taken = 0;
    Message m;
    while (taken < 4000) {
        if (q->Take(m)) ++taken;
    }
    for (auto& t : posters) t.join();
    EXPECT_FALSE(q->Take(m));
}

TEST(MessageQueue, ThreadsGetTheirOwnCurrentQueueClosedAtExit) {
    std::shared_ptr<MessageQueue> other;
    std::thread([&] { other = MessageQueue::Current(); }).join();
    ASSERT_TRUE(other);
    EXPECT_NE(other, MessageQueue::Current());
    EXPECT_TRUE(other->IsClosed());
    EXPECT_EQ(other->Post(Msg(1, 0)), PostResult::Closed);
}
