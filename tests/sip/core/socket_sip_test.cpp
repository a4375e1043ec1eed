// The SIP socket over loopback: datagram sizes at the buffer's edge, empty
// datagrams, bursts longer than one readiness notification reads, sending,
// traces, and the local address and port taken from the pool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sip/core/SocketSIP.h"
#include "syslib/worker_fixture.h"
#include "support/udp_peer.h"

using namespace KivPhoneSDK;
using KivTest::TestWorker;

namespace {

struct Packet {
    std::string text;  // up to the first zero byte
    int length;
    std::string from;
    int fromPort;
};

class RecordingSocket : public CSocketSIP {
public:
    void EnableTrace() { trace_ = true; }

    void OnPacketSIP(const char* text, int length, const char* fromAddress, int fromPort) override {
        std::lock_guard<std::mutex> g(mutex);
        packets.push_back({text, length, fromAddress, fromPort});
        cv.notify_all();
    }
    void OnTraceRecvSIP(const char* text, const char* fromAddress, int fromPort) override {
        std::lock_guard<std::mutex> g(mutex);
        traces.push_back("recv " + std::string(text) + " " + fromAddress + ":" + std::to_string(fromPort));
    }
    void OnTraceSendSIP(const char* text, const char* toAddress, int toPort) override {
        std::lock_guard<std::mutex> g(mutex);
        traces.push_back("send " + std::string(text) + " " + toAddress + ":" + std::to_string(toPort));
    }
    // Waits (bounded, as a hang guard only) until count packets arrived.
    bool WaitForPackets(size_t count) {
        std::unique_lock<std::mutex> g(mutex);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return packets.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Packet> packets;
    std::vector<std::string> traces;
};

// A plain loopback UDP socket on the test thread.
class Peer {
public:
    Peer() {
        int big = 1 << 22;
        setsockopt(sock_.Fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        setsockopt(sock_.Fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        timeval tv{20, 0};  // hang guard only
        setsockopt(sock_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    int Port() const { return sock_.Port(); }
    void SendTo(int port, const std::string& bytes) {
        ASSERT_EQ(sock_.SendTo(port, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string Receive() {
        char buf[2048];
        const ssize_t n = sock_.Recv(buf, sizeof(buf));
        return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<size_t>(n));
    }

private:
    KivTest::LoopbackUdp sock_;
};

class SocketSIPTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(worker.StartThread(0));
        bool opened = false;
        ASSERT_TRUE(worker.Run([&] {
            socket = new RecordingSocket;
            opened = socket->OpenSIP("", -1, "127.0.0.1");
        }));
        ASSERT_TRUE(opened);
    }
    void TearDown() override {
        worker.Run([&] { delete socket; });
        worker.StopThread(true);
    }

    TestWorker worker;
    RecordingSocket* socket = nullptr;
    Peer peer;
};

} // namespace

TEST_F(SocketSIPTest, LocalAddressTowardsLoopbackIsLoopbackOnAnEvenPoolPort) {
    EXPECT_STREQ(socket->GetLocalAddressSIP().GetText(), "127.0.0.1");
    const int port = socket->GetLocalPortSIP();
    EXPECT_GE(port, 1024);
    EXPECT_LE(port, 65535);
    EXPECT_EQ(port % 2, 0);
    EXPECT_EQ(port, socket->GetBoundPort());
}

TEST_F(SocketSIPTest, DatagramsOfTheBufferSizeOrMoreAreDroppedAndTheNextStillArrives) {
    const int port = socket->GetLocalPortSIP();
    peer.SendTo(port, std::string(15999, 'a'));
    peer.SendTo(port, std::string(16000, 'b'));
    peer.SendTo(port, std::string(20000, 'c'));
    peer.SendTo(port, "");  // empty: skipped, never stalls the socket
    peer.SendTo(port, "OPTIONS sip:x SIP/2.0\r\n\r\n");
    ASSERT_TRUE(socket->WaitForPackets(2));
    ASSERT_TRUE(worker.Run([] {}));  // anything else due has been served
    std::lock_guard<std::mutex> g(socket->mutex);
    ASSERT_EQ(socket->packets.size(), 2u);
    // The text is zero-terminated right after its last byte.
    EXPECT_EQ(socket->packets[0].length, 15999);
    EXPECT_EQ(socket->packets[0].text, std::string(15999, 'a'));
    EXPECT_EQ(socket->packets[1].text, "OPTIONS sip:x SIP/2.0\r\n\r\n");
    EXPECT_EQ(socket->packets[1].length, 25);
    for (const Packet& p : socket->packets) {
        EXPECT_EQ(p.from, "127.0.0.1");
        EXPECT_EQ(p.fromPort, peer.Port());
    }
}

TEST_F(SocketSIPTest, BurstLongerThanOneNotificationReadsArrivesWholeAndInOrder) {
    const int port = socket->GetLocalPortSIP();
    const int count = KivSocketLib::kMaxDatagramsPerReadiness * 3 + 5;
    for (int i = 0; i < count; ++i) peer.SendTo(port, "m" + std::to_string(i));
    ASSERT_TRUE(socket->WaitForPackets(static_cast<size_t>(count)));
    std::lock_guard<std::mutex> g(socket->mutex);
    ASSERT_EQ(socket->packets.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(socket->packets[i].text, "m" + std::to_string(i));
}

TEST_F(SocketSIPTest, SendsTheTextUpToItsZeroByteAndTracesBothWaysWhenTracing) {
    const int port = socket->GetLocalPortSIP();
    // Without the trace switch nothing is traced.
    ASSERT_TRUE(worker.Run([&] { socket->SendSIP("REGISTER", "127.0.0.1", peer.Port()); }));
    EXPECT_EQ(peer.Receive(), "REGISTER");
    peer.SendTo(port, "SIP/2.0 100 Trying");
    ASSERT_TRUE(socket->WaitForPackets(1));

    ASSERT_TRUE(worker.Run([&] {
        socket->EnableTrace();
        socket->SendSIP("INVITE", "127.0.0.1", peer.Port());
        socket->SendSIP(nullptr, "127.0.0.1", peer.Port());  // nothing sent
    }));
    EXPECT_EQ(peer.Receive(), "INVITE");
    peer.SendTo(port, "SIP/2.0 180 Ringing");
    ASSERT_TRUE(socket->WaitForPackets(2));
    std::lock_guard<std::mutex> g(socket->mutex);
    const std::vector<std::string> want = {
        "send INVITE 127.0.0.1:" + std::to_string(peer.Port()),
        "recv SIP/2.0 180 Ringing 127.0.0.1:" + std::to_string(peer.Port()),
    };
    EXPECT_EQ(socket->traces, want);
}

TEST(SocketSIPOpen, GivenAddressIsKeptAndAFailedOpenAnswersFalse) {
    TestWorker worker;
    ASSERT_TRUE(worker.StartThread(0));
    ASSERT_TRUE(worker.Run([] {
        CSocketSIP fixed;
        ASSERT_TRUE(fixed.OpenSIP("127.0.0.1", -1, "127.0.0.1"));
        EXPECT_STREQ(fixed.GetLocalAddressSIP().GetText(), "127.0.0.1");
        EXPECT_EQ(fixed.GetLocalPortSIP(), fixed.GetBoundPort());

        // 192.0.2.1 (documentation range) is not an address of this machine.
        CSocketSIP foreign;
        EXPECT_FALSE(foreign.OpenSIP("192.0.2.1", 5060, "127.0.0.1"));
        EXPECT_TRUE(foreign.GetLocalAddressSIP().IsEmpty());
        EXPECT_EQ(foreign.GetLocalPortSIP(), -1);
    }));
}
