// A datagram BIO between a DTLS connection object and the media end point:
// the end point pushes each received DTLS datagram in, and every datagram the
// connection writes goes out through a send function to the peer. The call's
// UDP socket stays the end point's: this BIO never reads, writes or closes it.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace KivWebRTC {

class CDatagramPipeDTLS {
public:
    using SendFunction = std::function<void(const unsigned char*, size_t, const sockaddr_in&)>;

    // At most this many received datagrams wait for the connection; more are dropped.
    static constexpr size_t kMaxQueued = 16;
    // A received datagram longer than this is dropped.
    static constexpr size_t kMaxDatagram = 8192;

    // A new BIO with its pipe; the BIO owns the pipe (freed with it).
    static BIO* NewBio(SendFunction send, int linkMtu, CDatagramPipeDTLS** pipe);

    void Push(const unsigned char* data, size_t length, const sockaddr_in& from);
    bool Empty() const { return queue_.empty(); }
    void Clear() { queue_.clear(); }
    // Where written datagrams go: the pinned peer, else the source of the
    // datagram read last.
    void PinPeer(const sockaddr_in& peer) {
        peer_ = peer;
        pinned_ = true;
    }
    bool IsPinned() const { return pinned_; }
    // When set, datagrams that carry an alert record are not sent.
    void SetSuppressAlerts(bool on) { suppressAlerts_ = on; }
    // Whether any record of a DTLS datagram is an alert.
    static bool HasAlertRecord(const unsigned char* data, size_t length);
    // Whether a DTLS datagram is whole records of handshake messages or
    // ChangeCipherSpec only (what a retransmitted flight holds).
    static bool HasOnlyHandshakeRecords(const unsigned char* data, size_t length);
    const sockaddr_in& Peer() const { return pinned_ ? peer_ : lastFrom_; }

private:
    // Walks the records; false when one is cut short. Sets any/all to
    // whether any/every record type satisfies want.
    static bool WalkRecords(const unsigned char* data, size_t length, bool (*want)(uint8_t), bool& any, bool& all);
    struct Datagram {
        std::vector<unsigned char> bytes;
        sockaddr_in from;
    };
    static int Write(BIO* bio, const char* data, int length);
    static int Read(BIO* bio, char* data, int length);
    static long Ctrl(BIO* bio, int cmd, long num, void* ptr);
    static int Destroy(BIO* bio);

    SendFunction send_;
    int linkMtu_ = 1200;
    std::deque<Datagram> queue_;
    sockaddr_in lastFrom_{};
    sockaddr_in peer_{};
    bool pinned_ = false;
    bool suppressAlerts_ = false;
};

} // namespace KivWebRTC
