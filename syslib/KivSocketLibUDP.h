// Non-blocking UDP sockets of IPv4 and the process-wide pool of even ports.
//
// A user derives CKivSocketLibUDP and implements OnReceive. Open binds the
// socket, on a given port or on the next port of the pool, and registers it
// for read readiness in the wait list of the calling worker thread, which
// then calls OnReceive on that thread while datagrams are queued (the wait
// is level-triggered). Open, Close, OnReceive and destruction belong to that
// thread: the wait entry is always removed there before the descriptor is
// closed, because descriptor numbers are reused at once.
//
// An OnReceive implementation reads at most a bounded number of datagrams
// per call (kMaxDatagramsPerReadiness) and returns: the wait calls it again
// while more are queued, and the other sockets and timers of its thread get
// their turn in between.
//
// Addresses are dotted IPv4 texts (receive buffers of kAddressTextSize
// bytes); ports are in host order. Failures to create or bind are posted as
// dispatcher errors 1001-1003 (KivDispatcherError.h).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "syslib/KivNameResolver.h"
#include "syslib/KivString.h"
#include "syslib/KivThreadUI.h"

namespace KivSocketLib {

using KivSystemLib::CKivString;

// Size of a buffer for a dotted address text.
constexpr int kAddressTextSize = 22;
// Datagrams an OnReceive reads before it returns to its wait loop.
constexpr int kMaxDatagramsPerReadiness = 64;
// Bind attempts of one pooled Open.
constexpr int kPooledOpenAttempts = 1024;

// Rebuilds the process-wide pool from the even ports of min..max (raised to
// 1024, capped at 65535), shuffled; (-1, -1) frees it, and the next pooled
// Open then builds the default pool 1024..65535. Any thread.
void SetPortPoolUDP(int min, int max);

// A socket that is registered in a worker thread's wait list.
class CKivSocketSysIP : public KivSystemLib::CKivThreadNodeUI {
public:
    int GetLastError() const { return lastError_; }
    int GetSocket() const { return socket_; }

protected:
    int lastError_ = 0;  // 1001-1003 of the last failed create or bind
    int socket_ = -1;
};

class CKivSocketSysUDP : public CKivSocketSysIP {
public:
    // Removes the wait entry on the current thread, closes the socket, then
    // (node destructor) any other entry of this node.
    ~CKivSocketSysUDP() override;

    void OnSocketEvent() override { OnSocketReadable(); }
    virtual void OnSocketReadable() {}

    // Removes the wait entry on the calling thread and closes the socket.
    void CloseSocket();
    // Closes any socket held, creates a new non-blocking one and binds it to
    // localIP (null or "" for all interfaces) and port (-1 for any port).
    // On failure: lastError := 1001 (address not on this machine), 1002
    // (port in use) or 1003 (anything else, an unresolvable address or a
    // port outside 1..65535 included), the error is posted, false.
    bool CreateAndBind(const char* localIP, int port);

protected:
    // The thread whose wait list holds the socket's entry (0 when it was
    // opened on a thread that is not a worker thread).
    uint32_t ownerThread_ = 0;
};

class CKivSocketLibUDP;

class CKivSocketMainUDP : public CKivSocketSysUDP {
public:
    explicit CKivSocketMainUDP(CKivSocketLibUDP* owner) : owner_(owner) {}

    void OnSocketReadable() override;

    bool Open(const char* localIP, int port);
    int GetLastOpenError() const { return lastOpenError_; }
    int GetBoundPort() const { return boundPort_; }

private:
    bool TryBind(const char* localIP, int port);

    int lastOpenError_ = 0;  // lastError of the last failed attempt of Open
    CKivSocketLibUDP* owner_;
    int boundPort_ = -1;     // port of the last successful Open
};

// What SendTo did with a datagram.
enum class SendResult {
    Sent,         // handed to the system (its own failures are silent)
    Queued,       // the destination name is being resolved: sent once it is
    Unresolved,   // the destination name does not resolve (nothing sent)
    Refused,      // closed socket, bad length, address or port (nothing sent)
};

// The socket a user derives. Deleted on the thread that opened it.
class CKivSocketLibUDP : private KivSystemLib::CKivNameResolverSink {
public:
    CKivSocketLibUDP();
    virtual ~CKivSocketLibUDP();
    CKivSocketLibUDP(const CKivSocketLibUDP&) = delete;
    CKivSocketLibUDP& operator=(const CKivSocketLibUDP&) = delete;

