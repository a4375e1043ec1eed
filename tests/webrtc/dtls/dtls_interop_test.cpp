// The server role against another DTLS implementation: openssl s_client with
// the SRTP profile and a small MTU, so its ClientHello arrives in fragments
// (as current browsers send one), completes the cookie exchange and the
// handshake and exports the same key material; a certificate other than the
// expected one gets no keys.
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

// One s_client run towards port; stdin stays open until Stop.
class OpenSslClient {
public:
    OpenSslClient(const std::string& dir, unsigned short port) : out_(dir + "/client.out") {
        int in[2];
        if (::pipe(in) != 0) return;
        const std::string connect = "127.0.0.1:" + std::to_string(port);
        const std::string cert = dir + "/client.crt", key = dir + "/client.key";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(in[1]);
            // A long server name makes the ClientHello longer than one datagram.
            const std::string name = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
                                     ".example";
            ::execlp("openssl", "openssl", "s_client", "-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-mtu",
                     "256", "-connect", connect.c_str(), "-servername", name.c_str(), "-cert", cert.c_str(), "-key",
                     key.c_str(),
                     "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
    }
    ~OpenSslClient() { Stop(); }

    // Waits up to maxMs for text in the client's output.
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
        WriteFile(dir + "/client.crt", clientPair.certPem);
        WriteFile(dir + "/client.key", clientPair.keyPem);
    }
    void TearDown() override {
        std::remove((dir + "/client.crt").c_str());
        std::remove((dir + "/client.key").c_str());
        std::remove((dir + "/client.out").c_str());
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
    OpenSslClient client(dir, ntohs(server.addr.sin_port));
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
    OpenSslClient client(dir, ntohs(server.addr.sin_port));
    KivTest::Pump({&server}, [&] { return server.failed; }, 15000);
    EXPECT_TRUE(server.failed) << client.Output();
    EXPECT_TRUE(server.keys.empty());
    client.Stop();
    // Refused at its certificate: the client is told so by an alert.
    EXPECT_NE(client.Output().find("SSL alert number"), std::string::npos) << client.Output();
}

} // namespace
