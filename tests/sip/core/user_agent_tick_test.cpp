// The user agent's one-second tick on a real worker thread, driven by the
// test clock.
#include <gtest/gtest.h>

#include "platform/KivClock.h"
#include "sip/core/UserAgentTick.h"
#include "syslib/worker_fixture.h"

using namespace KivPhoneSDK;
using KivTest::TestWorker;

namespace {

// ticks is a plain int because it is counted and read on the worker.
class CountingTick : public CKivUserAgentTick {
public:
    int ticks = 0;
    void OnSecondTick() override { ++ticks; }
};

class UserAgentTickTest : public ::testing::Test {
protected:
    void SetUp() override {
        KivPlatform::TestClock::Install();
        ASSERT_TRUE(worker.StartThread(0));
    }
    void TearDown() override {
        // Deleted on the worker, where its timers were set. If a test failed before creating the
        // tick, deleting null does nothing.
        worker.Run([&] { delete tick; });
        worker.StopThread(true);
        KivPlatform::TestClock::Uninstall();
    }
    // Moves the clock and waits until every timer due by then has fired.
    int AdvanceAndCount(int64_t ms) {
        KivPlatform::TestClock::AdvanceMs(ms);
        // Stays -1 if the task cannot run, which matches no expected count.
        int n = -1;
        worker.Run([&] { n = tick->ticks; });
        return n;
    }

    TestWorker worker;
    CountingTick* tick = nullptr;
};

} // namespace

TEST_F(UserAgentTickTest, FiresOncePerSecondUntilStopped) {
    ASSERT_TRUE(worker.Run([&] {
        tick = new CountingTick;
        tick->StartTick();
    }));
    // Tests the exact edge: 999 ms gives nothing, 1000 ms the first tick. Later, 3500 ms still
    // counts 3 and 4000 ms counts 4.
    EXPECT_EQ(AdvanceAndCount(999), 0);
    EXPECT_EQ(AdvanceAndCount(1), 1);
    EXPECT_EQ(AdvanceAndCount(1000), 2);
    EXPECT_EQ(AdvanceAndCount(1000), 3);
    EXPECT_EQ(AdvanceAndCount(500), 3);
    EXPECT_EQ(AdvanceAndCount(500), 4);
    ASSERT_TRUE(worker.Run([&] { tick->StopTick(); }));
    EXPECT_EQ(AdvanceAndCount(5000), 4);
}

TEST_F(UserAgentTickTest, OtherTimerIdsOfTheObjectAreNotTicks) {
    ASSERT_TRUE(worker.Run([&] {
        tick = new CountingTick;
        // Same period as the tick but another id, so the timer falls due without reaching
        // OnSecondTick.
        tick->StartTimer(7, 1000);
    }));
    EXPECT_EQ(AdvanceAndCount(3000), 0);
}
