// Threads, the per-thread 15-bit generator, the tick count and the sync
// primitives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/KivClock.h"
#include "platform/KivRuntime.h"
#include "platform/KivSync.h"
#include "platform/KivThread.h"

using namespace KivPlatform;

TEST(ThreadStack, SizesAreWholePagesWithTheDefaultForZero) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case {
        size_t requested, expected;
    } cases[] = {
        {0, (2048000 + page - 1) / page * page},
        {4032000, (4032000 + page - 1) / page * page},
        {1024 * 1024, 1024 * 1024},
        {1024 * 1024 + 1, 1024 * 1024 + page},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThreadStackSize(c.requested), c.expected) << c.requested;
        EXPECT_EQ(ThreadStackSize(c.requested) % page, 0u);
    }
    EXPECT_GE(ThreadStackSize(1), static_cast<size_t>(PTHREAD_STACK_MIN));
}

TEST(ThreadStack, ThreadRunsWithTheRoundedStackAndIsJoined) {
    Thread t;
    std::atomic<size_t> seen{0};
    struct Arg {
        std::atomic<size_t>* out;
    } arg{&seen};
    ASSERT_TRUE(t.Start(1000001, [](void* p) {
        pthread_attr_t attr;
        size_t size = 0;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        static_cast<Arg*>(p)->out->store(size);
    }, &arg));
    EXPECT_FALSE(t.Start(0, [](void*) {}, nullptr));  // not joined yet
    t.Join();
    EXPECT_FALSE(t.IsJoinable());
    EXPECT_GE(seen.load(), ThreadStackSize(1000001));
    t.Join();  // a second join does nothing
}

TEST(ThreadRandom, SeededSequenceIsReproducibleAndIn15Bits) {
    SeedThreadRandom(1);
    // The linear congruential step 214013 / 2531011 from seed 1.
    const int expected[] = {41, 18467, 6334, 26500, 19169};
    for (int e : expected) EXPECT_EQ(NextThreadRandom(), e);
    SeedThreadRandom(12345);
    std::vector<int> a;
    for (int i = 0; i < 1000; ++i) {
        int v = NextThreadRandom();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        a.push_back(v);
    }
    SeedThreadRandom(12345);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(NextThreadRandom(), a[i]);
}

TEST(ThreadRandom, EachThreadHasItsOwnSequence) {
    SeedThreadRandom(7);
    const int first = NextThreadRandom();
    int otherAfterSeed = -1;
    std::thread([&] {
        SeedThreadRandom(7);
        otherAfterSeed = NextThreadRandom();
        for (int i = 0; i < 100; ++i) NextThreadRandom();
    }).join();
    EXPECT_EQ(otherAfterSeed, first);
    SeedThreadRandom(7);
    EXPECT_EQ(NextThreadRandom(), first);  // the other thread did not move ours

    // Unseeded threads start from getrandom: several fresh threads do not
    // all begin with the same values.
    std::set<std::vector<int>> starts;
    for (int t = 0; t < 4; ++t)
        std::thread([&] {
            std::vector<int> v;
            for (int i = 0; i < 4; ++i) v.push_back(NextThreadRandom());
            starts.insert(v);
        }).join();
    EXPECT_GT(starts.size(), 1u);
}

TEST(TickCount, FollowsTheTestClockAndNeverGoesBack) {
    const uint64_t before = TickCountMs();
    TestClock::Install();
    const uint64_t frozen = TickCountMs();
    EXPECT_GE(frozen, before);
    EXPECT_EQ(TickCountMs(), frozen);
    TestClock::AdvanceMs(30000);
    EXPECT_EQ(TickCountMs(), frozen + 30000);
    TestClock::Uninstall();
    EXPECT_GE(TickCountMs(), before);
}

TEST(Sync, AutoResetEventReleasesOneWaitPerSignal) {
    AutoResetEvent e;
    EXPECT_FALSE(e.WaitMs(0));
    e.Set();
    e.Set();  // signals do not add up
    EXPECT_TRUE(e.WaitMs(0));
    EXPECT_FALSE(e.WaitMs(0));
    std::thread([&] { e.Set(); }).join();
    e.Wait();
    AutoResetEvent initially(true);
    EXPECT_TRUE(initially.WaitMs(0));
}

TEST(Sync, RecursiveLockCanBeTakenAgainByItsHolder) {
    RecursiveLock lock;
    lock.Enter();
    lock.Enter();
    bool otherGot = true;
    std::thread([&] { otherGot = lock.TryEnter(); }).join();
    EXPECT_FALSE(otherGot);
    lock.Leave();
    lock.Leave();
    std::thread([&] {
        otherGot = lock.TryEnter();
        if (otherGot) lock.Leave();
    }).join();
    EXPECT_TRUE(otherGot);
}
