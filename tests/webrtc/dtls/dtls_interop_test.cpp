// Both roles against another DTLS implementation. openssl s_client with
// the SRTP profile and a small MTU, so its ClientHello arrives in fragments
// (as current browsers send one), completes the cookie exchange and the
// handshake against the server role and exports the same key material; a
// certificate other than the expected one gets no keys. The client role
// completes against openssl s_server with the same key material.
#include "webrtc/dtls/DtlsTestPeer.h"

#include "syslib/KivCertificate.h"
#include "webrtc/dtls/KivContextDTLS.h"
#include "webrtc/srtp/KivSrtpLibrary.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace KivWebRTC;
using KivTest::Bytes;
using KivTest::TestEndPoint;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string Hex(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) s += digits[c >> 4], s += digits[c & 15];
    return s;
}

// One openssl s_client or s_server run; stdin stays open until Stop.
class OpenSslPeer {
public:
    OpenSslPeer(const std::string& dir, std::vector<std::string> args) : out_(dir + "/peer.out") {
        int in[2];
        if (::pipe(in) != 0) return;
        args.insert(args.begin(), "openssl");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(in[1]);
            ::execvp("openssl", argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
    }
    // s_client with the SRTP profile and a small MTU towards port. A long
    // server name makes its ClientHello longer than one datagram.
    static OpenSslPeer Client(const std::string& dir, unsigned short port) {
        const std::string name =
            std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".example";
        return OpenSslPeer(dir, {"s_client", "-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-mtu", "256",
                                 "-connect", "127.0.0.1:" + std::to_string(port), "-servername", name, "-cert",
                                 dir + "/peer.crt", "-key", dir + "/peer.key", "-keymatexport",
                                 "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
    }
    OpenSslPeer(OpenSslPeer&& o) noexcept : out_(o.out_), pid_(o.pid_), stdin_(o.stdin_) {
        o.pid_ = -1;
        o.stdin_ = -1;
    }
    ~OpenSslPeer() { Stop(); }

    // Waits up to maxMs for text in the peer's output.
    bool WaitFor(const std::string& text, int maxMs) {
        for (int waited = 0; waited < maxMs; waited += 50) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string Output() const { return ReadFile(out_); }
    bool Running() const { return pid_ > 0; }

    void Stop() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ <= 0) return;
        for (int i = 0; i < 40; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string out_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

class DtlsInterop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CKivSrtpLibrary::Start());
        ASSERT_TRUE(CreateServerContextDTLS());
        char tmpl[] = "/tmp/kiv-dtls-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(KivSystemLib::MakeSelfSignedPem("s_client", 30, clientPair));
        WriteFile(dir + "/peer.crt", clientPair.certPem);
        WriteFile(dir + "/peer.key", clientPair.keyPem);
    }
    void TearDown() override {
        for (const char* f : {"/peer.crt", "/peer.key", "/peer.out"}) std::remove((dir + f).c_str());
        ::rmdir(dir.c_str());
        FreeContextsDTLS();
        CKivSrtpLibrary::Stop();
    }
    std::string dir;
    KivSystemLib::CKivPemPair clientPair;
};

TEST_F(DtlsInterop, FragmentedClientHelloCompletesWithTheSameKeys) {
    TestEndPoint server(KIV_DTLS_ROLE_SERVER);
    ASSERT_TRUE(server.SetPeerFingerprintDTLS("sha-256", KivSystemLib::CertificateFingerprintSha256(clientPair.certPem)));
    ASSERT_TRUE(server.Start(KivTest::Loopback()));
    OpenSslPeer client = OpenSslPeer::Client(dir, ntohs(server.addr.sin_port));
    ASSERT_TRUE(client.Running());

    ASSERT_TRUE(KivTest::Pump({&server}, [&] { return !server.keys.empty() || server.failed; }, 15000))
        << client.Output();
    ASSERT_FALSE(server.failed) << client.Output();
    ASSERT_EQ(server.keys.size(), 60u);

    // The first ClientHello came in fragments: its first datagram holds
    // less of the message than the message's length.
    ASSERT_FALSE(server.received.empty());
    const Bytes& first = server.received[0];
    ASSERT_EQ(KivTest::HandshakeType(first), 1);
    ASSERT_GE(first.size(), 25u);
    const unsigned length = first[14] << 16 | first[15] << 8 | first[16];
    const unsigned fragmentLength = first[22] << 16 | first[23] << 8 | first[24];
    EXPECT_LT(fragmentLength, length);
    EXPECT_EQ(KivTest::HandshakeType(server.sent[0]), 3); // HelloVerifyRequest

    ASSERT_TRUE(client.WaitFor("Keying material: ", 5000)) << client.Output();
    const std::string output = client.Output();
    EXPECT_NE(output.find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"), std::string::npos);
    EXPECT_NE(output.find("Keying material: " + Hex(server.keys)), std::string::npos) << output;
}

TEST_F(DtlsInterop, AnotherCertificateThanTheExpectedOneGetsNoKeys) {
    KivSystemLib::CKivPemPair other;
    ASSERT_TRUE(KivSystemLib::MakeSelfSignedPem("other", 30, other));
    TestEndPoint server(KIV_DTLS_ROLE_SERVER);
    ASSERT_TRUE(server.SetPeerFingerprintDTLS("sha-256", KivSystemLib::CertificateFingerprintSha256(other.certPem)));
    ASSERT_TRUE(server.Start(KivTest::Loopback()));
    OpenSslPeer client = OpenSslPeer::Client(dir, ntohs(server.addr.sin_port));
    KivTest::Pump({&server}, [&] { return server.failed; }, 15000);
    EXPECT_TRUE(server.failed) << client.Output();
    EXPECT_TRUE(server.keys.empty());
    client.Stop();
    // Refused at its certificate: the client is told so by an alert.
    EXPECT_NE(client.Output().find("SSL alert number"), std::string::npos) << client.Output();
}

TEST_F(DtlsInterop, ClientRoleCompletesAgainstAnotherServer) {
    // A free port for the other server.
    unsigned short port = 0;
    {
        TestEndPoint probe(KIV_DTLS_ROLE_CLIENT);
        port = ntohs(probe.addr.sin_port);
    }
    OpenSslPeer peer(dir, {"s_server", "-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-accept",
                           "127.0.0.1:" + std::to_string(port), "-cert", dir + "/peer.crt", "-key", dir + "/peer.key",
                           "-verify", "1", "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
    ASSERT_TRUE(peer.WaitFor("ACCEPT", 5000)) << peer.Output();

    ASSERT_TRUE(CreateClientContextDTLS());
    TestEndPoint client(KIV_DTLS_ROLE_CLIENT);
    ASSERT_TRUE(client.SetPeerFingerprintDTLS("sha-256", KivSystemLib::CertificateFingerprintSha256(clientPair.certPem)));
    ASSERT_TRUE(client.Start(KivTest::Loopback(port)));
    ASSERT_TRUE(KivTest::Pump({&client}, [&] { return !client.keys.empty() || client.failed; }, 15000))
        << peer.Output();
    ASSERT_FALSE(client.failed) << peer.Output();
    ASSERT_TRUE(peer.WaitFor("Keying material: ", 5000)) << peer.Output();
    EXPECT_NE(peer.Output().find("Keying material: " + Hex(client.keys)), std::string::npos) << peer.Output();
}

} // namespace
