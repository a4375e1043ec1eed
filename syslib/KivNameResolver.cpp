#include "syslib/KivNameResolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>

#include <chrono>
#include <mutex>

namespace KivSystemLib {

namespace {

constexpr int kTimerId = 1;
constexpr uint32_t kTimerMs = 50;
// An answer's time to live is kept within these bounds, so that a name is
// neither asked for every message nor kept for days.
constexpr int kMinTtlSeconds = 1;
constexpr int kMaxTtlSeconds = 24 * 3600;
// Entries kept at most; the oldest are dropped first when full.
constexpr size_t kMaxEntries = 256;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool LibraryReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS; });
    return ready;
}

} // namespace

struct CKivNameResolver::Query {
    CKivNameResolver* owner;
    std::string name;
    uint64_t id;
};

class CKivNameResolver::SocketNode : public CKivThreadNodeUI {
public:
    SocketNode(CKivNameResolver* owner, int fd) : owner_(owner), fd_(fd) {}
    ~SocketNode() override { UnregisterSocketWait(fd_, this); }
    void OnSocketEvent() override { owner_->Process(fd_, ARES_SOCKET_BAD); }

private:
    CKivNameResolver* owner_;
    int fd_;
};

CKivNameResolver::CKivNameResolver(CKivNameResolverSink* sink) : sink_(sink) {}

CKivNameResolver::~CKivNameResolver() {
    destroying_ = true;
    if (timerOn_) UnregisterTimerWait(kTimerId, this);
    // The wait entries go before the library closes the descriptors (their
    // numbers are reused at once); then every query ends, its answer coming
    // back with ARES_EDESTRUCTION and dropped.
    sockets_.clear();
    if (channel_ != nullptr) ares_destroy(static_cast<ares_channel>(channel_));
}

bool CKivNameResolver::EnsureChannel() {
    if (channel_ != nullptr) return true;
    if (!LibraryReady()) return false;
    ares_options options{};
    options.sock_state_cb = &CKivNameResolver::OnSocketState;
    options.sock_state_cb_data = this;
    // A server that does not answer fails the lookup within about 2 s
    // rather than the library's default of half a minute.
    options.timeout = 1000;
    options.tries = 2;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
        ARES_SUCCESS)
        return false;
    channel_ = channel;
    return true;
}

CKivNameResolver::Result CKivNameResolver::Lookup(const std::string& name, uint32_t* addr) {
    in_addr direct{};
    if (inet_pton(AF_INET, name.c_str(), &direct) == 1) {
        if (addr) *addr = direct.s_addr;
        return Result::Ready;
    }
    if (name.empty() || name.size() > 253) return Result::Failed;
    const int64_t now = NowMs();
    auto it = entries_.find(name);
    if (it != entries_.end()) {
        Entry& e = it->second;
        if (e.asking) return Result::Pending;
        if (now < e.expiresMs) {
            if (!e.ok) return Result::Failed;
            if (addr) *addr = e.addr;
            return Result::Ready;
        }
    }
    if (!EnsureChannel()) return Result::Failed;
    if (it == entries_.end()) {
        if (entries_.size() >= kMaxEntries) {
            // Drops the entry that expires first among those not being asked.
            auto oldest = entries_.end();
            for (auto e = entries_.begin(); e != entries_.end(); ++e)
                if (!e->second.asking && (oldest == entries_.end() || e->second.expiresMs < oldest->second.expiresMs))
                    oldest = e;
            if (oldest == entries_.end()) return Result::Failed;
            entries_.erase(oldest);
        }
        it = entries_.emplace(name, Entry{}).first;
    }
    Entry& e = it->second;
    e.asking = true;
    e.query = nextQuery_++;
    ++pending_;
    auto* query = new Query{this, name, e.query};
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    ares_getaddrinfo(static_cast<ares_channel>(channel_), name.c_str(), nullptr, &hints, &CKivNameResolver::OnAnswer,
                     query);
    UpdateTimer();
    // An answer from the hosts file may have come at once; the sink still
    // hears of it from the wait, never from inside Lookup.
    return Result::Pending;
}

