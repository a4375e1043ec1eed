// The log: the form of a line, levels that make nothing when disabled, the
// session of the logging thread, text that cannot forge lines, and callers
// that never wait when the descriptor stops taking lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/KivLog.h"

using namespace KivPlatform;

namespace {

// The log's lines go to a pipe for the test's life.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        LogFlush();
        SetLogDescriptor(fds_[1]);
        saved_ = GetLogLevel();
    }
    void TearDown() override {
        SetLogLevel(saved_);
        SetLogSession(nullptr);
        Drain();
        SetLogDescriptor(2);
        close(fds_[0]);
        close(fds_[1]);
    }
    // Everything written so far, once the queue has been written out.
    std::string Drain() {
        LogFlush();
        char buf[65536];
        pollfd p{fds_[0], POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            const ssize_t n = read(fds_[0], buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<size_t>(n));
        }
        return text_;
    }
    int fds_[2] = {-1, -1};
    LogLevel saved_ = LogLevel::Info;
    std::string text_;
};

int g_evaluated = 0;
int Counted() { return ++g_evaluated; }

TEST_F(LogTest, LinesHaveTimeLevelSessionAndTextAndDisabledLevelsMakeNothing) {
    SetLogLevel(LogLevel::Info);
    g_evaluated = 0;
    KIV_LOG_DEBUG("not made %d", Counted());
    EXPECT_EQ(g_evaluated, 0);
    KIV_LOG_INFO("plain %d", 7);
    std::thread([] {
        SetLogSession("#12 192.0.2.7:50412");
        KIV_LOG_WARNING("from a session");
        SetLogSession(13, "192.0.2.8", 5);
        KIV_LOG_INFO("from a connection");
    }).join();
    KIV_LOG_ERROR("forged\nline\r\x1b[31m");
    const std::string out = Drain();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info plain 7\n)")))
        << out;
    EXPECT_NE(out.find(" warning [#12 192.0.2.7:50412] from a session\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" info [#13 192.0.2.8:5] from a connection\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" error forged?line??[31m\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("not made"), std::string::npos) << out;
    // The main thread has no session.
    EXPECT_EQ(out.find("] plain"), std::string::npos) << out;

    SetLogLevel(LogLevel::Debug);
    KIV_LOG_DEBUG("made %d", Counted());
    EXPECT_EQ(g_evaluated, 1);
    SetLogLevel(LogLevel::Error);
    KIV_LOG_WARNING("below error %d", Counted());
    EXPECT_EQ(g_evaluated, 1);
    const std::string all = Drain();
    EXPECT_NE(all.find(" debug made 1\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("below error"), std::string::npos) << all;
}

TEST_F(LogTest, LongTextIsCutOnOneLine) {
    SetLogLevel(LogLevel::Info);
    const std::string big(5000, 'x');
    KIV_LOG_INFO("%s", big.c_str());
    const std::string out = Drain();
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out.size();
    EXPECT_LT(out.size(), 600u);
    EXPECT_NE(out.find("xxx...\n"), std::string::npos);
}

TEST(LogLevelNames, ParseAndName) {
    struct Case {
        const char* text;
        bool ok;
        LogLevel level;
    } cases[] = {{"error", true, LogLevel::Error}, {"Warning", true, LogLevel::Warning},
                 {"INFO", true, LogLevel::Info},   {"debug", true, LogLevel::Debug},
                 {"verbose", false, LogLevel::Info}, {"", false, LogLevel::Info}};
    for (const auto& c : cases) {
        LogLevel level = LogLevel::Info;
        EXPECT_EQ(ParseLogLevel(c.text, level), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(level, c.level) << c.text;
        }
    }
    LogLevel unchanged = LogLevel::Debug;
    EXPECT_FALSE(ParseLogLevel(nullptr, unchanged));
    EXPECT_EQ(unchanged, LogLevel::Debug);
    EXPECT_STREQ(LogLevelName(LogLevel::Warning), "warning");
}

// Nobody reads the pipe: the writer thread blocks in write(2) once the pipe
// is full, the queue fills, and every further line is dropped and counted;
// no caller waits (the test would hang otherwise). Once the pipe is read
// again, the drop is reported in the log.
TEST_F(LogTest, FullQueueDropsLinesAndNeverBlocksTheCaller) {
    SetLogLevel(LogLevel::Info);
    const uint64_t before = LogDroppedLines();
    const std::string filler(400, 'y');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&filler] {
            for (int i = 0; i < 2000; ++i) KIV_LOG_INFO("%s %d", filler.c_str(), i);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(LogDroppedLines(), before);
    // Reading the pipe lets the writer go on; the queue is then written out.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[65536];
        while (!done.load()) {
            pollfd p{fds_[0], POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                const ssize_t n = read(fds_[0], buf, sizeof buf);
                if (n > 0) text_.append(buf, static_cast<size_t>(n));
            }
        }
    });
    LogFlush();
    KIV_LOG_INFO("after the drop");
    LogFlush();
    done.store(true);
    reader.join();
    const std::string out = Drain();
    EXPECT_NE(out.find("log lines dropped"), std::string::npos);
    EXPECT_NE(out.find("info after the drop\n"), std::string::npos);
}

} // namespace
