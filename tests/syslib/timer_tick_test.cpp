// Timer ticks on a real worker thread driven by the test clock: first firing
// after exactly one period, periods measured from each firing, replacement,
// stops from inside OnTimer, several objects, and the re-arm failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "platform/KivClock.h"
#include "platform/KivFaultInjection.h"
#include "syslib/KivRegistrationScope.h"
#include "syslib/KivTimerTick.h"
#include "worker_fixture.h"

using namespace KivTest;

namespace {

class Ticker : public CKivTimerTickLib {
public:
    std::map<int, int> fired;
    std::vector<int64_t> firedAtMs;
    std::function<void(int)> onTimer;
    void OnTimer(int timerId) override {
        ++fired[timerId];
        firedAtMs.push_back(KivPlatform::ClockNowMs());
        if (onTimer) onTimer(timerId);
    }
};

class TimerTickTest : public ::testing::Test {
protected:
    void SetUp() override {
        KivPlatform::TestClock::Install();
        ASSERT_TRUE(worker.StartThread(0));
    }
    void TearDown() override {
        worker.StopThread(true);
        KivPlatform::FaultInjection::Reset();
        KivPlatform::TestClock::Uninstall();
    }
    // Moves the clock and waits until the worker has served what became due.
    void Advance(int64_t ms) {
        KivPlatform::TestClock::AdvanceMs(ms);
        ASSERT_TRUE(worker.Run([] {}));
    }
    // Advances in steps of stepMs up to totalMs.
    void AdvanceBy(int64_t totalMs, int64_t stepMs) {
        for (int64_t t = 0; t < totalMs; t += stepMs) Advance(stepMs);
    }
    void OnWorker(std::function<void()> fn) { ASSERT_TRUE(worker.Run(std::move(fn))); }

    TestWorker worker;
};

} // namespace

TEST_F(TimerTickTest, FirstFiringIsExactlyOnePeriodAfterTheStart) {
    Ticker t;
    int64_t startMs = 0;
    OnWorker([&] {
        EXPECT_TRUE(t.StartTimer(1, 1000));
        startMs = KivPlatform::ClockNowMs();
    });
    Advance(999);
    EXPECT_EQ(t.fired[1], 0);
    Advance(1);
    EXPECT_EQ(t.fired[1], 1);
    AdvanceBy(3000, 500);
    EXPECT_EQ(t.fired[1], 4);
    EXPECT_EQ(t.firedAtMs, (std::vector<int64_t>{startMs + 1000, startMs + 2000, startMs + 3000,
                                                 startMs + 4000}));
    OnWorker([&] { t.StopAllTimers(); });
}

TEST_F(TimerTickTest, RestartingAnIdReplacesTheTimer) {
    Ticker t;
    OnWorker([&] {
        t.StartTimer(5, 100);
        t.StartTimer(5, 300);
        EXPECT_EQ(WaitEntryCount(), 1u);
    });
    AdvanceBy(900, 100);
    EXPECT_EQ(t.fired[5], 3);  // at 300, 600 and 900, never at 100
    OnWorker([&] { t.StopTimer(5); });
}

TEST_F(TimerTickTest, ARestartMovesTheTimerToTheTail) {
    Ticker a, b;
    std::vector<std::string> order;
    a.onTimer = [&](int) { order.push_back("a"); };
    b.onTimer = [&](int) { order.push_back("b"); };
    OnWorker([&] {
        a.StartTimer(1, 100);
        b.StartTimer(1, 100);
        a.StartTimer(1, 100);  // now registered after b
    });
    Advance(100);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
    OnWorker([&] {
        a.StopAllTimers();
        b.StopAllTimers();
    });
}

// The calling worker's entry of a timer, or null.
static const CSysThreadWaitEntry* TimerEntry(const CKivThreadNodeUI* node, int timerId) {
    for (CKivPtrList::Node* n = GetThreadTls()->waitList->entries.GetHead(); n; n = n->next) {
        auto* e = static_cast<const CSysThreadWaitEntry*>(n->data);
        if (e->isTimer && e->node == node && e->timerId == timerId) return e;
    }
    return nullptr;
}

