/*
 * These tests check the time, random-number, error-text and HTTP helpers by calling them directly.
 * The HTTP tests fetch from a small loopback server that runs on its own thread and picks a canned
 * answer by the requested path. Each test builds its server first, asks it for a URL with the port
 * the system assigned, and compares the reply and error strings after the call. The fixture keeps
 * requests away from any proxy and removes the setting overrides after each test.
 */
#include "syslib/KivSysUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <ctime>

#include "platform/KivRuntime.h"
#include "syslib/KivSettings.h"

using namespace KivSystemLib;

namespace {

TEST(KivSysUtil, LocalTimeTextWritesNineteenCharacters) {
    char buf[24];
    // The filler makes stray writes visible: byte 19 must survive a successful call, and byte 0
    // must survive a refused one.
    std::memset(buf, '#', sizeof buf);
    ASSERT_TRUE(GetLocalTimeText(buf, 19));
    EXPECT_EQ(buf[19], '#'); // no terminator, nothing past the 19 characters
    const std::string text(buf, 19);
    for (size_t i = 0; i < text.size(); ++i) {
        // The expected layout is dddd-dd-ddTdd:dd:dd, with d for a digit, so the separators sit at
        // indexes 4, 7, 10, 13 and 16.
        if (i == 4 || i == 7) EXPECT_EQ(text[i], '-') << text;
        else if (i == 10) EXPECT_EQ(text[i], 'T') << text;
        else if (i == 13 || i == 16) EXPECT_EQ(text[i], ':') << text;
        else EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
    }
    std::memset(buf, '#', sizeof buf);
    EXPECT_FALSE(GetLocalTimeText(buf, 18));
    EXPECT_EQ(buf[0], '#');
    EXPECT_FALSE(GetLocalTimeText(nullptr, 19));
}

TEST(KivSysUtil, RandomIsPerThreadAndFifteenBit) {
    SeedRandom();
    bool varied = false;
    int first = GetRandom();
    for (int i = 0; i < 1000; ++i) {
        const int v = GetRandom();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        // One draw that differs from the first is enough; repeats are legitimate in a random
        // sequence.
        varied = varied || v != first;
    }
    EXPECT_TRUE(varied);

    // Two threads seeded alike give the same sequence: the state is per thread.
    auto sequence = [] {
        KivPlatform::SeedThreadRandom(99);
        std::vector<int> out;
        for (int i = 0; i < 8; ++i) out.push_back(GetRandom());
        return out;
    };
    std::vector<int> a, b;
    std::thread ta([&] { a = sequence(); });
    std::thread tb([&] { b = sequence(); });
    ta.join();
    tb.join();
    // The vectors are read only after both joins. With one shared state, the two threads would
    // draw from a common sequence and could not be relied on to match.
    EXPECT_EQ(a, b);
}

TEST(KivSysUtil, TimeNowIsTheWallClock) {
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t now = GetTimeNow();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 5);
    EXPECT_GT(now, int64_t{1600000000});
}

TEST(KivSysUtil, ErrorTexts) {
    struct Case {
        uint32_t code;
        const char* want;
    } cases[] = {
        {7, "Couldn't connect to server"},
        {28, "Timeout was reached"},
        {12345, "12345"},
        {4294967295u, "4294967295"},
    };
    // A code without a known text comes back as its decimal digits. The largest uint32_t value
    // shows that it is formatted as unsigned, since a signed conversion would give "-1".
    for (const Case& c : cases) EXPECT_STREQ(GetInternetErrorText(c.code).GetText(), c.want) << c.code;
}

// A small HTTP/1.1 server on 127.0.0.1 with canned answers by path. Each
// connection is served in turn; a path without an answer is never answered
// (the connection stays open until the client gives up).
class TestHttpServer {
public:
    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
    // reads it back. Listening starts before the thread does, so a client may connect as soon as
    // the constructor returns. If setup fails, no thread runs and the port stays 0. The answers
    // are not changed once the thread is running, so it reads them without a lock.
    explicit TestHttpServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) return;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // The order matters: the flag ends the loops, the join waits for the thread, and only then is
    // the listening socket closed, so the thread never polls a descriptor that is closed or
    // already reused.
    ~TestHttpServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int Port() const { return port_; }

private:
    // Waits in 50 ms slices so that a stop is noticed while idle. A hangup or socket error also
    // makes poll return a positive count, so true means that the next call will not block, not
    // that data has arrived.
    bool WaitReadable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void Run() {
        while (WaitReadable(fd_)) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Serve(c);
            close(c);
        }
    }

    void Serve(int c) {
        std::string request;
        char buf[2048];
        // The blank line ending the headers may be split between two reads, so the whole text
        // gathered so far is searched, not just the latest piece.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            if (!WaitReadable(c)) return;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
        }
        const size_t sp1 = request.find(' ');
        const size_t sp2 = request.find(' ', sp1 + 1);
        // For "GET /plain HTTP/1.1" the spaces are at 3 and 10, so 6 characters from index 4 give
        // "/plain". Without a second space, the rest of the text is taken.
        const std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
        auto it = answers_.find(path);
        if (it == answers_.end()) {
            // Never answer: wait until the client closes.
            while (WaitReadable(c) && recv(c, buf, sizeof buf, 0) > 0) {
            }
            return;
        }
        const std::string& answer = it->second;
        size_t sent = 0;
        while (sent < answer.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the test process. A send may also take only part of the data,
            // hence the loop.
            const ssize_t n = send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return; // the client stopped reading (body cap)
            sent += static_cast<size_t>(n);
        }
    }

    std::map<std::string, std::string> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string Answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

