// The host program as an operator runs it: the generated certificate is kept
// in the state directory and presented again at the next start (a kept one
// that is broken is named, half a pair or an expired one made anew); a given
// certificate that cannot be used stops the start with the file and the
// reason; SIGHUP gives new connections a renewed certificate while open ones
// go on, and keeps the current one when the new one is bad; --listen-ip
// listens on that address only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"

using namespace KivHostTest;

namespace {

class TempDir {
public:
    TempDir() {
        char t[] = "/tmp/kiv-host-op-XXXXXX";
        if (mkdtemp(t)) path_ = t;
    }
    ~TempDir() {
        if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A self-signed P-256 pair made by the openssl command.
bool MakePair(const std::string& cert, const std::string& key) {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test"
                            " -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// A P-256 pair whose certificate expired yesterday.
bool MakeExpiredPair(const std::string& certPath, const std::string& keyPath) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert && X509_set_version(cert, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert), 7) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -2 * 86400) && X509_gmtime_adj(X509_getm_notAfter(cert), -86400) &&
              X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("old"), -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1 && X509_set_pubkey(cert, key) == 1 &&
              X509_sign(cert, key, EVP_sha256()) > 0;
    FILE* c = ok ? std::fopen(certPath.c_str(), "w") : nullptr;
    FILE* k = ok ? std::fopen(keyPath.c_str(), "w") : nullptr;
    ok = c && k && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

bool WaitOutput(HostProcess& host, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
        if (host.Output().find(text) != std::string::npos) return true;
    }
    return false;
}

// The fingerprint of the first certificate in the file, as WssClient gives it.
std::string FingerprintOfFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return "no file";
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return "no certificate";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    X509_free(cert);
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
        if (i) text += ':';
        text += hex[md[i] >> 4];
        text += hex[md[i] & 15];
    }
    return text;
}

std::string FingerprintSeen(unsigned short port) {
    KivTest::WssClient browser;
    if (!browser.Connect(port)) return "no connection";
    return browser.PeerFingerprint();
}

// Whether a request of the session gets its event: HoldCall on a line
// without a call is refused by the user agent.
bool SessionAnswers(KivTest::WssClient& browser) {
    if (!browser.SendText(R"({"FuncName":"HoldCall","SessionId":"s","FuncParam":[0]})")) return false;
    std::string text;
    for (int i = 0; i < 5; ++i) {
        if (!browser.ReadText(text)) return false;
        if (text.find("OnKivErrorMsg") != std::string::npos) return true;
    }
    return false;
}

} // namespace

