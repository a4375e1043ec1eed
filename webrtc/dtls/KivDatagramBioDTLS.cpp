#include "webrtc/dtls/KivDatagramBioDTLS.h"

#include "syslib/KivByteReader.h"

#include <openssl/bio.h>

#include <algorithm>
#include <mutex>

namespace KivWebRTC {
namespace {

constexpr int kUdpIpv4Overhead = 28; // IPv4 and UDP headers

BIO_METHOD* g_method = nullptr;
std::once_flag g_methodOnce;

struct MethodFree {
    ~MethodFree() { BIO_meth_free(g_method); }
} g_methodFree;

} // namespace

BIO* CDatagramPipeDTLS::NewBio(SendFunction send, int linkMtu, CDatagramPipeDTLS** pipe) {
    std::call_once(g_methodOnce, [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kiv datagram pipe");
        if (m == nullptr) return;
        if (BIO_meth_set_write(m, &CDatagramPipeDTLS::Write) != 1 ||
            BIO_meth_set_read(m, &CDatagramPipeDTLS::Read) != 1 ||
            BIO_meth_set_ctrl(m, &CDatagramPipeDTLS::Ctrl) != 1 ||
            BIO_meth_set_destroy(m, &CDatagramPipeDTLS::Destroy) != 1) {
            BIO_meth_free(m);
            return;
        }
        g_method = m;
    });
    if (g_method == nullptr) return nullptr;
    BIO* bio = BIO_new(g_method);
    if (bio == nullptr) return nullptr;
    auto* p = new CDatagramPipeDTLS;
    p->send_ = std::move(send);
    p->linkMtu_ = linkMtu;
    BIO_set_data(bio, p);
    BIO_set_init(bio, 1);
    if (pipe) *pipe = p;
    return bio;
}

void CDatagramPipeDTLS::Push(const unsigned char* data, size_t length, const sockaddr_in& from) {
    if (data == nullptr || length == 0 || length > kMaxDatagram || queue_.size() >= kMaxQueued) return;
    queue_.push_back(Datagram{std::vector<unsigned char>(data, data + length), from});
}

int CDatagramPipeDTLS::Write(BIO* bio, const char* data, int length) {
    auto* p = static_cast<CDatagramPipeDTLS*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (p == nullptr || data == nullptr || length < 0) return -1;
    if (p->suppressAlerts_ && HasAlertRecord(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(length)))
        return length;
    if (p->send_) p->send_(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(length), p->Peer());
    return length; // a datagram that the network loses is the same as one lost here
}

bool CDatagramPipeDTLS::WalkRecords(const unsigned char* data, size_t length, bool (*want)(uint8_t), bool& any,
                                    bool& all) {
    any = false;
    all = true;
    KivSystemLib::CKivByteReader in(data, length);
    // Record header: type, version (2), epoch (2), sequence (6), length (2).
    while (in.Remaining() > 0) {
        uint8_t type = 0;
        uint16_t recordLength = 0;
        const uint8_t* skip = nullptr;
        if (!in.ReadU8(type)) return false;
        if (want(type))
            any = true;
        else
            all = false;
        if (!in.ReadBytes(10, skip) || !in.ReadU16(recordLength) || !in.ReadBytes(recordLength, skip)) return false;
    }
    return length > 0;
}

bool CDatagramPipeDTLS::HasAlertRecord(const unsigned char* data, size_t length) {
    bool any = false, all = false;
    WalkRecords(data, length, [](uint8_t t) { return t == 21; }, any, all);
    return any; // a cut record after an alert still counts
}

bool CDatagramPipeDTLS::HasOnlyHandshakeRecords(const unsigned char* data, size_t length) {
    bool any = false, all = false;
    return WalkRecords(data, length, [](uint8_t t) { return t == 20 || t == 22; }, any, all) && all;
}

int CDatagramPipeDTLS::Read(BIO* bio, char* data, int length) {
    auto* p = static_cast<CDatagramPipeDTLS*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (p == nullptr || data == nullptr || length < 0) return -1;
    if (p->queue_.empty()) {
        BIO_set_retry_read(bio);
        return -1;
    }
    Datagram& d = p->queue_.front();
    // Like recvfrom: a datagram longer than the buffer is cut.
    const size_t n = std::min(d.bytes.size(), static_cast<size_t>(length));
    std::copy(d.bytes.begin(), d.bytes.begin() + static_cast<long>(n), data);
    p->lastFrom_ = d.from;
    p->queue_.pop_front();
    return static_cast<int>(n);
}

long CDatagramPipeDTLS::Ctrl(BIO* bio, int cmd, long /*num*/, void* ptr) {
    auto* p = static_cast<CDatagramPipeDTLS*>(BIO_get_data(bio));
    if (p == nullptr) return 0;
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PENDING:
        return p->queue_.empty() ? 0 : static_cast<long>(p->queue_.front().bytes.size());
    case BIO_CTRL_WPENDING:
        return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return p->linkMtu_ - kUdpIpv4Overhead;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return kUdpIpv4Overhead;
    case BIO_CTRL_DGRAM_GET_PEER: {
        if (ptr == nullptr) return 0;
        const sockaddr_in& peer = p->Peer();
        return BIO_ADDR_rawmake(static_cast<BIO_ADDR*>(ptr), AF_INET, &peer.sin_addr, sizeof peer.sin_addr,
                                peer.sin_port);
    }
    case BIO_CTRL_DGRAM_SET_PEER:
        // The destination is the end point's choice (the pinned peer or the
        // source of the ClientHello), never one the handshake picks.
        return 1;
    default:
        return 0;
    }
}

int CDatagramPipeDTLS::Destroy(BIO* bio) {
    delete static_cast<CDatagramPipeDTLS*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

} // namespace KivWebRTC
