// An apartment's message windows: posts from many threads run only on the
// window's own thread, in each poster's order, and only once that thread pumps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/KivMessageWindow.h"
#include "platform/com/KivComRuntime.h"

namespace {

constexpr std::uint32_t kWork = 0x8001;
constexpr std::uint32_t kStop = 0x8002;
constexpr int kPosters = 4;
constexpr int kPerPoster = 500;

// Has no lock: only the owner's pump should write to it, and the checks run on the owner itself or
// after the owner has been joined.
struct SWindowLog {
    std::thread::id owner;
    std::vector<std::pair<int, int>> got;  // (poster, sequence), touched on the owner only
    int wrongThread = 0;
};

// Runs inside DispatchWindowMessage. The user pointer is the log given when the window was
// created, so the log must outlive the window. For work messages wparam carries the poster and
// lparam its sequence number.
void Proc(KivPlatform::WindowId, std::uint32_t code, std::uint64_t wparam, std::uint64_t lparam, void* user)
{
    auto* log = static_cast<SWindowLog*>(user);
    if (std::this_thread::get_id() != log->owner)
        ++log->wrongThread;
    if (code == kStop)
        KivPlatform::PostQuitToCurrentThread();
    else if (code == kWork)
        log->got.emplace_back(static_cast<int>(wparam), static_cast<int>(lparam));
}

// Posters may interleave freely, but each one's numbers must rise by one from 0. The order (0,0),
// (2,0), (0,1) passes, while (0,1) before (0,0) fails.
void ExpectInPostingOrder(const SWindowLog& log)
{
    EXPECT_EQ(log.wrongThread, 0);
    ASSERT_EQ(log.got.size(), static_cast<size_t>(kPosters * kPerPoster));
    int next[kPosters] = {};
    for (auto [poster, seq] : log.got) {
        // Checked before poster is used as an index into next.
        ASSERT_GE(poster, 0);
        ASSERT_LT(poster, kPosters);
        EXPECT_EQ(seq, next[poster]) << "poster " << poster;
        next[poster] = seq + 1;
    }
}

} // namespace

TEST(ComWindow, PostsFromFourThreadsRunOnTheOwnerInOrder)
{
    ASSERT_TRUE(KivCom::SUCCEEDED(KivCom::CoInitializeEx(nullptr, KivCom::COINIT_APARTMENTTHREADED)));
    SWindowLog here;
    here.owner = std::this_thread::get_id();
    KivPlatform::WindowId mine = KivPlatform::CreateMessageWindow(&Proc, &here);
    ASSERT_NE(mine, 0u);

    // A second apartment thread with a window of its own, pumping all along.
    SWindowLog there;
    std::atomic<KivPlatform::WindowId> theirs{0};
    std::thread other([&] {
        KivCom::CoInitializeEx(nullptr, KivCom::COINIT_APARTMENTTHREADED);
        // Set before the window exists, so Proc always has an owner to compare with.
        there.owner = std::this_thread::get_id();
        KivPlatform::WindowId w = KivPlatform::CreateMessageWindow(&Proc, &there);
        // Publishing the id tells the waiting test thread that the window can receive posts.
        theirs = w;
        KivPlatform::Message m;
        while (KivPlatform::GetNextMessage(m))
            KivPlatform::DispatchWindowMessage(m);
        KivPlatform::DestroyMessageWindow(w);
        KivCom::CoUninitialize();
    });
    while (theirs == 0)
        std::this_thread::yield();

    std::vector<std::thread> posters;
    std::atomic<int> refused{0};
    for (int p = 0; p < kPosters; ++p) {
        // p is copied because the loop variable changes while the threads run.
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                for (KivPlatform::WindowId w : {mine, theirs.load()})
                    if (KivPlatform::PostWindowMessage(w, kWork, static_cast<std::uint64_t>(p),
                                                       static_cast<std::uint64_t>(i)) != KivPlatform::PostResult::Ok)
                        ++refused;
            }
        });
    }
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(here.got.empty());  // nothing runs before the owner pumps

    // Posted after all posters have been joined, so it queues behind their 2000 messages and the
    // loop below handles every one before it ends.
    ASSERT_EQ(KivPlatform::PostWindowMessage(mine, kStop, 0, 0), KivPlatform::PostResult::Ok);
    KivPlatform::Message m;
    while (KivPlatform::GetNextMessage(m))
        KivPlatform::DispatchWindowMessage(m);
    ExpectInPostingOrder(here);

    ASSERT_EQ(KivPlatform::PostWindowMessage(theirs, kStop, 0, 0), KivPlatform::PostResult::Ok);
    // Joining makes the other thread's writes to its log visible here, so the log is read only
    // afterwards.
    other.join();
    ExpectInPostingOrder(there);

    EXPECT_TRUE(KivPlatform::DestroyMessageWindow(mine));
    // The id of a destroyed window is still accepted as an argument and answered with Closed.
    EXPECT_EQ(KivPlatform::PostWindowMessage(mine, kWork, 0, 0), KivPlatform::PostResult::Closed);
    KivCom::CoUninitialize();
}