class KivHttpGet : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        // The pieces add up to 5000, 5000 and 2000 bytes, with the only zero byte at offset 10. It
        // is appended as a char because a string literal would end there.
        zeroBody_ = std::string(10, 'a') + '\0' + std::string(4989, 'b') + std::string(5000, 'c') +
                    std::string(2000, 'd');
    }
    // Runs even when an ASSERT leaves the test early, so a short timeout or small cap cannot carry
    // over into the next test.
    void TearDown() override {
        for (const char* key : {"http.total_timeout_ms", "http.max_body_bytes"})
            CKivSettings::SetOverride(key, std::nullopt);
    }
    std::string zeroBody_;
};

TEST_F(KivHttpGet, BodiesWhateverTheStatus) {
    TestHttpServer server({
        {"/plain", Answer("200 OK", "hello")},
        {"/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
        {"/missing", Answer("404 Not Found", "not here")},
        {"/moved", "HTTP/1.1 302 Found\r\nLocation: /plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"/zero", Answer("200 OK", zeroBody_)},
    });
    struct Case {
        const char* path;
        std::string want;
    } cases[] = {
        {"/plain", "hello"},
        {"/chunked", "hello world"},
        {"/missing", "not here"},
        {"/moved", "hello"},
        // Each 5,000-byte chunk is cut at its first zero byte.
        {"/zero", std::string(10, 'a') + std::string(5000, 'c') + std::string(2000, 'd')},
    };
    for (const Case& c : cases) {
        // Success must replace the old reply and leave the error string alone, even for a 404.
        // "/moved" has no body of its own, so "hello" shows that the redirect was followed.
        CKivString reply("old"), error("untouched");
        EXPECT_TRUE(HttpGet(server.Url(c.path).c_str(), reply, error)) << c.path;
        EXPECT_EQ(std::string(reply.GetText()), c.want) << c.path;
        EXPECT_STREQ(error.GetText(), "untouched") << c.path;

        error = "untouched";
        EXPECT_EQ(std::string(HttpGetText(server.Url(c.path).c_str(), error).GetText()), c.want);
        EXPECT_STREQ(error.GetText(), "untouched") << c.path;
    }
}

// An empty result could also mean failure, so HttpGetText clears the stale error here to let the
// caller tell the two apart. With a non-empty body it leaves the error as it was.
TEST_F(KivHttpGet, EmptyBodyIsNoError) {
    TestHttpServer server({{"/empty", Answer("200 OK", "")}});
    CKivString error("stale");
    EXPECT_STREQ(HttpGetText(server.Url("/empty").c_str(), error).GetText(), "");
    EXPECT_STREQ(error.GetText(), "");
}

TEST_F(KivHttpGet, FailuresGiveTheErrorText) {
    // A port that was just free: the connection is refused.
    int port = 0;
    {
        TestHttpServer closed({});
        port = closed.Port();
    }
    const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/";
    CKivString reply("old"), error;
    EXPECT_FALSE(HttpGet(refused.c_str(), reply, error));
    EXPECT_STREQ(reply.GetText(), "");
    EXPECT_STREQ(error.GetText(), "Couldn't connect to server");

    // Cleared so that the next check cannot pass on the text left by the previous call.
    error = "";
    EXPECT_STREQ(HttpGetText(refused.c_str(), error).GetText(), "");
    EXPECT_STREQ(error.GetText(), "Couldn't connect to server");

    // Only HTTP and HTTPS are fetched.
    EXPECT_FALSE(HttpGet("file:///etc/hostname", reply, error));
    EXPECT_STREQ(reply.GetText(), "");
    EXPECT_FALSE(error.IsEmpty());
    EXPECT_FALSE(HttpGet(nullptr, reply, error));
    EXPECT_FALSE(HttpGet("not a url", reply, error));
}

TEST_F(KivHttpGet, ServerThatNeverAnswersTimesOut) {
    CKivSettings::SetOverride("http.total_timeout_ms", "300");
    // With no answers at all, the server reads the request and stays silent, so only the 300 ms
    // limit can end the call.
    TestHttpServer server({});
    CKivString reply, error;
    EXPECT_FALSE(HttpGet(server.Url("/silent").c_str(), reply, error));
    EXPECT_STREQ(reply.GetText(), "");
    EXPECT_STREQ(error.GetText(), "Timeout was reached");
}

TEST_F(KivHttpGet, LongBodiesAreCapped) {
    const std::string big(200000, 'x');
    TestHttpServer server({{"/big", Answer("200 OK", big)}, {"/zero", Answer("200 OK", zeroBody_)}});
    CKivString reply, error;
    ASSERT_TRUE(HttpGet(server.Url("/big").c_str(), reply, error)) << error.GetText();
    // Without an override the cap is 65536 bytes, and a body cut there still counts as success.
    EXPECT_EQ(reply.GetLength(), 65536);

    CKivSettings::SetOverride("http.max_body_bytes", "10002");
    ASSERT_TRUE(HttpGet(server.Url("/big").c_str(), reply, error)) << error.GetText();
    EXPECT_EQ(reply.GetLength(), 10002);
    // The cap counts body bytes, before chunks are cut at zero bytes.
    ASSERT_TRUE(HttpGet(server.Url("/zero").c_str(), reply, error)) << error.GetText();
    // The 10002 bytes kept are 5000, 5000 and 2, which leave 10 + 5000 + 2 characters after the
    // cut. Counting after the cut would let all 7010 through.
    EXPECT_EQ(std::string(reply.GetText()), std::string(10, 'a') + std::string(5000, 'c') + "dd");
}

} // namespace
