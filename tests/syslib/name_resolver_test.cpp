// Destinations given by name: resolved off the worker's wait, once per time
// to live, against a DNS responder of the test's own that the resolver finds
// through a resolv.conf mounted over the system's, in network and mount
// namespaces of the test process's own (root only).
#include "syslib/KivSocketLibUDP.h"

#include "worker_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace KivSocketLib;
using KivTest::TestWorker;

namespace {

// Answers A queries on 127.0.0.1:53: a name of the table with its address
// and time to live (after its delay), any other name with NXDOMAIN; counts
// the queries of each name.
class DnsResponder {
public:
    struct Record {
        const char* address;
        uint32_t ttl;
        int delayMs;
    };
    explicit DnsResponder(std::map<std::string, Record> records) : records_(std::move(records)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (ok_) thread_ = std::thread([this] { Run(); });
    }
    ~DnsResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool Ok() const { return ok_; }
    int Queries(const std::string& name) {
        std::lock_guard<std::mutex> g(lock_);
        return counts_[name];
    }

private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            uint8_t q[512];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 17) continue;
            // The question's name, label by label.
            std::string name;
            size_t i = 12;
            while (i < static_cast<size_t>(n) && q[i] != 0) {
                const size_t len = q[i];
                if (i + 1 + len > static_cast<size_t>(n)) break;
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<const char*>(q + i + 1), len);
                i += 1 + len;
            }
            if (i + 5 > static_cast<size_t>(n)) continue;
            const uint16_t qtype = static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]);
            const size_t questionEnd = i + 5;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (qtype == 1) ++counts_[name];
            }
            std::vector<uint8_t> a(q, q + questionEnd);
            a[2] = 0x81;  // a response, recursion desired
            a[3] = 0x80;  // recursion available, no error
            a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
            auto it = records_.find(name);
            if (it == records_.end()) {
                a[3] = 0x83;  // NXDOMAIN
            } else if (qtype == 1) {
                if (it->second.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(it->second.delayMs));
                a[7] = 1;
                const uint32_t ttl = it->second.ttl;
                in_addr addr{};
                inet_pton(AF_INET, it->second.address, &addr);
                const uint8_t* ip = reinterpret_cast<const uint8_t*>(&addr.s_addr);
                const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, uint8_t(ttl >> 24), uint8_t(ttl >> 16), uint8_t(ttl >> 8),
                                      uint8_t(ttl), 0, 4, ip[0], ip[1], ip[2], ip[3]};
                a.insert(a.end(), rr, rr + sizeof rr);
            }
            sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }

    std::map<std::string, Record> records_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::map<std::string, int> counts_;
    std::thread thread_;
};

// A socket that records what reaches it and what its names resolved to.
class NamedSocket : public CKivSocketLibUDP {
public:
    void OnReceive() override {
        char buf[2048];
        int len = 0;
        while (ReceiveFrom(buf, sizeof buf, false, nullptr, nullptr, nullptr, &len)) {}
    }
    void OnDestinationResolved(const char* name, bool ok, uint32_t, const std::deque<std::string>& lines) override {
        std::lock_guard<std::mutex> g(lock);
        resolved.push_back(std::string(name) + (ok ? " ok" : " failed") + " " + std::to_string(lines.size()));
        changed.notify_all();
    }
    bool WaitResolved(size_t count, int ms) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return resolved.size() >= count; });
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> resolved;
};

// A loopback receiver that counts datagrams.
class Receiver {
public:
    Receiver() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Receiver() { close(fd_); }
    int Port() const { return port_; }
    // Datagrams received until expected have come or none came for ms.
    int Count(int expected, int ms = 3000) {
        int n = 0;
        char buf[2048];
        pollfd p{fd_, POLLIN, 0};
        while (n < expected && poll(&p, 1, ms) == 1 && recv(fd_, buf, sizeof buf, 0) >= 0) ++n;
        return n;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

bool LoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

class NameResolver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // As root only: the test takes a network namespace of its own (only
        // loopback, so no query leaves the machine and its responder can
        // have port 53 whatever else runs) and a mount namespace for the
        // resolv.conf.
        if (geteuid() != 0) return;
        char path[] = "/tmp/kiv-resolv-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return;
        const char text[] = "nameserver 127.0.0.1\n";
        const bool written = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
        close(fd);
        // Still one thread here: a mount namespace can be had.
        mounted_ = written && unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 && LoopbackUp() &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        unlink(path);
    }
    void SetUp() override {
        if (!mounted_) GTEST_SKIP() << "needs root (network and mount namespaces of the test's own)";
        ASSERT_TRUE(worker.StartThread());
    }
    static bool mounted_;
    TestWorker worker;
};
bool NameResolver::mounted_ = false;

} // namespace