TEST(KivGatewayOperator, GeneratedCertificateIsKeptAndPresentedAgain) {
    TempDir tmp;
    const std::string state = tmp / "nested/state";
    std::string first;
    for (int start = 0; start < 2; ++start) {
        HostProcess host({"--port", "27321", "--listen-ip", "127.0.0.1", "--state-dir", state});
        ASSERT_TRUE(WaitOutput(host, "listening on port 27321")) << host.Output();
        const std::string seen = FingerprintSeen(27321);
        ASSERT_EQ(seen.size(), 95u) << seen;
        EXPECT_NE(host.Output().find("certificate, SHA-256 fingerprint " + seen), std::string::npos) << host.Output();
        if (start == 0) first = seen;
        EXPECT_EQ(seen, first) << "start " << start;
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(15000), 0);
    }
    struct stat st {};
    ASSERT_EQ(stat((state + "/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // Its names: localhost and the host's addresses.
    const std::string pem = ReadText(state + "/cert.pem");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    EXPECT_EQ(X509_check_host(cert, name, 0, 0, nullptr), 1) << name;
    X509_free(cert);

    // A kept pair that cannot be used is named; half a pair, or an expired
    // one, is made anew.
    const std::string keptKey = ReadText(state + "/key.pem");
    WriteText(state + "/cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    {
        HostProcess host({"--port", "27321", "--state-dir", state});
        EXPECT_EQ(host.Wait(15000), 1);
        EXPECT_NE(host.Output().find(" error certificate file " + state + "/cert.pem: not a certificate"),
                  std::string::npos)
            << host.Output();
    }
    ASSERT_TRUE(MakeExpiredPair(state + "/cert.pem", state + "/key.pem"));
    for (const char* step : {"expired", "half a pair"}) {
        const std::string previous = FingerprintOfFile(state + "/cert.pem");
        HostProcess host({"--port", "27321", "--listen-ip", "127.0.0.1", "--state-dir", state});
        ASSERT_TRUE(WaitOutput(host, "listening on port 27321")) << step << host.Output();
        const std::string seen = FingerprintSeen(27321);
        EXPECT_NE(seen, previous) << step;
        EXPECT_NE(seen, first) << step;
        EXPECT_EQ(seen, FingerprintOfFile(state + "/cert.pem")) << step;
        EXPECT_NE(ReadText(state + "/key.pem"), keptKey) << step;
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(15000), 0);
        unlink((state + "/key.pem").c_str());
    }
}

TEST(KivGatewayOperator, CertificateErrorsNameTheFileAndTheReason) {
    TempDir tmp;
    const std::string cert = tmp / "cert.pem", key = tmp / "key.pem", otherCert = tmp / "other.pem",
                      otherKey = tmp / "other.key", garbage = tmp / "garbage.pem", big = tmp / "big.pem",
                      encrypted = tmp / "encrypted.key", missing = tmp / "missing.pem", plainFile = tmp / "file";
    ASSERT_TRUE(MakePair(cert, key));
    ASSERT_TRUE(MakePair(otherCert, otherKey));
    WriteText(garbage, "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    std::string chain;
    while (chain.size() <= 16000) chain += ReadText(cert);
    WriteText(big, chain);
    WriteText(plainFile, "x");
    const std::string cut = tmp / "cut.pem";  // the chain's second certificate cut short
    WriteText(cut, ReadText(cert) + ReadText(otherCert).substr(0, 200));
    ASSERT_EQ(std::system(("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in '" + key + "' -out '" +
                           encrypted + "'").c_str()),
              0);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--cert", missing, "--key", key}, "certificate file " + missing + ": missing"},
        {{"--cert", tmp.Path(), "--key", key}, "certificate file " + tmp.Path() + ": unreadable (Is a directory)"},
        {{"--cert", garbage, "--key", key}, "certificate file " + garbage + ": not a certificate"},
        {{"--cert", key, "--key", key}, "certificate file " + key + ": not a certificate"},
        {{"--cert", cut, "--key", key}, "certificate file " + cut + ": not a certificate"},
        {{"--cert", cert, "--key", missing}, "key file " + missing + ": missing"},
        {{"--cert", cert, "--key", garbage}, "key file " + garbage + ": no unencrypted private key"},
        {{"--cert", cert, "--key", encrypted}, "key file " + encrypted + ": no unencrypted private key"},
        {{"--cert", cert, "--key", otherKey}, "key file " + otherKey + ": key does not match the certificate of " + cert},
        {{"--cert", cert}, "certificate file " + cert + ": no unencrypted private key (give it with --key)"},
        {{"--key", key}, "key file " + key + ": given without its certificate (--cert)"},
        {{"--cert", big, "--key", key}, "certificate file " + big + ": chain too long ("},
        {{"--state-dir", plainFile + "/state"}, "state directory " + plainFile + "/state: cannot be made"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--port", "27322"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        HostProcess host(args);
        EXPECT_EQ(host.Wait(15000), 1) << c.error;
        const std::string out = host.Output();
        EXPECT_NE(out.find(" error " + c.error), std::string::npos) << out;
        EXPECT_EQ(out.find("listening on port"), std::string::npos) << out;
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;  // sanitizer reports
    }
    // The pair itself, and a file holding chain and key, start.
    WriteText(tmp / "both.pem", ReadText(cert) + ReadText(key));
    for (const std::vector<std::string>& given : {std::vector<std::string>{"--cert", cert, "--key", key},
                                                  std::vector<std::string>{"--cert", tmp / "both.pem"}}) {
        std::vector<std::string> args{"--port", "27322", "--listen-ip", "127.0.0.1"};
        args.insert(args.end(), given.begin(), given.end());
        HostProcess host(args);
        ASSERT_TRUE(WaitOutput(host, "listening on port 27322")) << host.Output();
        EXPECT_EQ(FingerprintSeen(27322), FingerprintSeen(27322));
        EXPECT_NE(host.Output().find("fingerprint " + FingerprintSeen(27322)), std::string::npos) << host.Output();
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(15000), 0);
    }
}

TEST(KivGatewayOperator, HangUpGivesNewConnectionsTheRenewedCertificate) {
    TempDir tmp;
    const std::string cert = tmp / "cert.pem", key = tmp / "key.pem";
    ASSERT_TRUE(MakePair(cert, key));
    HostProcess host({"--port", "27323", "--listen-ip", "127.0.0.1", "--cert", cert, "--key", key});
    ASSERT_TRUE(WaitOutput(host, "listening on port 27323")) << host.Output();
    KivTest::WssClient open;
    ASSERT_TRUE(open.Connect(27323));
    const std::string before = open.PeerFingerprint();
    ASSERT_TRUE(SessionAnswers(open));

    // Renewed in place (as a certificate tool does): new connections get it.
    ASSERT_TRUE(MakePair(cert, key));
    host.Signal(SIGHUP);
    ASSERT_TRUE(WaitOutput(host, "certificate reloaded")) << host.Output();
    const std::string renewed = FingerprintSeen(27323);
    EXPECT_NE(renewed, before);
    EXPECT_NE(host.Output().find("certificate reloaded, SHA-256 fingerprint " + renewed), std::string::npos);
    EXPECT_TRUE(SessionAnswers(open)) << "the open session ended";

    // A bad one is reported and the renewed one stays.
    WriteText(key, "not a key");
    host.Signal(SIGHUP);
    ASSERT_TRUE(WaitOutput(host, "the certificate was not reloaded")) << host.Output();
    EXPECT_NE(host.Output().find(" error key file " + key + ": no unencrypted private key"), std::string::npos)
        << host.Output();
    EXPECT_EQ(FingerprintSeen(27323), renewed);
    EXPECT_TRUE(SessionAnswers(open)) << "the open session ended";

    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(15000), 0);
    EXPECT_EQ(host.Output().find("ERROR"), std::string::npos) << host.Output();
}

