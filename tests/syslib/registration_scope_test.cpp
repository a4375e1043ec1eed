// Registration scopes on a real worker: each owner's bound is its own, what
// an owner registers from its callbacks and runnables stays in its scope,
// and a scope that goes takes whatever its owner left behind with it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "platform/KivClock.h"
#include "platform/KivLog.h"
#include "syslib/KivRegistrationScope.h"
#include "syslib/KivRunnableUI.h"
#include "support/log_capture.h"
#include "syslib/KivSettings.h"
#include "worker_fixture.h"

using namespace KivTest;

namespace {

// A node that counts its callbacks and records the scope they ran in.
class ScopedNode : public CKivThreadNodeUI {
public:
    std::atomic<int> timerCalls{0};
    CSysRegistrationScope* seen = nullptr;
    std::function<void()> onTimer;
    void OnTimerEvent(int) override {
        seen = CurrentRegistrationScope();
        ++timerCalls;
        if (onTimer) onTimer();
    }
};

class ScopedRunnable : public CKivRunnableUILib {
public:
    CSysRegistrationScope* seen = nullptr;
    KivPlatform::AutoResetEvent delivered;
    void OnRunnable(int, uint64_t, uint64_t, CKivRunnableNodeUI*) override {
        seen = CurrentRegistrationScope();
        KIV_LOG_WARNING("delivered");
        delivered.Set();
    }
};

class ScopeBoundTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sink.GetErrorMain()->CreateEventWindow()); }
    TestErrorSink sink;
};

} // namespace

TEST_F(ScopeBoundTest, EachScopeHasItsOwnBoundBesideTheThreads) {
    KivSystemLib::CKivSettings::SetOverride("thread.max_registrations", "8");
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    KivSystemLib::CKivSettings::SetOverride("thread.max_registrations", std::nullopt);
    ScopedNode n;
    ASSERT_TRUE(w.Run([&] {
        CSysRegistrationScope a(3, "a"), b(3, "b");
        {
            CSysScopeEntry in(&a);
            for (int i = 0; i < 4; ++i) RegisterTimerWait(&n, i, 1000000, true);
            EXPECT_EQ(a.Count(), 3u);  // the fourth was refused
        }
        {
            CSysScopeEntry in(&b);
            for (int i = 10; i < 13; ++i) RegisterTimerWait(&n, i, 1000000, true);
            EXPECT_EQ(b.Count(), 3u);  // a full neighbour takes nothing from it
        }
        // Outside any scope, the thread's own bound of 8 is untouched by the six above.
        for (int i = 20; i < 28; ++i) RegisterTimerWait(&n, i, 1000000, true);
        EXPECT_EQ(WaitEntryCount(), 14u);
        RegisterTimerWait(&n, 28, 1000000, true);
        EXPECT_EQ(WaitEntryCount(), 14u);
        // A removal gives the place back to its own scope.
        {
            CSysScopeEntry in(&a);
            UnregisterTimerWait(0, &n);
            EXPECT_EQ(a.Count(), 2u);
            RegisterTimerWait(&n, 5, 1000000, true);
            EXPECT_EQ(a.Count(), 3u);
        }
        UnregisterTimerWait(-1, &n);
        EXPECT_EQ(a.Count() + b.Count(), 0u);
    }));
    PumpMessages();
    EXPECT_EQ(sink.Codes(), (std::vector<int>{2004, 2004}));
}

TEST(RegistrationScope, CallbacksAndDeliveriesRunInTheScopeTheyWereMadeIn) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    LogCapture log;
    CSysRegistrationScope* scope = nullptr;
    ScopedNode n, later;
    ScopedRunnable r;
    ASSERT_TRUE(w.Run([&] {
        scope = new CSysRegistrationScope(16, "#7 192.0.2.1:5000");
        CSysScopeEntry in(scope);
        // What the timer registers from its callback joins the same scope.
        n.onTimer = [&] {
            RegisterTimerWait(&later, 2, 1000000, true);
            UnregisterTimerWait(1, &n);
        };
        RegisterTimerWait(&n, 1, 1, true);
        EXPECT_TRUE(r.AttachToThread());
    }));
    EXPECT_EQ(CurrentRegistrationScope(), nullptr);  // nothing leaks to another thread
    const int64_t until = KivPlatform::ClockNowMs() + 5000;
    while (n.timerCalls.load() == 0 && KivPlatform::ClockNowMs() < until) usleep(1000);
    ASSERT_EQ(n.timerCalls.load(), 1);
    ASSERT_TRUE(w.Run([&] {
        EXPECT_EQ(n.seen, scope);
        EXPECT_EQ(scope->Count(), 1u);  // the callback's own timer, in the scope
        EXPECT_EQ(CurrentRegistrationScope(), nullptr);  // records of the thread run outside it
    }));
    ASSERT_TRUE(r.PostRunnable(1, 0, 0, nullptr));
    ASSERT_TRUE(r.delivered.WaitMs(5000));
    ASSERT_TRUE(w.Run([&] { EXPECT_EQ(r.seen, scope); }));
    // The delivery's log line names the scope.
    EXPECT_NE(log.Text().find("[#7 192.0.2.1:5000] delivered"), std::string::npos) << log.Text();

    // The owner goes without removing its timer: the scope takes it, says
    // so, and a delivery after it runs outside any scope.
    ASSERT_TRUE(w.Run([&] {
        const uint64_t before = WaitEntryCount();
        delete scope;
        scope = nullptr;
        EXPECT_EQ(WaitEntryCount(), before - 1);
    }));
    EXPECT_NE(log.Text().find("1 registrations were still left"), std::string::npos) << log.Text();
    ASSERT_TRUE(r.PostRunnable(1, 0, 0, nullptr));
    ASSERT_TRUE(r.delivered.WaitMs(5000));
    ASSERT_TRUE(w.Run([&] { EXPECT_EQ(r.seen, nullptr); }));
    r.Close();
}
