// The SIP side of the host benchmarks: a user agent server on one UDP socket
// that answers every INVITE with 200 and an SDP naming one of its echo
// sockets, and echo threads that send every RTP packet back to where it came
// from, counting what they echo. It is the registrar too: a REGISTER gets
// 200 with the binding it asked for (its Contact and expiry), an
// un-REGISTER 200 with none. Everything on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace RelayBench {

inline sockaddr_in Loopback(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A non-blocking UDP socket on 127.0.0.1 with large buffers; its port in port.
inline int OpenUdp(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int size = 4 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a = Loopback();
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// RTP (not RTCP) by the demultiplexing rule of RFC 5761.
inline bool IsRtp(const unsigned char* p, ssize_t n) {
    if (n < 12 || (p[0] & 0xC0) != 0x80) return false;
    const int type = p[1] & 0x7F;
    return type < 64 || type > 95;
}

// Where the payload of an RTP packet begins (past the CSRCs and the header
// extension), -1 when the packet is too short for its header.
inline int RtpPayloadOffset(const unsigned char* p, ssize_t n) {
    if (n < 12) return -1;
    ssize_t at = 12 + 4 * (p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (n < at + 4) return -1;
        at += 4 + 4 * ((p[at + 2] << 8) | p[at + 3]);
    }
    return at < n ? static_cast<int>(at) : -1;
}

// The phases of the media that the browsers stamp in the first payload byte
// of each packet they send, so that every counter can tell them apart: 1
// before the measured window (set-up and settling), 2 within it.
constexpr int kMediaPhases = 3;

// The phase a packet carries, 0 when none.
inline int MediaPhase(const unsigned char* p, ssize_t n) {
    const int at = RtpPayloadOffset(p, n);
    return at < 0 || p[at] >= kMediaPhases ? 0 : p[at];
}

// One echo socket served by its own thread with recvmmsg / sendmmsg.
class EchoSocket {
public:
    EchoSocket() { fd_ = OpenUdp(port_); }
    ~EchoSocket() {
        Stop();
        if (fd_ >= 0) ::close(fd_);
    }
    bool Start() {
        if (fd_ < 0) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint16_t Port() const { return port_; }
    uint64_t Echoed() const { return echoed_.load(std::memory_order_relaxed); }
    uint64_t Echoed(int phase) const { return echoedIn_[phase].load(std::memory_order_relaxed); }

private:
    void Run() {
        constexpr int kBatch = 64;
        static thread_local unsigned char bufs[kBatch][2048];
        mmsghdr in[kBatch], out[kBatch];
        iovec iov[kBatch], oiov[kBatch];
        sockaddr_in from[kBatch];
        int phase[kBatch];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::memset(in, 0, sizeof in);
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {bufs[i], sizeof bufs[i]};
                in[i].msg_hdr.msg_iov = &iov[i];
                in[i].msg_hdr.msg_iovlen = 1;
                in[i].msg_hdr.msg_name = &from[i];
                in[i].msg_hdr.msg_namelen = sizeof from[i];
            }
            const int n = ::recvmmsg(fd_, in, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) continue;
            int m = 0;
            for (int i = 0; i < n; ++i) {
                if (!IsRtp(bufs[i], in[i].msg_len)) continue;
                phase[m] = MediaPhase(bufs[i], in[i].msg_len);
                oiov[m] = {bufs[i], in[i].msg_len};
                std::memset(&out[m], 0, sizeof out[m]);
                out[m].msg_hdr.msg_iov = &oiov[m];
                out[m].msg_hdr.msg_iovlen = 1;
                out[m].msg_hdr.msg_name = &from[i];
                out[m].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
                ++m;
            }
            for (int at = 0; at < m;) {
                const int sent = ::sendmmsg(fd_, out + at, static_cast<unsigned>(m - at), MSG_DONTWAIT);
                if (sent <= 0) break;
                for (int k = at; k < at + sent; ++k) echoedIn_[phase[k]].fetch_add(1, std::memory_order_relaxed);
                at += sent;
                echoed_.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> echoed_{0};
    std::atomic<uint64_t> echoedIn_[kMediaPhases] = {};
    std::thread thread_;
};

// The user agent server: 200 with SDP to INVITE (480 without echo sockets),
// 200 with the binding to REGISTER, 200 to every other request; responses
// and keep-alives (bare CR LF) are ignored.
class SipPeer {
public:
    explicit SipPeer(int echoSockets) {
        fd_ = OpenUdp(port_);
        for (int i = 0; i < echoSockets; ++i) echo_.push_back(std::make_unique<EchoSocket>());
    }
    ~SipPeer() {
        Stop();
        if (fd_ >= 0) ::close(fd_);
    }

    bool Start() {
        if (fd_ < 0) return false;
        for (auto& e : echo_)
            if (!e->Start()) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& e : echo_) e->Stop();
    }
    uint16_t Port() const { return port_; }
    uint64_t Echoed() const {
        uint64_t n = 0;
        for (const auto& e : echo_) n += e->Echoed();
        return n;
    }
    uint64_t Echoed(int phase) const {
        uint64_t n = 0;
        for (const auto& e : echo_) n += e->Echoed(phase);
        return n;
    }
    int Answered() const { return answered_.load(); }
    // REGISTERs that asked for a binding, and those that removed it.
    int Registrations() const { return registrations_.load(); }
    int Removals() const { return removals_.load(); }
    std::vector<uint16_t> EchoPorts() const {
        std::vector<uint16_t> ports;
        for (const auto& e : echo_) ports.push_back(e->Port());
        return ports;
    }

private:
    // The value of the first header of that name (or compact form), "" when none.
    static std::string Header(const std::string& msg, const char* name, const char* compact) {
        size_t at = 0;
        while (at < msg.size()) {
            const size_t end = msg.find("\r\n", at);
            if (end == std::string::npos || end == at) break;
            const std::string line = msg.substr(at, end - at);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string key = line.substr(0, colon);
                while (!key.empty() && key.back() == ' ') key.pop_back();
                if (strcasecmp(key.c_str(), name) == 0 || strcasecmp(key.c_str(), compact) == 0) {
                    size_t v = colon + 1;
                    while (v < line.size() && line[v] == ' ') ++v;
                    return line.substr(v);
                }
            }
            at = end + 2;
        }
        return "";
    }
    // Every Via header line of the request, in order, each ending in CR LF.
    static std::string ViaLines(const std::string& msg) {
        std::string out;
        size_t at = msg.find("\r\n");
        while (at != std::string::npos && at + 2 < msg.size()) {
            const size_t start = at + 2;
            const size_t end = msg.find("\r\n", start);
            if (end == std::string::npos || end == start) break;
            const std::string line = msg.substr(start, end - start);
            if (strncasecmp(line.c_str(), "Via:", 4) == 0 || strncasecmp(line.c_str(), "v:", 2) == 0) {
                size_t v = line.find(':') + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                out += "Via: " + line.substr(v) + "\r\n";
            }
            at = end;
        }
        return out;
    }

    // The expiry a REGISTER asks for: its Contact's expires parameter, else
    // its Expires header, else 3600; 0 for a removal ("Contact: *" too).
    static int RequestedExpiry(const std::string& contact, const std::string& expires) {
        std::string lower = contact;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find(";expires=");
        if (at != std::string::npos) return std::atoi(lower.c_str() + at + 9);
        if (!expires.empty()) return std::atoi(expires.c_str());
        return contact == "*" ? 0 : 3600;
    }
    // The Contact without an expires parameter of its own.
    static std::string WithoutExpiry(const std::string& contact) {
        std::string lower = contact;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find(";expires=");
        if (at == std::string::npos) return contact;
        const size_t end = contact.find(';', at + 1);
        return contact.substr(0, at) + (end == std::string::npos ? "" : contact.substr(end));
    }

    void Answer(const std::string& msg, const sockaddr_in& from) {
        // Requests only: "METHOD uri SIP/2.0" on the first line.
        const size_t lineEnd = msg.find("\r\n");
        if (lineEnd == std::string::npos || lineEnd < 8 || msg.compare(lineEnd - 8, 8, " SIP/2.0") != 0) return;
        const std::string method = msg.substr(0, msg.find(' '));
        if (method.empty() || method == "SIP/2.0" || method == "ACK") return;
        const std::string callId = Header(msg, "Call-ID", "i");
        std::string to = Header(msg, "To", "t");
        if (to.find(";tag=") == std::string::npos)
            to += ";tag=e" + std::to_string(std::hash<std::string>{}(callId) & 0xFFFFFF);
        std::string status = "200 OK";
        std::string body, contact = "Contact: <sip:echo@127.0.0.1:" + std::to_string(port_) + ">\r\n";
        if (method == "INVITE") {
            if (echo_.empty()) {
                status = "480 Temporarily Unavailable";
            } else {
                const uint16_t echoPort = echo_[std::hash<std::string>{}(callId) % echo_.size()]->Port();
                body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       "m=audio " + std::to_string(echoPort) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
                answered_.fetch_add(1);
            }
        } else if (method == "REGISTER") {
            const std::string asked = Header(msg, "Contact", "m");
            const int expiry = RequestedExpiry(asked, Header(msg, "Expires", ""));
            if (expiry > 0 && !asked.empty()) {
                contact = "Contact: " + WithoutExpiry(asked) + ";expires=" + std::to_string(expiry) +
                          "\r\nExpires: " + std::to_string(expiry) + "\r\n";
                registrations_.fetch_add(1);
            } else {
                contact.clear();  // no binding left
                removals_.fetch_add(1);
            }
        }
        std::string r = "SIP/2.0 " + status + "\r\n" + ViaLines(msg) + "From: " + Header(msg, "From", "f") +
                        "\r\nTo: " + to + "\r\nCall-ID: " + callId + "\r\nCSeq: " + Header(msg, "CSeq", "") +
                        "\r\n" + contact;
        if (!body.empty()) r += "Content-Type: application/sdp\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }

    void Run() {
        std::vector<char> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) break;
                Answer(std::string(buf.data(), static_cast<size_t>(n)), from);
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<std::unique_ptr<EchoSocket>> echo_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> registrations_{0}, removals_{0};
    std::thread thread_;
};

} // namespace RelayBench