TEST_F(TimerTickTest, ARestartAndEachFiringReArmTheSameEntry) {
    Ticker t;
    const CSysThreadWaitEntry* entry = nullptr;
    OnWorker([&] {
        t.StartTimer(1, 100);
        entry = TimerEntry(t.GetTick(), 1);
        ASSERT_NE(entry, nullptr);
        t.StartTimer(1, 200);
        EXPECT_EQ(TimerEntry(t.GetTick(), 1), entry);
        EXPECT_EQ(entry->periodMs, 200u);
        EXPECT_EQ(WaitEntryCount(), 1u);
    });
    AdvanceBy(600, 100);
    EXPECT_EQ(t.fired[1], 3);  // at 200, 400 and 600
    OnWorker([&] {
        EXPECT_EQ(TimerEntry(t.GetTick(), 1), entry);
        EXPECT_EQ(GetThreadTls()->waitList->waitSet.Timers(), 1u);
        t.StopAllTimers();
    });
}

// Three thousand timers started in a shuffled order, with ties: each round
// fires them in due order, ties in starting order, and every firing
// re-arms its timer from that firing, so the next round keeps the order.
TEST_F(TimerTickTest, ThousandsOfTimersFireInDueOrderRoundAfterRound) {
    constexpr int kCount = 3000;
    std::vector<int> periods(kCount);
    for (int i = 0; i < kCount; ++i) periods[i] = 1 + i / 2;
    std::mt19937 random(11);
    std::shuffle(periods.begin(), periods.end(), random);
    Ticker t;
    std::vector<int> order;
    t.onTimer = [&](int id) { order.push_back(id); };
    CSysRegistrationScope* scope = nullptr;
    OnWorker([&] {
        scope = new CSysRegistrationScope(kCount, "many");
        CSysScopeEntry in(scope);
        for (int i = 0; i < kCount; ++i) t.StartTimer(i, periods[i]);
        EXPECT_EQ(scope->Count(), static_cast<size_t>(kCount));
    });
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) { return periods[a] < periods[b]; });
    for (int round = 0; round < 2; ++round) {
        order.clear();
        Advance(kCount / 2);  // everything is due at once
        EXPECT_EQ(order, expected) << round;
    }
    OnWorker([&] {
        delete scope;  // takes the timers with it
        EXPECT_EQ(WaitEntryCount(), 0u);
    });
}

TEST_F(TimerTickTest, StoppingInsideOnTimerPreventsAnyFurtherFiring) {
    Ticker t;
    t.onTimer = [&](int id) {
        if (id == 5) t.StopTimer(5);
    };
    OnWorker([&] {
        t.StartTimer(5, 100);
        t.StartTimer(6, 100);
    });
    AdvanceBy(1000, 100);
    EXPECT_EQ(t.fired[5], 1);
    EXPECT_EQ(t.fired[6], 10);
    OnWorker([&] {
        EXPECT_EQ(WaitEntryCount(), 1u);
        t.StopAllTimers();
    });
}

TEST_F(TimerTickTest, RestartingInsideOnTimerTakesTheNewPeriodFromThatFiring) {
    Ticker t;
    t.onTimer = [&](int id) {
        if (t.fired[id] == 1) t.StartTimer(id, 500);
    };
    OnWorker([&] { t.StartTimer(2, 100); });
    AdvanceBy(1100, 100);  // fires at 100, then at 600 and 1100
    EXPECT_EQ(t.fired[2], 3);
    OnWorker([&] { t.StopAllTimers(); });
}

TEST_F(TimerTickTest, SameIdOnTwoObjectsAndStopAllTouchesOnlyItsOwn) {
    Ticker a, b;
    OnWorker([&] {
        a.StartTimer(1001, 100);
        a.StartTimer(2001, 100);
        b.StartTimer(1001, 200);
    });
    AdvanceBy(400, 100);
    EXPECT_EQ(a.fired[1001], 4);
    EXPECT_EQ(b.fired[1001], 2);
    OnWorker([&] { a.StopAllTimers(); });
    AdvanceBy(400, 100);
    EXPECT_EQ(a.fired[1001], 4);
    EXPECT_EQ(a.fired[2001], 4);
    EXPECT_EQ(b.fired[1001], 4);
    OnWorker([&] { b.StopAllTimers(); });
}