// The local addresses (host byte order) of the process's listening TCP sockets on the port.
static std::vector<uint32_t> ListeningAddresses(pid_t pid, int port) {
    std::vector<uint32_t> found;
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned address = 0, localPort = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %*8X:%*4X %2X", &address, &localPort, &state) != 3) continue;
        if (state == 0x0A && static_cast<int>(localPort) == port) found.push_back(ntohl(address));
    }
    return found;
}

static bool ConnectsTo(const char* address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(KivGatewayOperator, ListenIpListensOnThatAddressOnly) {
    {
        HostProcess host({"--port", "27324", "--listen-ip", "127.0.0.2"});
        ASSERT_TRUE(WaitOutput(host, "listening on port 27324")) << host.Output();
        EXPECT_EQ(ListeningAddresses(host.Pid(), 27324), std::vector<uint32_t>{0x7F000002});
        EXPECT_TRUE(ConnectsTo("127.0.0.2", 27324));
        EXPECT_FALSE(ConnectsTo("127.0.0.1", 27324));
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(15000), 0);
    }
    {
        // Without it: every address, whatever address is reported.
        HostProcess host({"--port", "27325", "--reported-ip", "127.0.0.1"});
        ASSERT_TRUE(WaitOutput(host, "listening on port 27325")) << host.Output();
        EXPECT_EQ(ListeningAddresses(host.Pid(), 27325), std::vector<uint32_t>{0});
        EXPECT_TRUE(ConnectsTo("127.0.0.2", 27325));
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(15000), 0);
    }
    // An address that is not this machine's cannot be listened on.
    HostProcess host({"--port", "27326", "--listen-ip", "192.0.2.77"});
    EXPECT_EQ(host.Wait(15000), 1);
    EXPECT_NE(host.Output().find("Initialize: Failed to allocate listen port or provided listen IP is incorrect (13)"),
              std::string::npos)
        << host.Output();
}
