// Non-blocking UDP sockets: create and bind, pooled opens, receive, send,
// buffer sizes and the local address.
#include "syslib/KivSocketLibUDP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <algorithm>

#include "platform/KivThread.h"
#include "syslib/KivDispatcherError.h"
#include "syslib/KivLocalAddress.h"
#include "syslib/KivPortPoolUDP.h"
#include "syslib/KivRouteLookup.h"
#include "syslib/KivStringList.h"

namespace KivSocketLib {

using namespace KivSystemLib;

void SetPortPoolUDP(int min, int max) { CKivPortPoolUDP::Process().Set(min, max); }

// ---- CKivSocketSysUDP -------------------------------------------------------

CKivSocketSysUDP::~CKivSocketSysUDP() { CloseSocket(); }

void CKivSocketSysUDP::CloseSocket() {
    if (socket_ == -1) return;
    // The entry lives in the opening thread's list; removing it anywhere else
    // would leave it watching a descriptor number that is about to be reused.
    assert(ownerThread_ == 0 || ownerThread_ == KivPlatform::CurrentThreadId());
    UnregisterSocketWait(socket_, this);
    close(socket_);
    socket_ = -1;
    ownerThread_ = 0;
}

bool CKivSocketSysUDP::CreateAndBind(const char* localIP, int port) {
    CloseSocket();
    int error = 0;
    const bool anyPort = port == -1 || port == 0;
    if (!anyPort && (port < 1 || port > 65535)) {
        error = kSocketErrGeneral;  // htons would silently bind another port
    } else {
        socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (socket_ < 0) {
            socket_ = -1;
            error = kSocketErrGeneral;
        }
    }
    if (!error) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(anyPort ? 0 : port));
        uint32_t addr = htonl(INADDR_ANY);
        if (!CKivString::IsTextEmpty(localIP) && !ResolveIPv4(localIP, &addr)) {
            error = kSocketErrGeneral;
        } else {
            local.sin_addr.s_addr = addr;
            if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return true;
            error = errno == EADDRNOTAVAIL ? kSocketErrBindAddress
                    : errno == EADDRINUSE  ? kSocketErrAddressInUse
                                           : kSocketErrGeneral;
        }
        // Not registered yet: the descriptor can be closed directly.
        close(socket_);
        socket_ = -1;
    }
    lastError_ = error;
    PostDispatcherError(error);
    return false;
}

// ---- CKivSocketMainUDP ------------------------------------------------------

void CKivSocketMainUDP::OnSocketReadable() { owner_->OnReceive(); }

bool CKivSocketMainUDP::TryBind(const char* localIP, int port) {
    CloseSocket();
    if (!CreateAndBind(localIP, port)) {
        lastOpenError_ = lastError_;
        CloseSocket();
        return false;
    }
    // A registration past the thread's bound is reported by the wait list
    // (2004), which has closed the socket underneath: the open fails rather
    // than leave a socket that nobody watches.
    if (!RegisterSocketWait(this, socket_, true)) {
        lastOpenError_ = kDispatcherErrWait;
        CloseSocket();
        return false;
    }
    ownerThread_ = GetThreadTls() ? KivPlatform::CurrentThreadId() : 0;
    return true;
}

bool CKivSocketMainUDP::Open(const char* localIP, int port) {
    CKivPortPoolUDP& pool = CKivPortPoolUDP::Process();
    pool.EnsureExists();
    const bool pooled = port == -1 || port == 0;
    bool ok = false;
    int chosen = port;
    for (int attempt = 0; attempt < kPooledOpenAttempts && !ok; ++attempt) {
        if (pooled) {
            uint16_t p = 0;
            if (!pool.Take(p)) {
                // No even port in the range (or the pool was freed meanwhile):
                // no attempt can succeed, so fail at once with one error.
                lastOpenError_ = kSocketErrAddressInUse;
                PostDispatcherError(kSocketErrAddressInUse);
                break;
            }
            chosen = p;
        }
        ok = TryBind(localIP, chosen);
        // Another port cannot help a thread that takes no more registrations.
        if (!pooled || lastOpenError_ == kDispatcherErrWait) break;
    }
    if (ok) {
        boundPort_ = chosen;
        return true;
    }
    boundPort_ = -1;
    CloseSocket();
    return false;
}