// A name is asked once while its answer lives: the datagrams sent while it
// is being asked wait and then leave, later ones leave at once; once the
// time to live is over the next datagram asks again.
TEST_F(NameResolver, NameIsAskedOncePerTimeToLive) {
    DnsResponder dns({{"sip.test", {"127.0.0.1", 4, 0}}});
    ASSERT_TRUE(dns.Ok());
    Receiver peer;
    NamedSocket s;
    std::vector<SendResult> results;
    ASSERT_TRUE(worker.Run([&] {
        ASSERT_TRUE(s.Open("127.0.0.1", 0));
        for (int i = 0; i < 5; ++i) results.push_back(s.SendTo("x", 1, "sip.test", peer.Port()));
    }));
    for (SendResult r : results) EXPECT_EQ(r, SendResult::Queued);
    ASSERT_TRUE(s.WaitResolved(1, 10000));
    EXPECT_EQ(s.resolved[0], "sip.test ok 0");
    EXPECT_EQ(peer.Count(5), 5);
    results.clear();
    ASSERT_TRUE(worker.Run([&] {
        for (int i = 0; i < 50; ++i) results.push_back(s.SendTo("y", 1, "sip.test", peer.Port()));
    }));
    for (SendResult r : results) EXPECT_EQ(r, SendResult::Sent);
    EXPECT_EQ(peer.Count(50), 50);
    EXPECT_EQ(dns.Queries("sip.test"), 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(4300));
    SendResult again = SendResult::Refused;
    ASSERT_TRUE(worker.Run([&] { again = s.SendTo("z", 1, "sip.test", peer.Port()); }));
    EXPECT_EQ(again, SendResult::Queued);
    ASSERT_TRUE(s.WaitResolved(2, 10000));
    EXPECT_EQ(peer.Count(1), 1);
    EXPECT_EQ(dns.Queries("sip.test"), 2);
    // A dotted address is never asked.
    ASSERT_TRUE(worker.Run([&] { EXPECT_EQ(s.SendTo("d", 1, "127.0.0.1", peer.Port()), SendResult::Sent); }));
    ASSERT_TRUE(worker.Run([&] { s.Close(); }));
}

// A name that does not resolve fails at once, with the first lines of what
// waited for it; it is not asked again for every datagram after that.
TEST_F(NameResolver, UnresolvableNameFailsAtOnceAndIsNotAskedPerDatagram) {
    DnsResponder dns({});
    ASSERT_TRUE(dns.Ok());
    NamedSocket s;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(worker.Run([&] {
        ASSERT_TRUE(s.Open("127.0.0.1", 0));
        const char text[] = "REGISTER sip:nx.test SIP/2.0\r\nVia: x\r\n\r\n";
        EXPECT_EQ(s.SendTo(text, sizeof text - 1, "nx.test", 5060), SendResult::Queued);
    }));
    ASSERT_TRUE(s.WaitResolved(1, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(s.resolved[0], "nx.test failed 1");
    ASSERT_TRUE(worker.Run([&] {
        for (int i = 0; i < 20; ++i) EXPECT_EQ(s.SendTo("x", 1, "nx.test", 5060), SendResult::Unresolved);
    }));
    EXPECT_EQ(dns.Queries("nx.test"), 1);
    ASSERT_TRUE(worker.Run([&] { s.Close(); }));
}

// A slow answer does not hold the worker: it goes on serving what is posted
// to it while the name is being asked.
TEST_F(NameResolver, SlowAnswerDoesNotBlockTheWorker) {
    DnsResponder dns({{"slow.test", {"127.0.0.1", 60, 1500}}});
    ASSERT_TRUE(dns.Ok());
    Receiver peer;
    NamedSocket s;
    ASSERT_TRUE(worker.Run([&] {
        ASSERT_TRUE(s.Open("127.0.0.1", 0));
        EXPECT_EQ(s.SendTo("x", 1, "slow.test", peer.Port()), SendResult::Queued);
    }));
    const auto start = std::chrono::steady_clock::now();
    int served = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000))
        if (worker.Run([&] { ++served; })) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(served, 5);
    {
        std::lock_guard<std::mutex> g(s.lock);
        EXPECT_TRUE(s.resolved.empty());
    }
    ASSERT_TRUE(s.WaitResolved(1, 10000));
    EXPECT_EQ(peer.Count(1), 1);
    ASSERT_TRUE(worker.Run([&] { s.Close(); }));
}

// A name of the hosts file needs no DNS server: it resolves from the
// worker's wait as well, and what waited for it leaves.
TEST(NameResolverHosts, HostsFileNameResolvesOnTheWorker) {
    TestWorker worker;
    ASSERT_TRUE(worker.StartThread());
    Receiver peer;
    NamedSocket s;
    ASSERT_TRUE(worker.Run([&] {
        ASSERT_TRUE(s.Open("127.0.0.1", 0));
        // Queued even though the hosts file answers at once: the socket
        // hears of the answer from its wait, never from inside SendTo.
        EXPECT_EQ(s.SendTo("", 0, "localhost", peer.Port()), SendResult::Queued);
    }));
    ASSERT_TRUE(s.WaitResolved(1, 10000));
    EXPECT_EQ(s.resolved[0], "localhost ok 0");
    EXPECT_EQ(peer.Count(1), 1);
    ASSERT_TRUE(worker.Run([&] {
        uint32_t addr = 0;
        EXPECT_TRUE(s.KnownAddress("localhost", &addr));
        EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(s.SendTo("", 0, "localhost", peer.Port()), SendResult::Sent);
        s.Close();
    }));
    EXPECT_EQ(peer.Count(1), 1);
}
