// The engine on a real worker thread, its timers as that thread's timer ticks.
#include "StunTestSupport.h"

#include "syslib/KivSettings.h"
#include "syslib/KivThreadUI.h"
#include "webrtc/stun/KivStunTimerTick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace StunTest;

namespace {

class ThreadEndPoint : public CStunProcess {
public:
    explicit ThreadEndPoint(std::promise<int>& done) : CStunProcess(std::make_unique<CStunTimerTick>()), done_(done) {
        StunTexts() = {"evtj", "h6vY", kSamplePassword, "browserPasswordOf24chars"};
    }
    void SendStunRequest(const uint8_t*, size_t) override { ++requests_; }
    void SendStunResponse(const uint8_t*, size_t, const CStunAddress&) override {}
    void OnBindingRequest(const CStunAddress&) override {}
    void OnStunFailure(const std::string&) override { done_.set_value(requests_); }

private:
    std::promise<int>& done_;
    int requests_ = 0;
};

// Message 1 makes the end point on the thread and hands it the sample
// request; message 2 deletes it there.
class StunThread : public KivSystemLib::CKivThreadUILib {
public:
    ~StunThread() override { StopThread(true); }
    void OnThreadStart() override {}
    void OnThreadStop() override { ep_.reset(); }
    void OnThreadMessage(int msgId, uint64_t, uint64_t) override {
        if (msgId == 1) {
            ep_ = std::make_unique<ThreadEndPoint>(done);
            ep_->ProcessStunPacket(kSampleRequest.data(), kSampleRequest.size(), CStunAddress{0x7F000001, 5000});
        } else if (msgId == 2) {
            ep_.reset();
            deleted.set_value();
        }
    }
    std::promise<int> done;
    std::promise<void> deleted;

private:
    std::unique_ptr<ThreadEndPoint> ep_;
};

TEST(StunTimerTick, RetransmitsOnTheWorkerThreadUntilTheSchedulesEnd) {
    KivSystemLib::CKivSettings::SetOverride("stun.retransmit_interval_ms", "5");
    StunThread thread;
    ASSERT_TRUE(thread.StartThread());
    auto result = thread.done.get_future();
    ASSERT_TRUE(thread.PostThreadData(1, 0, 0));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), 6);  // the first sending and five more
    auto deleted = thread.deleted.get_future();
    ASSERT_TRUE(thread.PostThreadData(2, 0, 0));
    EXPECT_EQ(deleted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    thread.StopThread(true);
    KivSystemLib::CKivSettings::SetOverride("stun.retransmit_interval_ms", std::nullopt);
}

} // namespace
