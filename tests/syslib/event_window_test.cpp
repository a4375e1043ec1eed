// Dispatcher errors through the event window: dropped without a window,
// delivered in order only while the owner pumps, flushed on destroy, and the
// fixed texts.
#include <gtest/gtest.h>

#include <thread>

#include "syslib/KivDispatcherError.h"
#include "worker_fixture.h"

using namespace KivTest;

TEST(DispatcherErrorText, TableAndUnknownCodes) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {1001, "Unable to bind socket addr or IP"},
        {1002, "Failed to allocate socket port or provided value of listen IP or port is already in use"},
        {1003, "General socket or network failure"},
        {2001, "Unable to attach to dispatcher"},
        {2002, "Unable to select a dispatcher"},
        {2003, "Unable to create time dispatcher"},
        {2004, "Unable to create wait to dispatcher"},
        {2005, "Process dispatcher has failed to process messages"},
        {7, "Unknown dispatcher Error Code: 7"},
        {0, "Unknown dispatcher Error Code: 0"},
        {-3, "Unknown dispatcher Error Code: -3"},
        {2006, "Unknown dispatcher Error Code: 2006"},
    };
    for (const Case& c : cases) EXPECT_STREQ(GetDispatcherErrorText(c.code).GetText(), c.text) << c.code;
}

TEST(EventWindow, ErrorsAreDroppedBeforeTheWindowExistsAndAfterItIsDestroyed) {
    TestErrorSink sink;
    PostDispatcherError(2002);  // no window yet
    ASSERT_TRUE(sink.GetErrorMain()->CreateEventWindow());
    PostDispatcherError(2003);
    PumpMessages();
    sink.GetErrorMain()->DestroyEventWindow();
    PostDispatcherError(2004);  // window gone
    PumpMessages();
    EXPECT_EQ(sink.Codes(), (std::vector<int>{2003}));
    EXPECT_EQ(sink.GetErrorMain()->GetEventWindow()->GetWindow(), 0u);
}

TEST(EventWindow, ErrorsFromWorkersArriveInOrderOnlyWhenTheOwnerPumps) {
    TestErrorSink sink;
    ASSERT_TRUE(sink.GetErrorMain()->CreateEventWindow());
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    ASSERT_TRUE(w.Run([] {
        for (int code : {2002, 2003, 7, 2005}) PostDispatcherError(code);
    }));
    EXPECT_TRUE(sink.reports.empty());  // nothing runs until this thread pumps
    PumpMessages();
    EXPECT_EQ(sink.reports, (std::vector<ErrorReport>{
                                {"DispatcherFunc", "Unable to select a dispatcher", 2002},
                                {"DispatcherFunc", "Unable to create time dispatcher", 2003},
                                {"DispatcherFunc", "Unknown dispatcher Error Code: 7", 7},
                                {"DispatcherFunc", "Process dispatcher has failed to process messages", 2005},
                            }));
}

TEST(EventWindow, DestroyEventWindowDeliversWhatIsPendingFirst) {
    TestErrorSink sink;
    ASSERT_TRUE(sink.GetErrorMain()->CreateEventWindow());
    std::thread([] { PostDispatcherError(1001); }).join();
    PostDispatcherError(1003);
    sink.GetErrorMain()->DestroyEventWindow();
    EXPECT_EQ(sink.Codes(), (std::vector<int>{1001, 1003}));
    // Creating the window again (a second Initialize) flushes the old one too.
    ASSERT_TRUE(sink.GetErrorMain()->CreateEventWindow());
    PostDispatcherError(1002);
    ASSERT_TRUE(sink.GetErrorMain()->CreateEventWindow());
    EXPECT_EQ(sink.Codes(), (std::vector<int>{1001, 1003, 1002}));
    PostDispatcherError(2001);
    PumpMessages();
    EXPECT_EQ(sink.Codes(), (std::vector<int>{1001, 1003, 1002, 2001}));
}

TEST(EventWindow, WithTwoSinksTheNewestIsCurrentAndDestroyingEitherEndsDelivery) {
    auto* older = new TestErrorSink;
    ASSERT_TRUE(older->GetErrorMain()->CreateEventWindow());
    TestErrorSink newer;
    EXPECT_EQ(CKivErrorMainUI::GetCurrent(), newer.GetErrorMain());
    PostDispatcherError(2002);  // the newest has no window yet: dropped
    ASSERT_TRUE(newer.GetErrorMain()->CreateEventWindow());
    PostDispatcherError(2003);
    PumpMessages();
    EXPECT_TRUE(older->reports.empty());
    EXPECT_EQ(newer.Codes(), (std::vector<int>{2003}));

    delete older;  // destroying the older one ends delivery to the newer too
    EXPECT_EQ(CKivErrorMainUI::GetCurrent(), nullptr);
    PostDispatcherError(2004);
    PumpMessages();
    EXPECT_EQ(newer.Codes(), (std::vector<int>{2003}));
}

TEST(EventWindow, ASinkDestroyedWithErrorsPendingFreesThemWithoutACall) {
    // The derived sink is gone when its base destructor flushes the window:
    // pending records are freed, not delivered (LeakSanitizer checks the free).
    struct Counting : CKivErrorUILib {
        int* calls;
        void OnErrorMsg(const char*, const char*, int) override { ++*calls; }
    };
    int calls = 0;
    auto* sink = new Counting;
    sink->calls = &calls;
    ASSERT_TRUE(sink->GetErrorMain()->CreateEventWindow());
    PostDispatcherError(2003);
    PostDispatcherError(2004);
    delete sink;
    EXPECT_EQ(calls, 0);
    PumpMessages();
    EXPECT_EQ(calls, 0);
}

TEST(EventWindow, AWindowWhoseThreadEndedUnpumpedFreesItsRecords) {
    TestErrorSink* sink = nullptr;
    std::thread host([&] {
        sink = new TestErrorSink;
        ASSERT_TRUE(sink->GetErrorMain()->CreateEventWindow());
        PostDispatcherError(2002);
        PostDispatcherError(2003);
        // The host thread ends without pumping or destroying the window.
    });
    host.join();
    PostDispatcherError(2004);  // the window still exists, its queue is closed
    EXPECT_TRUE(sink->reports.empty());
    delete sink;  // not on the window's thread: nothing left to deliver
}
