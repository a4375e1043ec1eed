// Runnables on real worker threads: delivery in order on the attached thread,
// detaching with records queued, and payload ownership on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "syslib/KivRunnableUI.h"
#include "worker_fixture.h"

using namespace KivTest;

namespace {

// Counts the living payloads. It is atomic because payloads are created on posting threads and may
// be destroyed on the worker.
std::atomic<int> g_payloadsAlive{0};

struct Payload : CKivRunnableNodeUI {
    int n;
    explicit Payload(int v) : n(v) { g_payloadsAlive.fetch_add(1); }
    ~Payload() override { g_payloadsAlive.fetch_sub(1); }
};

class Collector : public CKivRunnableUILib {
public:
    // No lock guards these two members. They are written on the attached thread, and the tests
    // read them only after a Run on that worker or after the thread was stopped.
    std::vector<std::tuple<int, uint64_t, uint64_t, int>> got;
    std::thread::id thread;
    void OnRunnable(int id, uint64_t value, uint64_t data, CKivRunnableNodeUI* payload) override {
        // A missing payload is recorded as -1. The downcast holds because these tests post no
        // other payload type than Payload.
        got.emplace_back(id, value, data, payload ? static_cast<Payload*>(payload)->n : -1);
        thread = std::this_thread::get_id();
    }
};

// A worker that can be held inside a record, so that posts pile up.
struct HeldWorker {
    TestWorker worker;
    KivPlatform::AutoResetEvent entered, release;
    HeldWorker() {
        // The handler captures this, so a HeldWorker must stay at its address while the worker
        // runs. Message id 1 is reserved for holding the thread.
        worker.onMessage = [this](int id, uint64_t, uint64_t) {
            if (id == 1) {
                entered.Set();
                release.Wait();
            }
        };
    }
    void Hold() {
        // If the post fails, the assertion leaves Hold before the wait, which nothing would then
        // end. Once Hold returns, the worker is known to be inside the handler, so later posts
        // stay queued until release is set.
        ASSERT_TRUE(worker.PostThreadData(1, 0, 0));
        entered.Wait();
    }
};

uint32_t CellCount(TestWorker& w) {
    uint32_t n = 0;
    // The count is read on the worker itself because the thread body is found through thread-local
    // data. Run takes its turn behind records queued earlier, so the result also shows that those
    // have been handled.
    w.Run([&] {
        CKivMainThreadUI* body = GetThreadTls()->body;
        std::lock_guard<std::mutex> g(body->GetShared()->cellLock);
        n = body->runnables->GetCount();
    });
    return n;
}

class RunnableTest : public ::testing::Test {
protected:
    void SetUp() override { g_payloadsAlive = 0; }
    // Each test ends with this leak check. A payload must be gone whether it was delivered,
    // dropped or refused.
    void TearDown() override { EXPECT_EQ(g_payloadsAlive.load(), 0); }
};

} // namespace

TEST_F(RunnableTest, PostsFromAnyThreadRunInOrderOnTheAttachedThread) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    Collector c;
    std::thread::id workerThread;
    ASSERT_TRUE(w.Run([&] {
        EXPECT_TRUE(c.AttachToThread());
        workerThread = std::this_thread::get_id();
    }));
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.PostRunnable(i, i + 1u, i + 2u, new Payload(i)));
    });
    // Joining before the last post fixes the order, so record 50 must arrive after the other
    // fifty.
    poster.join();
    ASSERT_TRUE(c.PostRunnable(50, 0, 0, nullptr));
    // An empty Run serves as a barrier: when it returns, the records posted before it have been
    // delivered and c.got can be read.
    ASSERT_TRUE(w.Run([] {}));
    ASSERT_EQ(c.got.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(c.got[i], std::make_tuple(i, i + 1u, i + 2u, i));
    EXPECT_EQ(std::get<3>(c.got[50]), -1);
    EXPECT_EQ(c.thread, workerThread);
    EXPECT_EQ(g_payloadsAlive.load(), 0);  // deleted after delivery
    w.Run([&] { c.Close(); });
}

TEST_F(RunnableTest, ClosedWithTenRecordsQueuedDeliversNoneAndFreesAll) {
    HeldWorker h;
    ASSERT_TRUE(h.worker.StartThread(0));
    Collector c;
    ASSERT_TRUE(h.worker.Run([&] { c.AttachToThread(); }));
    EXPECT_EQ(CellCount(h.worker), 1u);
    h.Hold();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.PostRunnable(i, 0, 0, new Payload(i)));
    // The worker is still held, so none of the ten records has been looked at yet. Closing takes
    // effect for new posts at once, while the queued payloads are freed when the worker reaches
    // their records.
    c.Close();  // from another thread than the attached one
    EXPECT_TRUE(c.IsClosed());
    auto* refused = new Payload(99);
    EXPECT_FALSE(c.PostRunnable(99, 0, 0, refused));
    delete refused;  // a refused payload stays the caller's
    h.release.Set();
    EXPECT_EQ(CellCount(h.worker), 0u);  // freed when the closing record was handled
    EXPECT_TRUE(c.got.empty());
    EXPECT_EQ(g_payloadsAlive.load(), 0);
}