// ---- CKivSocketLibUDP -------------------------------------------------------

// The platform needs no socket library start-up.
CKivSocketLibUDP::CKivSocketLibUDP() : main_(new CKivSocketMainUDP(this)) {}

CKivSocketLibUDP::~CKivSocketLibUDP() {
    resolver_.reset();
    delete main_;
}

bool CKivSocketLibUDP::Open(const char* localIP, int port) { return main_->Open(localIP, port); }

void CKivSocketLibUDP::Close() {
    main_->CloseSocket();
    // The resolver's wait entries belong to this thread too; datagrams that
    // waited for a name are dropped with the socket.
    resolver_.reset();
    waiting_.clear();
    waitingBytes_ = 0;
}

int CKivSocketLibUDP::GetBoundPort() const { return main_->GetBoundPort(); }

int CKivSocketLibUDP::GetLastOpenError() const { return main_->GetLastOpenError(); }

int CKivSocketLibUDP::GetSocket() const { return main_->GetSocket(); }

bool CKivSocketLibUDP::SendToAddress(const char* data, int len, uint32_t addr, int port) {
    const int fd = main_->GetSocket();
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = addr;
    if (sendto(fd, data, static_cast<size_t>(len), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
        return true;
    // A full send buffer says nothing about the destination.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EMSGSIZE;
}

SendResult CKivSocketLibUDP::SendTo(const char* data, int len, const char* ip, int port) {
    const int fd = main_->GetSocket();
    if (fd < 0 || len < 0 || (!data && len > 0)) return SendResult::Refused;
    if (port < 1 || port > 65535 || CKivString::IsTextEmpty(ip)) return SendResult::Refused;
    in_addr direct{};
    if (inet_pton(AF_INET, ip, &direct) == 1) {
        // 0.0.0.0 would reach the local host on this platform: not a destination.
        if (direct.s_addr == htonl(INADDR_ANY)) return SendResult::Refused;
        (void)SendToAddress(data, len, direct.s_addr, port);
        return SendResult::Sent;
    }
    if (!resolver_) resolver_ = std::make_unique<CKivNameResolver>(static_cast<CKivNameResolverSink*>(this));
    const std::string name(ip);
    uint32_t addr = 0;
    switch (resolver_->Lookup(name, &addr)) {
    case CKivNameResolver::Result::Ready:
        // The address may have moved on: the next datagram asks again.
        if (!SendToAddress(data, len, addr, port)) resolver_->Forget(name);
        return SendResult::Sent;
    case CKivNameResolver::Result::Pending: {
        std::deque<Waiting>& queue = waiting_[name];
        if (queue.size() >= kMaxWaitingPerName || waitingBytes_ + static_cast<size_t>(len) > kMaxWaitingBytes)
            return SendResult::Refused;
        queue.push_back(Waiting{std::string(data ? data : "", static_cast<size_t>(len)), port});
        waitingBytes_ += static_cast<size_t>(len);
        return SendResult::Queued;
    }
    case CKivNameResolver::Result::Failed:
        break;
    }
    return SendResult::Unresolved;
}

void CKivSocketLibUDP::ResolveAhead(const char* name) {
    if (CKivString::IsTextEmpty(name)) return;
    in_addr direct{};
    if (inet_pton(AF_INET, name, &direct) == 1) return;
    if (!resolver_) resolver_ = std::make_unique<CKivNameResolver>(static_cast<CKivNameResolverSink*>(this));
    (void)resolver_->Lookup(name, nullptr);
}

bool CKivSocketLibUDP::KnownAddress(const char* name, uint32_t* addr) const {
    if (CKivString::IsTextEmpty(name)) return false;
    in_addr direct{};
    if (inet_pton(AF_INET, name, &direct) == 1) {
        if (addr) *addr = direct.s_addr;
        return true;
    }
    // Only a live entry: a name never asked is not asked from here.
    if (!resolver_) return false;
    uint32_t value = 0;
    if (resolver_->Peek(name, &value)) {
        if (addr) *addr = value;
        return true;
    }
    return false;
}

void CKivSocketLibUDP::OnNameResolved(const std::string& name, bool ok, uint32_t addr) {
    std::deque<Waiting> queue;
    auto it = waiting_.find(name);
    if (it != waiting_.end()) {
        queue.swap(it->second);
        waiting_.erase(it);
    }
    std::deque<std::string> dropped;
    for (const Waiting& w : queue) {
        waitingBytes_ -= std::min(waitingBytes_, w.data.size());
        if (ok) {
            (void)SendToAddress(w.data.data(), static_cast<int>(w.data.size()), addr, w.port);
        } else {
            const size_t eol = w.data.find_first_of("\r\n");
            dropped.push_back(w.data.substr(0, eol));
        }
    }
    OnDestinationResolved(name.c_str(), ok, addr, dropped);
}

bool CKivSocketLibUDP::ReceiveFrom(char* buf, int size, bool peek, char* fromIP, uint32_t* fromAddr,
                                   int* fromPort, int* len) {
    if (len) *len = 0;
    const int fd = main_->GetSocket();
    if (fd < 0) return false;
    const size_t capacity = (buf && size > 0) ? static_cast<size_t>(size) : 0;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC makes the answer the datagram's full length, so a datagram
    // larger than the buffer is recognised.
    const ssize_t n = recvfrom(fd, capacity ? buf : nullptr, capacity,
                               MSG_DONTWAIT | MSG_TRUNC | (peek ? MSG_PEEK : 0),
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return false;  // nothing queued, or a failed read
    if (n == 0) {
        // An empty datagram is consumed even when peeking, so that a reader
        // that goes on while the answer is true cannot spin on it.
        if (peek) (void)recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
        return true;
    }
    if (static_cast<size_t>(n) > capacity) return true;  // too large: len 0
    if (fromLen >= sizeof from && from.sin_family == AF_INET) {
        if (fromPort) *fromPort = ntohs(from.sin_port);
        if (fromAddr) *fromAddr = from.sin_addr.s_addr;
        if (fromIP && !inet_ntop(AF_INET, &from.sin_addr, fromIP, kAddressTextSize)) fromIP[0] = 0;
    } else {
        if (fromPort) *fromPort = 0;
        if (fromAddr) *fromAddr = 0;
        if (fromIP) fromIP[0] = 0;
    }
    if (len) *len = static_cast<int>(n);
    return true;
}

bool CKivSocketLibUDP::DiscardDatagram() {
    const int fd = main_->GetSocket();
    if (fd < 0) return false;
    return recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) > 0;
}

bool CKivSocketLibUDP::SetBufferSizes(int sendSize, int recvSize) {
    const int fd = main_->GetSocket();
    if (fd < 0) return false;
    if (sendSize != -1) (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
    if (recvSize != -1) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvSize, sizeof recvSize);
    return true;
}

void CKivSocketLibUDP::GetLocalAddress(const char* peerIP, CKivString& ip, int& port) {
    const int fd = main_->GetSocket();
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        localLen >= sizeof local && local.sin_family == AF_INET) {
        char text[kAddressTextSize] = {};
        if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
            port = ntohs(local.sin_port);
            ip = text;
        }
    }
    if (!ip.IsEmpty() && std::strcmp(ip.GetText(), "0.0.0.0") != 0) return;

    // Bound to all interfaces: the address of the interface that faces the
    // peer. A peer given by name is not looked up here (that would block the
    // thread): its address is used when the resolver already holds it.
    uint32_t peer = 0;
    uint32_t ifIndex = 0;
    CKivStringList addresses;
    if (KnownAddress(peerIP, &peer) && GetBestRouteInterface(peer, ifIndex) &&
        GetInterfaceIPList(ifIndex, addresses)) {
        ip = addresses.GetHead() ? addresses.GetHead()->text.GetText() : "127.0.0.1";
    } else {
        ip = GetDefaultSocketIP();
    }
}

} // namespace KivSocketLib
