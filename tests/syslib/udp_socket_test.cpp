#include "syslib/KivSocketLibUDP.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/KivMessageWindow.h"
#include "platform/KivThread.h"
#include "syslib/KivDispatcherError.h"
#include "syslib/KivEventWindowUI.h"
#include "syslib/KivPortPoolUDP.h"
#include "syslib/KivLocalAddress.h"
#include "syslib/KivRouteLookup.h"
#include "syslib/KivSettings.h"
#include "syslib/KivStringList.h"
#include "support/udp_peer.h"

using namespace KivSocketLib;
using namespace KivSystemLib;

namespace {

// ---- helpers ------------------------------------------------------------------

constexpr int kRunOnWorker = -9101;

// A one-way signal whose Set holds the lock while it notifies, so that the
// waiter may destroy it as soon as it wakes.
class Signal {
public:
    void Set() {
        std::lock_guard<std::mutex> g(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    // Waits up to ms for Set and consumes it; false on time-out.
    bool WaitMs(int ms) {
        std::unique_lock<std::mutex> g(mutex_);
        const bool ok = cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return set_; });
        set_ = false;
        return ok;
    }
    void Wait() {
        std::unique_lock<std::mutex> g(mutex_);
        cv_.wait(g, [this] { return set_; });
        set_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

struct RunRequest {
    std::function<void()> fn;
    Signal done;
};

// A worker thread that runs functions handed to it and waits for them.
class Worker : public CKivThreadUILib {
public:
    ~Worker() override { StopThread(true); }
    void Run(std::function<void()> fn) {
        RunRequest req;
        req.fn = std::move(fn);
        ASSERT_TRUE(PostThreadData(kRunOnWorker, reinterpret_cast<uint64_t>(&req), 0));
        req.done.Wait();
    }
    void OnThreadStart() override {}
    void OnThreadStop() override {}
    void OnThreadMessage(int id, uint64_t value, uint64_t) override {
        if (id != kRunOnWorker) return;
        auto* req = reinterpret_cast<RunRequest*>(value);
        req->fn();
        req->done.Set();
    }
    void OnThreadDataDropped(int id, uint64_t value, uint64_t) override {
        if (id == kRunOnWorker) reinterpret_cast<RunRequest*>(value)->done.Set();
    }
};

// Dispatcher errors, delivered on the test thread by Codes().
class ErrorSink : public CKivErrorUILib {
public:
    ErrorSink() { EXPECT_TRUE(GetErrorMain()->CreateEventWindow()); }
    void OnErrorMsg(const char* funcName, const char* errorMsg, int errorCode) override {
        EXPECT_STREQ(funcName, "DispatcherFunc");
        EXPECT_EQ(std::string(errorMsg), GetDispatcherErrorText(errorCode).GetText());
        codes_.push_back(errorCode);
    }
    // Every error posted so far (the posts are complete when the opening call
    // has returned), then forgets them.
    std::vector<int> Codes() {
        KivPlatform::Message m;
        while (KivPlatform::PeekNextMessage(m)) KivPlatform::DispatchWindowMessage(m);
        std::vector<int> out;
        out.swap(codes_);
        return out;
    }

private:
    std::vector<int> codes_;
};

// A socket that only collects what OnReceive sees.
class TestSocket : public CKivSocketLibUDP {
public:
    struct Datagram {
        std::string data;
        std::string fromIP;
        uint32_t fromAddr;
        int fromPort;
        uint32_t thread;
    };
    void OnReceive() override {
        // Bounded per readiness: the wait calls again while more are queued.
        for (int i = 0; i < kMaxDatagramsPerReadiness; ++i) {
            char buf[2048];
            char ip[kAddressTextSize] = {};
            uint32_t addr = 0;
            int port = 0;
            int len = 0;
            if (!ReceiveFrom(buf, sizeof buf, false, ip, &addr, &port, &len)) break;
            std::lock_guard<std::mutex> g(lock);
            received.push_back({std::string(buf, static_cast<size_t>(len)), ip, addr, port,
                                KivPlatform::CurrentThreadId()});
            arrived.Set();
        }
    }
    std::mutex lock;
    std::vector<Datagram> received;
    Signal arrived;
};

// A plain loopback socket on the other end.
class Peer {
public:
    // Bound to port (0: any); Port() is 0 when that port could not be had.
    explicit Peer(uint32_t bindAddr = htonl(INADDR_LOOPBACK), int port = 0) : sock_(port, bindAddr) {
        if (!sock_.Ok()) {
            EXPECT_NE(port, 0) << "a port of the kernel's choice";
        }
    }
    int Port() const { return sock_.Port(); }
    void SendTo(int port, const std::string& data) {
        EXPECT_EQ(sock_.SendTo(port, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // The next datagram, waiting up to 5 s; "<none>" when nothing came.
    std::string Receive(int waitMs = 5000) {
        if (!sock_.WaitReadable(waitMs)) return "<none>";
        char buf[4096];
        const ssize_t n = sock_.Recv(buf, sizeof buf);
        return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
    }

private:
    KivTest::LoopbackUdp sock_;
};

// Waits up to 5 s for the socket to become readable.
bool WaitReadable(const CKivSocketLibUDP& s) {
    pollfd p{s.GetSocket(), POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

std::vector<uint16_t> Sorted(std::vector<uint16_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<uint16_t> EvenRange(int lo, int hi) {
    std::vector<uint16_t> v;
    for (int p = lo; p <= hi; p += 2) v.push_back(static_cast<uint16_t>(p));
    return v;
}

uint64_t WaitEntries() {
    CSysThreadTls* tls = GetThreadTls();
    return tls && tls->waitList ? tls->waitList->entries.GetCount() : 0;
}

class UdpSocket : public ::testing::Test {
protected:
    void TearDown() override { SetPortPoolUDP(-1, -1); }
};

// ---- the port pool ------------------------------------------------------------

TEST(PortPool, ContentsOfRanges) {
    struct Case {
        int min, max;
        bool exists;
        std::vector<uint16_t> ports;
    } cases[] = {
        {100, 1030, true, {1024, 1026, 1028, 1030}},
        {60000, 70000, true, EvenRange(60000, 65534)},
        {1024, 65535, true, EvenRange(1024, 65534)},  // the default pool
        {1025, 1025, true, {}},                       // exists, but empty
        {2001, 2003, true, {2002}},                   // odd bounds
        {3000, 2000, true, {}},
        {-1, -1, false, {}},
    };
    for (const Case& c : cases) {
        CKivPortPoolUDP pool;
        pool.Set(c.min, c.max);
        EXPECT_EQ(pool.Exists(), c.exists) << c.min << ".." << c.max;
        EXPECT_EQ(Sorted(pool.Ports()), c.ports) << c.min << ".." << c.max;
        EXPECT_EQ(pool.Cursor(), 0u);
    }
    CKivPortPoolUDP pool;
    pool.Set(1024, 65535);
    EXPECT_EQ(pool.Ports().size(), 32256u);
    EXPECT_NE(pool.Ports(), EvenRange(1024, 65534)) << "the default pool is not shuffled";
}

TEST(PortPool, ReshufflesAfterTheLastPortAndRestarts) {
    CKivPortPoolUDP pool;
    uint16_t port = 0;
    EXPECT_FALSE(pool.Take(port)) << "no pool yet";
    pool.EnsureExists();
    EXPECT_EQ(pool.Ports().size(), 32256u);

    pool.Set(40000, 40014);
    const std::vector<uint16_t> all = EvenRange(40000, 40014);
    for (int round = 0; round < 3; ++round) {
        std::vector<uint16_t> taken;
        for (size_t i = 0; i < all.size(); ++i) {
            ASSERT_TRUE(pool.Take(port));
            taken.push_back(port);
        }
        EXPECT_EQ(Sorted(taken), all) << "round " << round << " hands out every port once";
        EXPECT_EQ(pool.Cursor(), all.size());
    }
    ASSERT_TRUE(pool.Take(port));
    EXPECT_EQ(pool.Cursor(), 1u) << "reshuffled and restarted from the first position";

    pool.Set(1025, 1025);
    EXPECT_FALSE(pool.Take(port));
    pool.Set(-1, -1);
    EXPECT_FALSE(pool.Take(port));
}

TEST_F(UdpSocket, PooledOpensTakeEvenPortsAndComeRoundAgain) {
    ErrorSink errors;
    SetPortPoolUDP(41000, 41006);
    TestSocket s[4];
    std::set<int> ports;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(s[i].Open(nullptr, i % 2 ? -1 : 0));
        const int p = s[i].GetBoundPort();
        EXPECT_EQ(p % 2, 0);
        EXPECT_GE(p, 41000);
        EXPECT_LE(p, 41006);
        ports.insert(p);
    }
    EXPECT_EQ(ports.size(), 4u);
    EXPECT_TRUE(errors.Codes().empty());

    // Every port of the pool has been handed out: the next open reshuffles and
    // tries the same ports again; the three that are in use fail with 1002
    // each until it meets the one that was freed.
    const int freed = s[2].GetBoundPort();
    s[2].Close();
    EXPECT_EQ(s[2].GetSocket(), -1);
    TestSocket again;
    ASSERT_TRUE(again.Open("", -1));
    EXPECT_EQ(again.GetBoundPort(), freed);
    const std::vector<int> codes = errors.Codes();
    EXPECT_LE(codes.size(), 3u);
    for (int c : codes) EXPECT_EQ(c, kSocketErrAddressInUse);
    EXPECT_EQ(again.GetLastOpenError(), codes.empty() ? 0 : kSocketErrAddressInUse);
}

TEST_F(UdpSocket, PooledOpenGivesUpAfter1024Attempts) {
    ErrorSink errors;
    // A pool of two even ports, both held by plain sockets.
    std::unique_ptr<Peer> busyA, busyB;
    int lo = 0;
    for (int candidate = 45000; candidate < 46000 && !busyB; candidate += 4) {
        busyA = std::make_unique<Peer>(htonl(INADDR_ANY), candidate);
        busyB = std::make_unique<Peer>(htonl(INADDR_ANY), candidate + 2);
        if (busyA->Port() != candidate || busyB->Port() != candidate + 2) busyB.reset();
        lo = candidate;
    }
    ASSERT_TRUE(busyB) << "no two free even ports";
    CKivSocketLibUDP::SetPortRange(lo, lo + 2);
    TestSocket s;
    EXPECT_FALSE(s.Open(nullptr, -1));
    const std::vector<int> codes = errors.Codes();
    EXPECT_EQ(codes.size(), static_cast<size_t>(kPooledOpenAttempts)) << "one error per attempt";
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kSocketErrAddressInUse),
              static_cast<long>(codes.size()));
    EXPECT_EQ(s.GetLastOpenError(), kSocketErrAddressInUse);
    EXPECT_EQ(s.GetBoundPort(), -1);
    EXPECT_EQ(s.GetSocket(), -1);
}

TEST_F(UdpSocket, PooledOpenGoesOnPastAPortInUse) {
    ErrorSink errors;
    Peer busy(htonl(INADDR_ANY));
    const int lo = busy.Port() - busy.Port() % 2;  // the busy port and its even neighbour
    CKivSocketLibUDP::SetPortRange(lo, lo + 3);
    const std::set<int> pool = {lo, lo + 2};
    for (int round = 0; round < 8; ++round) {
        TestSocket s;
        ASSERT_TRUE(s.Open(nullptr, -1));
        EXPECT_TRUE(pool.count(s.GetBoundPort())) << s.GetBoundPort();
        EXPECT_NE(s.GetBoundPort(), busy.Port());
        const std::vector<int> codes = errors.Codes();
        EXPECT_LE(codes.size(), 2u) << "the busy port, once before and once after a reshuffle";
        for (int c : codes) EXPECT_EQ(c, kSocketErrAddressInUse);
    }
}

TEST_F(UdpSocket, PooledOpenOnAnEmptyPoolFailsAtOnce) {
    ErrorSink errors;
    SetPortPoolUDP(1025, 1025);
    TestSocket s;
    EXPECT_FALSE(s.Open(nullptr, -1));
    EXPECT_EQ(errors.Codes(), std::vector<int>{kSocketErrAddressInUse});
    EXPECT_EQ(s.GetLastOpenError(), kSocketErrAddressInUse);
    EXPECT_EQ(s.GetBoundPort(), -1);
    EXPECT_EQ(s.GetSocket(), -1);

    // A freed pool is rebuilt with the default range by the next pooled open.
    SetPortPoolUDP(-1, -1);
    ASSERT_TRUE(s.Open(nullptr, 0));
    EXPECT_GE(s.GetBoundPort(), 1024);
    EXPECT_EQ(s.GetBoundPort() % 2, 0);
    EXPECT_TRUE(CKivPortPoolUDP::Process().Exists());
}

TEST_F(UdpSocket, ConcurrentPooledOpensGetDistinctPorts) {
    SetPortPoolUDP(30000, 39998);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;  // below the 63 registrations of a thread
    Worker workers[kThreads];
    std::vector<std::unique_ptr<TestSocket>> sockets[kThreads];
    for (Worker& w : workers) ASSERT_TRUE(w.StartThread());
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t) {
        starters.emplace_back([&, t] {
            workers[t].Run([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    sockets[t].push_back(std::make_unique<TestSocket>());
                    EXPECT_TRUE(sockets[t].back()->Open(nullptr, -1));
                }
                EXPECT_EQ(WaitEntries(), static_cast<uint64_t>(kPerThread));
            });
        });
    }
    for (std::thread& t : starters) t.join();
    std::set<int> ports;
    for (auto& list : sockets)
        for (auto& s : list) {
            EXPECT_EQ(s->GetBoundPort() % 2, 0);
            ports.insert(s->GetBoundPort());
        }
    EXPECT_EQ(ports.size(), static_cast<size_t>(kThreads * kPerThread));
    for (int t = 0; t < kThreads; ++t) {
        workers[t].Run([&, t] {
            sockets[t].clear();  // destroyed on their own thread
            EXPECT_EQ(WaitEntries(), 0u);
        });
    }
}

// ---- open errors --------------------------------------------------------------

TEST_F(UdpSocket, OpenErrorsOnAGivenPort) {
    ErrorSink errors;
    Peer busy(htonl(INADDR_ANY));  // holds a port on all interfaces
    struct Case {
        const char* what;
        const char* localIP;
        int port;
        int error;
    } cases[] = {
        {"port in use", nullptr, busy.Port(), kSocketErrAddressInUse},
        {"port in use on loopback", "127.0.0.1", busy.Port(), kSocketErrAddressInUse},
        {"address not on this machine", "192.0.2.1", 0 /* replaced below */, kSocketErrBindAddress},
        {"port above 65535", nullptr, 70000, kSocketErrGeneral},
        {"negative port", nullptr, -7, kSocketErrGeneral},
    };
    for (Case c : cases) {
        if (c.error == kSocketErrBindAddress) c.port = busy.Port() + 1;
        TestSocket s;
        EXPECT_FALSE(s.Open(c.localIP, c.port)) << c.what;
        EXPECT_EQ(errors.Codes(), std::vector<int>{c.error}) << c.what << ": one attempt, one error";
        EXPECT_EQ(s.GetLastOpenError(), c.error) << c.what;
        EXPECT_EQ(s.GetBoundPort(), -1) << c.what;
        EXPECT_EQ(s.GetSocket(), -1) << c.what;
    }

    // A failed open of an open socket leaves it closed, bound port -1.
    TestSocket s;
    ASSERT_TRUE(s.Open("127.0.0.1", -1));
    EXPECT_FALSE(s.Open(nullptr, busy.Port()));
    EXPECT_EQ(s.GetSocket(), -1);
    EXPECT_EQ(s.GetBoundPort(), -1);
    EXPECT_EQ(errors.Codes(), std::vector<int>{kSocketErrAddressInUse});
}

// A thread at its bound of registrations: the open fails with 2004 at the
// first port (no pooled retries), and no socket is left open unwatched.
TEST_F(UdpSocket, OpenOnAThreadAtItsRegistrationBoundFailsAndLeavesNoSocket) {
    struct Timers : CKivThreadNodeUI {
        void OnSocketEvent() override {}
        void OnTimerEvent(int) override {}
    } timers;
    CKivSettings::SetOverride("thread.max_registrations", "8");  // the least bound
    Worker worker;
    ASSERT_TRUE(worker.StartThread());  // the bound is read when the thread starts
    CKivSettings::SetOverride("thread.max_registrations", std::nullopt);
    ErrorSink errors;
    TestSocket s;
    worker.Run([&] {
        for (int i = 0; i < 8; ++i) RegisterTimerWait(&timers, i, 1000000, true);
        for (int port : {-1, 0}) {
            EXPECT_FALSE(s.Open("127.0.0.1", port)) << port;
            EXPECT_EQ(s.GetLastOpenError(), kDispatcherErrWait) << port;
            EXPECT_EQ(s.GetSocket(), -1) << port;
            EXPECT_EQ(s.GetBoundPort(), -1) << port;
        }
        EXPECT_EQ(WaitEntries(), 8u);
        UnregisterTimerWait(-1, &timers);
        EXPECT_TRUE(s.Open("127.0.0.1", -1));  // room again
        s.Close();
    });
    EXPECT_EQ(errors.Codes(), (std::vector<int>{kDispatcherErrWait, kDispatcherErrWait}));
}

// ---- receiving ------------------------------------------------------------------

TEST_F(UdpSocket, OnReceiveRunsOnTheOpeningWorkerThread) {
    Worker worker;
    ASSERT_TRUE(worker.StartThread());
    auto s = std::make_unique<TestSocket>();
    uint32_t workerThread = 0;
    worker.Run([&] {
        ASSERT_TRUE(s->Open("127.0.0.1", 0));
        workerThread = KivPlatform::CurrentThreadId();
        EXPECT_EQ(WaitEntries(), 1u);
    });
    Peer peer;
    // More than one readiness' worth: every datagram still arrives.
    const int count = kMaxDatagramsPerReadiness * 3;
    for (int i = 0; i < count; ++i) peer.SendTo(s->GetBoundPort(), "d" + std::to_string(i));
    for (;;) {
        {
            std::lock_guard<std::mutex> g(s->lock);
            if (s->received.size() >= static_cast<size_t>(count)) break;
        }
        ASSERT_TRUE(s->arrived.WaitMs(5000)) << "datagrams stopped arriving";
    }
    {
        std::lock_guard<std::mutex> g(s->lock);
        for (int i = 0; i < count; ++i) {
            const TestSocket::Datagram& d = s->received[static_cast<size_t>(i)];
            EXPECT_EQ(d.data, "d" + std::to_string(i));
            EXPECT_EQ(d.thread, workerThread);
            EXPECT_EQ(d.fromIP, "127.0.0.1");
            EXPECT_EQ(d.fromAddr, htonl(INADDR_LOOPBACK));
            EXPECT_EQ(d.fromPort, peer.Port());
        }
    }
    worker.Run([&] {
        s->Close();
        EXPECT_EQ(WaitEntries(), 0u);
        ASSERT_TRUE(s->Open(nullptr, -1));
        EXPECT_EQ(WaitEntries(), 1u);
        s.reset();  // the destructor removes the entry on this thread
        EXPECT_EQ(WaitEntries(), 0u);
    });
}

TEST_F(UdpSocket, ReceiveFromTruncationEmptyDatagramsAndPeek) {
    TestSocket s;  // on the test thread: no wait loop, reads are direct
    ASSERT_TRUE(s.Open("127.0.0.1", -1));
    Peer peer;
    const int to = s.GetBoundPort();
    const std::string big(2000, 'B');

    char buf[1500];
    char ip[kAddressTextSize];
    uint32_t addr = 0;
    int port = 0;
    int len = -1;
    auto read = [&](bool peek, int size = 1500) {
        std::memset(ip, 0, sizeof ip);
        len = -1;
        return s.ReceiveFrom(buf, size, peek, ip, &addr, &port, &len);
    };
    auto text = [&] { return std::string(buf, static_cast<size_t>(len)); };

    EXPECT_FALSE(read(false)) << "nothing queued";
    EXPECT_EQ(len, 0);

    // Too large without peek: true, len 0, and the datagram is gone.
    peer.SendTo(to, big);
    peer.SendTo(to, "after");
    ASSERT_TRUE(WaitReadable(s));
    EXPECT_TRUE(read(false));
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(read(false));
    EXPECT_EQ(text(), "after");
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(port, peer.Port());

    // Too large with peek: true, len 0, and it stays queued.
    peer.SendTo(to, big);
    ASSERT_TRUE(WaitReadable(s));
    EXPECT_TRUE(read(true));
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(read(true));
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(s.DiscardDatagram());

    // A fitting datagram peeked stays queued; read, it is gone.
    peer.SendTo(to, "abc");
    ASSERT_TRUE(WaitReadable(s));
    EXPECT_TRUE(read(true));
    EXPECT_EQ(text(), "abc");
    EXPECT_TRUE(read(false));
    EXPECT_EQ(text(), "abc");
    EXPECT_FALSE(read(false));

    // Empty datagrams give true with len 0 and are consumed, peeked or not.
    for (bool peek : {false, true}) {
        peer.SendTo(to, "");
        peer.SendTo(to, "x");
        ASSERT_TRUE(WaitReadable(s));
        EXPECT_TRUE(read(peek)) << peek;
        EXPECT_EQ(len, 0) << peek;
        EXPECT_TRUE(read(false)) << peek;
        EXPECT_EQ(text(), "x") << peek;
    }

    // A buffer of no usable size reads nothing beyond it.
    for (int size : {0, -5}) {
        peer.SendTo(to, "abc");
        ASSERT_TRUE(WaitReadable(s));
        EXPECT_TRUE(read(false, size)) << size;
        EXPECT_EQ(len, 0) << size;
        EXPECT_FALSE(read(false)) << size << ": it was consumed";
    }

    // Null outputs are allowed.
    peer.SendTo(to, "n");
    ASSERT_TRUE(WaitReadable(s));
    EXPECT_TRUE(s.ReceiveFrom(buf, sizeof buf, false, nullptr, nullptr, nullptr, nullptr));

    s.Close();
    len = -1;
    EXPECT_FALSE(read(false));
    EXPECT_EQ(len, 0);
}

TEST_F(UdpSocket, DiscardDatagram) {
    TestSocket s;
    EXPECT_FALSE(s.DiscardDatagram()) << "closed";
    ASSERT_TRUE(s.Open("127.0.0.1", -1));
    EXPECT_FALSE(s.DiscardDatagram()) << "nothing queued";
    Peer peer;
    peer.SendTo(s.GetBoundPort(), "first");
    peer.SendTo(s.GetBoundPort(), "");
    peer.SendTo(s.GetBoundPort(), "third");
    ASSERT_TRUE(WaitReadable(s));
    EXPECT_TRUE(s.DiscardDatagram());
    EXPECT_FALSE(s.DiscardDatagram()) << "an empty datagram is consumed, but held no byte";
    char buf[64];
    int len = 0;
    EXPECT_TRUE(s.ReceiveFrom(buf, sizeof buf, false, nullptr, nullptr, nullptr, &len));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "third");
}

// ---- sending --------------------------------------------------------------------

TEST_F(UdpSocket, SendToSendsOnlyToARealDestination) {
    TestSocket s;
    Peer peer(htonl(INADDR_ANY));  // would also take what is sent to 0.0.0.0
    s.SendTo("closed", 6, "127.0.0.1", peer.Port());
    ASSERT_TRUE(s.Open(nullptr, -1));
    struct Case {
        const char* data;
        int len;
        const char* ip;
        int port;
    } nothing[] = {
        {"p0", 2, "127.0.0.1", 0},          {"p-1", 3, "127.0.0.1", -1},
        {"big", 3, "127.0.0.1", peer.Port() + 65536},
        {"e", 1, "", peer.Port()},          {"n", 1, nullptr, peer.Port()},
        {"z", 1, "0.0.0.0", peer.Port()},   {"bad", 3, "1.2.3.4.5", peer.Port()},
        {"neg", -1, "127.0.0.1", peer.Port()}, {nullptr, 4, "127.0.0.1", peer.Port()},
    };
    for (const Case& c : nothing) s.SendTo(c.data, c.len, c.ip, c.port);
    EXPECT_EQ(s.SendTo("hello", 5, "127.0.0.1", peer.Port()), SendResult::Sent);
    EXPECT_EQ(s.SendTo("", 0, "127.0.0.1", peer.Port()), SendResult::Sent);
    EXPECT_EQ(peer.Receive(), "hello") << "nothing before the real datagram";
    EXPECT_EQ(peer.Receive(), "");
    EXPECT_EQ(peer.Receive(200), "<none>");
}

TEST_F(UdpSocket, SetBufferSizes) {
    TestSocket s;
    EXPECT_FALSE(s.SetBufferSizes(100000, 100000));
    ASSERT_TRUE(s.Open(nullptr, -1));
    auto get = [&](int opt) {
        int v = 0;
        socklen_t l = sizeof v;
        getsockopt(s.GetSocket(), SOL_SOCKET, opt, &v, &l);
        return v;
    };
    const int sendBefore = get(SO_SNDBUF);
    EXPECT_TRUE(s.SetBufferSizes(-1, 150000));
    EXPECT_EQ(get(SO_SNDBUF), sendBefore) << "-1 leaves the size alone";
    EXPECT_GE(get(SO_RCVBUF), 150000);
    EXPECT_TRUE(s.SetBufferSizes(6000000, 6000000)) << "the system may cap it; still true";
}

// ---- local address ----------------------------------------------------------------

TEST_F(UdpSocket, GetLocalAddress) {
    TestSocket any;
    ASSERT_TRUE(any.Open(nullptr, -1));
    CKivString ip;
    int port = -1;
    any.GetLocalAddress("127.0.0.1", ip, port);
    EXPECT_STREQ(ip.GetText(), "127.0.0.1") << "the interface that routes to the peer";
    EXPECT_EQ(port, any.GetBoundPort());

    TestSocket bound;
    ASSERT_TRUE(bound.Open("localhost", -1)) << "a name is resolved";
    ip = "";
    bound.GetLocalAddress("203.0.113.9", ip, port);
    EXPECT_STREQ(ip.GetText(), "127.0.0.1") << "the bound address, whatever the peer";
    EXPECT_EQ(port, bound.GetBoundPort());

    // Closed: the address cannot be read; a usable old value is kept.
    TestSocket closed;
    ip = "10.1.2.3";
    port = 77;
    closed.GetLocalAddress("127.0.0.1", ip, port);
    EXPECT_STREQ(ip.GetText(), "10.1.2.3");
    EXPECT_EQ(port, 77);

    // No peer address to route to: the default socket address.
    ip = "";
    any.GetLocalAddress("", ip, port);
    EXPECT_STREQ(ip.GetText(), GetDefaultSocketIP().GetText());
}

// Run inside a network namespace of its own, set up by the test below:
// kiv0 holds 198.51.100.7/24; kiv1 has no IPv4 address and carries the route
// to 203.0.113.0/24; there is no default route.
int RunRouteInterfaceChecks() {
    TestSocket s;
    if (!s.Open(nullptr, -1)) return 2;
    const struct {
        const char* peer;
        std::string ip;
    } cases[] = {
        {"198.51.100.20", "198.51.100.7"},  // the interface that routes to the peer
        {"198.51.100.7", "198.51.100.7"},   // an own address: its interface, not loopback
        {"203.0.113.5", "127.0.0.1"},       // routed through an interface without IPv4
        {"127.0.0.1", "127.0.0.1"},
        {"192.0.2.1", GetDefaultSocketIP().GetText()},  // no route at all
    };
    int failures = 0;
    for (const auto& c : cases) {
        CKivString ip;
        int port = -1;
        s.GetLocalAddress(c.peer, ip, port);
        if (c.ip != ip.GetText() || port != s.GetBoundPort()) {
            std::fprintf(stderr, "towards %s: %s port %d, expected %s port %d\n", c.peer,
                         ip.GetText(), port, c.ip.c_str(), s.GetBoundPort());
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

// Started with this variable set, the executable runs only those checks.
const int g_routeChild = [] {
    if (std::getenv("KIV_UDP_ROUTE_CHILD")) std::_Exit(RunRouteInterfaceChecks());
    return 0;
}();

TEST_F(UdpSocket, GetLocalAddressFollowsTheRouteInterface) {
    if (getuid() != 0 || std::system("unshare --net true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs a network namespace of its own";
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    const std::string setup =
        "ip link set lo up && ip link add kiv0 type veth peer name kiv1 && ip link set kiv0 up && "
        "ip link set kiv1 up && ip addr add 198.51.100.7/24 dev kiv0 && "
        "ip route add 203.0.113.0/24 dev kiv1";
    const std::string cmd = "unshare --net sh -c '(" + setup +
                            ") || exit 77; KIV_UDP_ROUTE_CHILD=1 exec \"$0\"' '" + exe + "' 2>&1";
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[512];
    while (size_t got = std::fread(buf, 1, sizeof buf, out)) text.append(buf, got);
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no virtual interfaces here: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

TEST(RouteLookup, LoopbackRoutesThroughLoopback) {
    uint32_t index = 0;
    ASSERT_TRUE(GetBestRouteInterface(htonl(INADDR_LOOPBACK), index));
    CKivStringList list;
    ASSERT_TRUE(GetInterfaceIPList(index, list));
    ASSERT_NE(list.GetHead(), nullptr);
    EXPECT_STREQ(list.GetHead()->text.GetText(), "127.0.0.1");
}

// Builds one netlink answer: a header, a route message and attributes.
std::vector<uint8_t> RouteReply(uint16_t type, uint32_t seq,
                                std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs,
                                int lengthDelta = 0) {
    std::vector<uint8_t> body(sizeof(rtmsg), 0);
    for (auto& [t, v] : attrs) {
        rtattr a{static_cast<unsigned short>(RTA_LENGTH(v.size())), t};
        const size_t at = body.size();
        body.resize(at + RTA_SPACE(v.size()), 0);
        std::memcpy(&body[at], &a, sizeof a);
        std::memcpy(&body[at + RTA_LENGTH(0)], v.data(), v.size());
    }
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()) + lengthDelta);
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    std::vector<uint8_t> out(NLMSG_HDRLEN + body.size(), 0);
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(&out[NLMSG_HDRLEN], body.data(), body.size());
    return out;
}

TEST(RouteLookup, ReplyParsingIsBounded) {
    const std::vector<uint8_t> oif7 = {7, 0, 0, 0};
    const std::vector<uint8_t> dst = {127, 0, 0, 1};
    std::vector<uint8_t> good = RouteReply(RTM_NEWROUTE, 5, {{RTA_DST, dst}, {RTA_OIF, oif7}});
    std::vector<uint8_t> twoMessages = RouteReply(RTM_NEWROUTE, 4, {{RTA_OIF, {9, 0, 0, 0}}});
    twoMessages.insert(twoMessages.end(), good.begin(), good.end());
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        size_t cut;  // bytes removed from the end
        bool ok;
    } cases[] = {
        {"route with an interface", good, 0, true},
        {"the message of our sequence", twoMessages, 0, true},
        {"other sequence only", RouteReply(RTM_NEWROUTE, 6, {{RTA_OIF, oif7}}), 0, false},
        {"error answer", RouteReply(NLMSG_ERROR, 5, {}), 0, false},
        {"no interface", RouteReply(RTM_NEWROUTE, 5, {{RTA_DST, dst}}), 0, false},
        {"short interface attribute", RouteReply(RTM_NEWROUTE, 5, {{RTA_OIF, {7, 0}}}), 0, false},
        {"interface 0", RouteReply(RTM_NEWROUTE, 5, {{RTA_OIF, {0, 0, 0, 0}}}), 0, false},
        {"truncated", good, 6, false},
        {"header only", good, good.size() - NLMSG_HDRLEN, false},
        {"length beyond the data", RouteReply(RTM_NEWROUTE, 5, {{RTA_OIF, oif7}}, 64), 0, false},
        {"length below a route message", RouteReply(RTM_NEWROUTE, 5, {}, -8), 0, false},
        {"empty", {}, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.data.begin(), c.data.end() - static_cast<long>(c.cut));
        uint32_t index = 0;
        // A copy on the heap of exactly this size, so reading past it is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() + 1]);
        if (!data.empty()) std::memcpy(exact.get(), data.data(), data.size());
        EXPECT_EQ(ParseRouteReplyInterface(exact.get(), data.size(), 5, index), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(index, 7u) << c.what;
        }
    }
}

} // namespace