// A successful post hands the payload to the queue, and the record must not need the runnable to
// be alive any more. The worker is held so that the deletion surely comes before the record is
// handled.
TEST_F(RunnableTest, DeletingARunnableRightAfterASuccessfulPostIsSafe) {
    HeldWorker h;
    ASSERT_TRUE(h.worker.StartThread(0));
    auto* c = new Collector;
    ASSERT_TRUE(h.worker.Run([&] { c->AttachToThread(); }));
    h.Hold();
    ASSERT_TRUE(c->PostRunnable(1, 0, 0, new Payload(1)));
    delete c;  // the queued record now finds a cleared cell
    h.release.Set();
    EXPECT_EQ(CellCount(h.worker), 0u);
    EXPECT_EQ(g_payloadsAlive.load(), 0);
}

TEST_F(RunnableTest, AttachingOutsideAWorkerThreadFailsAndLeavesItDetached) {
    Collector c;
    EXPECT_FALSE(c.AttachToThread());
    EXPECT_TRUE(c.IsClosed());
    // The payload lives on the stack, so a refused post that deleted it would corrupt memory.
    Payload p(1);
    EXPECT_FALSE(c.PostRunnable(1, 0, 0, &p));
}

TEST_F(RunnableTest, AttachingToAnotherThreadDropsWhatWasQueuedOnTheFirst) {
    HeldWorker first;
    TestWorker second;
    ASSERT_TRUE(first.worker.StartThread(0));
    ASSERT_TRUE(second.StartThread(0));
    Collector c;
    ASSERT_TRUE(first.worker.Run([&] { c.AttachToThread(); }));
    first.Hold();
    ASSERT_TRUE(c.PostRunnable(1, 0, 0, new Payload(1)));
    std::thread::id secondThread;
    ASSERT_TRUE(second.Run([&] {
        // Attaching again moves the runnable to the second worker. Record 1 still waits on the
        // first one and must be dropped there, since delivering it would call the runnable from a
        // thread it has left.
        EXPECT_TRUE(c.AttachToThread());
        secondThread = std::this_thread::get_id();
    }));
    ASSERT_TRUE(c.PostRunnable(2, 0, 0, new Payload(2)));
    first.release.Set();
    EXPECT_EQ(CellCount(first.worker), 0u);
    ASSERT_TRUE(second.Run([] {}));
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(std::get<0>(c.got[0]), 2);
    EXPECT_EQ(c.thread, secondThread);
    second.Run([&] { c.Close(); });
}

TEST_F(RunnableTest, ThreadEndDetachesRunnablesAndFreesQueuedPayloads) {
    HeldWorker h;
    Collector c;
    bool closedInStop = false;
    // Remembers the state seen inside the stop handler: runnables must already be detached when it
    // runs, so the handler cannot count on posting to them.
    h.worker.onStop = [&] { closedInStop = c.IsClosed(); };
    ASSERT_TRUE(h.worker.StartThread(0));
    ASSERT_TRUE(h.worker.Run([&] { c.AttachToThread(); }));
    h.Hold();
    ASSERT_TRUE(c.PostRunnable(1, 0, 0, new Payload(1)));
    // The quit lands ahead of the next posts: they are accepted and dropped.
    h.worker.GetThreadBody()->GetQueue().PostQuit(WM_SYSTHREAD_QUIT);
    ASSERT_TRUE(c.PostRunnable(2, 0, 0, new Payload(2)));
    ASSERT_TRUE(c.PostRunnable(3, 0, 0, new Payload(3)));
    h.release.Set();
    h.worker.StopThread(true);
    EXPECT_TRUE(closedInStop);
    EXPECT_TRUE(c.IsClosed());
    // Record 1 was queued ahead of the quit and is delivered. Records 2 and 3 came behind it, so
    // their posts succeeded but only their payloads are freed.
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(g_payloadsAlive.load(), 0);
    Payload p(4);
    EXPECT_FALSE(c.PostRunnable(4, 0, 0, &p));
    c.Close();  // nothing left to detach
}

// Attaching already works in the start handler, but posting does not until the thread has started.
// The refused payload remains with the handler, which is why a local object is enough.
TEST_F(RunnableTest, PostsDuringOnThreadStartAreRefused) {
    TestWorker w;
    Collector c;
    bool posted = true;
    w.onStart = [&] {
        EXPECT_TRUE(c.AttachToThread());
        Payload p(1);
        posted = c.PostRunnable(1, 0, 0, &p);
    };
    ASSERT_TRUE(w.StartThread(0));
    EXPECT_FALSE(posted);
    ASSERT_TRUE(c.PostRunnable(2, 0, 0, nullptr));
    ASSERT_TRUE(w.Run([] {}));
    EXPECT_EQ(c.got.size(), 1u);
    w.Run([&] { c.Close(); });
}

TEST_F(RunnableTest, ConcurrentPostsRacingACloseLeakNothing) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    for (int round = 0; round < 20; ++round) {
        auto* c = new Collector;
        ASSERT_TRUE(w.Run([&] { c->AttachToThread(); }));
        // The flag holds the posters back until all three exist, so that their posts overlap with
        // the Close below.
        std::atomic<bool> go{false};
        std::vector<std::thread> posters;
        for (int t = 0; t < 3; ++t)
            posters.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    auto* p = new Payload(i);
                    // Each post may fall before or after the close. A true result passes the
                    // payload on and false leaves it here, so exactly one side deletes it.
                    if (!c->PostRunnable(i, 0, 0, p)) delete p;
                }
            });
        go = true;
        c->Close();
        // The posters still call through c after it is closed, so the object may be deleted only
        // when all of them have ended.
        for (auto& t : posters) t.join();
        ASSERT_TRUE(w.Run([&] { delete c; }));
    }
    EXPECT_EQ(CellCount(w), 0u);
}