bool CKivNameResolver::Peek(const std::string& name, uint32_t* addr) const {
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.asking || !it->second.ok || NowMs() >= it->second.expiresMs) return false;
    if (addr) *addr = it->second.addr;
    return true;
}

void CKivNameResolver::Forget(const std::string& name) {
    auto it = entries_.find(name);
    if (it != entries_.end() && !it->second.asking) entries_.erase(it);
}

void CKivNameResolver::OnAnswer(void* arg, int status, int, ares_addrinfo* result) {
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    CKivNameResolver* self = query->owner;
    bool ok = false;
    uint32_t addr = 0;
    int ttl = 0;
    if (status == ARES_SUCCESS && result != nullptr) {
        for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
            if (n->ai_family == AF_INET && n->ai_addr != nullptr && n->ai_addrlen >= sizeof(sockaddr_in)) {
                addr = reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr.s_addr;
                ok = addr != INADDR_NONE && addr != htonl(INADDR_ANY);
                ttl = n->ai_ttl;
                break;
            }
        }
    }
    if (result != nullptr) ares_freeaddrinfo(result);
    if (self->destroying_ || status == ARES_EDESTRUCTION) return;
    self->Finished(query->name, query->id, ok, addr, ttl);
}

void CKivNameResolver::Finished(const std::string& name, uint64_t query, bool ok, uint32_t addr, int ttlSeconds) {
    if (pending_ > 0) --pending_;
    auto it = entries_.find(name);
    if (it == entries_.end() || !it->second.asking || it->second.query != query) return;
    Entry& e = it->second;
    e.asking = false;
    e.ok = ok;
    e.addr = addr;
    int ttl = ok ? (ttlSeconds > 0 ? ttlSeconds : static_cast<int>(kDefaultTtlSeconds)) : kFailedTtlSeconds;
    if (ttl < kMinTtlSeconds) ttl = kMinTtlSeconds;
    if (ttl > kMaxTtlSeconds) ttl = kMaxTtlSeconds;
    e.expiresMs = NowMs() + static_cast<int64_t>(ttl) * 1000;
    // Told from the timer, never from inside Lookup (an answer from the hosts
    // file comes back within ares_getaddrinfo).
    done_.push_back(Done{name, ok, addr});
    UpdateTimer();
}

void CKivNameResolver::Process(int readFd, int writeFd) {
    if (channel_ == nullptr) return;
    ares_process_fd(static_cast<ares_channel>(channel_), readFd, writeFd);
    Deliver();
}

void CKivNameResolver::Deliver() {
    while (!done_.empty() && !destroying_) {
        Done d = std::move(done_.front());
        done_.pop_front();
        if (sink_ != nullptr) sink_->OnNameResolved(d.name, d.ok, d.addr);
    }
    UpdateTimer();
}

void CKivNameResolver::OnTimerEvent(int) {
    if (channel_ != nullptr) {
        // Time-outs and retries of the queries, and sockets that wait to write
        // (a query over TCP), which the wait list does not watch.
        ares_process_fd(static_cast<ares_channel>(channel_), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        for (auto& [fd, wants] : std::map<int, bool>(wantsWrite_))
            if (wants) ares_process_fd(static_cast<ares_channel>(channel_), ARES_SOCKET_BAD, fd);
    }
    Deliver();
}

void CKivNameResolver::UpdateTimer() {
    const bool want = pending_ > 0 || !done_.empty();
    if (want == timerOn_ || destroying_) return;
    if (want) RegisterTimerWait(this, kTimerId, kTimerMs, true);
    else UnregisterTimerWait(kTimerId, this);
    timerOn_ = want;
}

void CKivNameResolver::OnSocketState(void* data, int fd, int readable, int writable) {
    auto* self = static_cast<CKivNameResolver*>(data);
    if (!readable && !writable) {
        self->sockets_.erase(fd);
        self->wantsWrite_.erase(fd);
        return;
    }
    self->wantsWrite_[fd] = writable != 0;
    if (self->sockets_.count(fd) == 0) {
        auto node = std::make_unique<SocketNode>(self, fd);
        RegisterSocketWait(node.get(), fd, true);
        self->sockets_.emplace(fd, std::move(node));
    }
}

} // namespace KivSystemLib