TEST_F(TimerTickTest, NoCatchUpAfterASlowHandler) {
    Ticker t;
    int64_t startMs = 0;
    OnWorker([&] {
        t.StartTimer(1, 100);
        startMs = KivPlatform::ClockNowMs();
    });
    // The thread was busy for ten periods: one firing, not ten.
    Advance(1000);
    EXPECT_EQ(t.fired[1], 1);
    // The next period runs from that firing.
    Advance(99);
    EXPECT_EQ(t.fired[1], 1);
    Advance(1);
    EXPECT_EQ(t.fired[1], 2);
    EXPECT_EQ(t.firedAtMs, (std::vector<int64_t>{startMs + 1000, startMs + 1100}));
    OnWorker([&] { t.StopAllTimers(); });
}

TEST_F(TimerTickTest, DeletingAnObjectWhoseFiringIsPendingPreventsTheCall) {
    auto* victim = new Ticker;
    Ticker killer;
    killer.onTimer = [&](int) {
        delete victim;
        victim = nullptr;
    };
    OnWorker([&] {
        killer.StartTimer(1, 100);  // registered first: served first
        victim->StartTimer(1, 100);
    });
    Advance(100);  // both are due; the first deletes the second
    EXPECT_EQ(killer.fired[1], 1);
    EXPECT_EQ(victim, nullptr);
    OnWorker([&] {
        EXPECT_EQ(WaitEntryCount(), 1u);
        killer.StopAllTimers();
    });
}

TEST_F(TimerTickTest, DestroyingTheObjectRemovesItsTimers) {
    OnWorker([&] {
        Ticker t;
        t.StartTimer(1, 100);
        t.StartTimer(2, 200);
        EXPECT_EQ(WaitEntryCount(), 2u);
    });
    OnWorker([&] { EXPECT_EQ(WaitEntryCount(), 0u); });
}

TEST_F(TimerTickTest, AFailedReArmReports2003AndTheTimerNeverFiresAgain) {
    TestErrorSink sink;
    ASSERT_TRUE(sink.GetErrorMain()->CreateEventWindow());
    Ticker t;
    OnWorker([&] {
        t.StartTimer(1, 100);
        t.StartTimer(2, 100);
    });
    KivPlatform::FaultInjection::FailTimerArms(1);  // the re-arm of timer 1
    Advance(100);
    AdvanceBy(500, 100);
    EXPECT_EQ(t.fired[1], 1);
    EXPECT_EQ(t.fired[2], 6);
    OnWorker([&] {
        EXPECT_EQ(WaitEntryCount(), 2u);  // still registered
        EXPECT_EQ(GetThreadTls()->waitList->lastError, 2003);
        // A start whose first arm fails registers nothing and still answers true.
        KivPlatform::FaultInjection::FailTimerArms(1);
        EXPECT_TRUE(t.StartTimer(3, 100));
        EXPECT_EQ(WaitEntryCount(), 2u);
        t.StopAllTimers();
    });
    PumpMessages();
    EXPECT_EQ(sink.Codes(), (std::vector<int>{2003, 2003}));
}

TEST_F(TimerTickTest, ZeroMsTimerFiresEveryMillisecondWithoutStarvingRecords) {
    Ticker t;
    OnWorker([&] { t.StartTimer(1, 0); });
    AdvanceBy(5, 1);
    EXPECT_EQ(t.fired[1], 5);
    OnWorker([&] { t.StopAllTimers(); });
}

TEST(TimerTick, StartingOnANonWorkerThreadRegistersNothing) {
    Ticker t;
    EXPECT_TRUE(t.StartTimer(1, 10));
    t.StopTimer(1);
    t.StopAllTimers();
    EXPECT_TRUE(t.fired.empty());
}