    // Datagrams can be read. Called on the thread that opened the socket.
    virtual void OnReceive() = 0;

    // Opens and binds; port -1 or 0 takes ports from the pool (up to 1024
    // attempts, one error posted for each port that fails to bind), any
    // other port is tried once. localIP null or "" binds to all interfaces.
    // An open socket is closed first.
    bool Open(const char* localIP, int port);
    // Removes the wait entry on the calling thread and closes the socket.
    void Close();
    // One datagram to ip:port. Nothing is sent when the socket is closed,
    // len is negative, ip is empty or "0.0.0.0", or port is outside
    // 1..65535. A name is resolved off the thread (CKivNameResolver) and its
    // address kept for the answer's time to live: datagrams for a name being
    // resolved wait (a bounded few) and leave once it is; a send failure to a
    // name's address makes the next datagram resolve it again. System send
    // failures are silent.
    SendResult SendTo(const char* data, int len, const char* ip, int port);
    // Starts resolving a name ahead of its first datagram (a dotted address
    // needs nothing). Its result comes to OnNameResolved.
    void ResolveAhead(const char* name);
    // The address of a dotted text, or of a name resolved and still in time;
    // false otherwise (nothing is asked).
    bool KnownAddress(const char* name, uint32_t* addr) const;
    // A name's query has finished; every datagram that waited for it was
    // sent (ok) or dropped (not ok, its first line in firstLines, one per
    // datagram). Called on the socket's thread, from its wait.
    virtual void OnDestinationResolved(const char* name, bool ok, uint32_t addr,
                                const std::deque<std::string>& firstLines) {
        (void)name, (void)ok, (void)addr, (void)firstLines;
    }
    // Reads (or with peek, copies without removing) the next datagram into
    // buf of size bytes. True with len >= 1 and the sender filled in (each
    // output may be null); true with len 0 when the datagram was larger than
    // size (without peek it is gone, with peek it stays queued) or was empty
    // (consumed, also with peek); false with len 0 when nothing is queued,
    // the socket is closed or the read failed.
    bool ReceiveFrom(char* buf, int size, bool peek, char* fromIP, uint32_t* fromAddr,
                     int* fromPort, int* len);
    // Consumes the next datagram unread; true when it held at least one byte.
    bool DiscardDatagram();
    // SO_SNDBUF / SO_RCVBUF for each value that is not -1; the system's
    // answer is ignored. False only when the socket is closed.
    bool SetBufferSizes(int sendSize, int recvSize);
    // The socket's bound address and port; when it is bound to all
    // interfaces, ip becomes the first address of the interface that routes
    // towards peerIP ("127.0.0.1" when it has none, the default socket
    // address when there is no route). Values that cannot be read keep what
    // they held.
    void GetLocalAddress(const char* peerIP, CKivString& ip, int& port);
    // The port of the last successful Open; -1 before and after a failed one.
    int GetBoundPort() const;
    // lastError of the last failed bind attempt of Open (0 before any).
    int GetLastOpenError() const;
    // The descriptor (-1 when closed), for libraries that send on the same
    // socket; it stays owned by this object.
    int GetSocket() const;

    static void SetPortRange(int min, int max) { SetPortPoolUDP(min, max); }

private:
    struct Waiting {
        std::string data;
        int port;
    };
    // Datagrams waiting for one name, and for all names together, at most.
    static constexpr size_t kMaxWaitingPerName = 16;
    static constexpr size_t kMaxWaitingBytes = 256 * 1024;

    void OnNameResolved(const std::string& name, bool ok, uint32_t addr) override;
    bool SendToAddress(const char* data, int len, uint32_t addr, int port);

    CKivSocketMainUDP* main_;
    std::unique_ptr<KivSystemLib::CKivNameResolver> resolver_;
    std::map<std::string, std::deque<Waiting>> waiting_;
    size_t waitingBytes_ = 0;
};

} // namespace KivSocketLib
