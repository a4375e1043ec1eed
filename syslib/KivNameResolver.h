// Names of destinations resolved to IPv4 addresses off the thread's wait:
// c-ares runs each query over its own non-blocking sockets, which are
// registered in the calling worker thread's wait list, so the thread goes on
// serving its sockets and timers while a name is being looked up.
//
// Each name is asked once and its address kept for the time to live of the
// answer (60 s when the answer gives none, as the hosts file does); Forget
// drops it (after a send failure) so that the next lookup asks again. A
// failed lookup is kept for a short while too, so that a name that does not
// resolve is not asked once per message either.
//
// One resolver belongs to one worker thread: it is made, used and deleted
// there. Lookup never blocks and never calls the sink itself; the sink hears
// of every finished query from the thread's wait, after Lookup has returned.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "syslib/KivThreadUI.h"

struct ares_addrinfo;

namespace KivSystemLib {

class CKivNameResolverSink {
public:
    // A query for name has finished: ok with the address (network order),
    // or not ok when the name does not resolve to an IPv4 address.
    virtual void OnNameResolved(const std::string& name, bool ok, uint32_t addr) = 0;

protected:
    ~CKivNameResolverSink() = default;
};

class CKivNameResolver : public CKivThreadNodeUI {
public:
    enum class Result { Ready, Pending, Failed };

    // Time to live when an answer gives none.
    static constexpr uint32_t kDefaultTtlSeconds = 60;
    // How long a failed lookup is kept before the name is asked again.
    static constexpr uint32_t kFailedTtlSeconds = 10;

    explicit CKivNameResolver(CKivNameResolverSink* sink);
    ~CKivNameResolver() override;

    // A dotted IPv4 text is Ready at once, unasked. A name with an address
    // still in time is Ready; a name being asked, or asked now because it
    // has no live entry, is Pending; a name whose lookup failed and is still
    // kept is Failed.
    Result Lookup(const std::string& name, uint32_t* addr);
    // The address kept for name while in time; false otherwise (nothing is
    // asked).
    bool Peek(const std::string& name, uint32_t* addr) const;
    // Drops what is kept for name: the next Lookup asks again.
    void Forget(const std::string& name);
    // Queries under way.
    int PendingCount() const { return pending_; }

    void OnTimerEvent(int timerId) override;

private:
    struct Entry {
        bool asking = false;
        bool ok = false;
        uint32_t addr = 0;
        int64_t expiresMs = 0;
        uint64_t query = 0;  // the query whose answer the entry waits for
    };
    struct Query;
    class SocketNode;

    bool EnsureChannel();
    void Finished(const std::string& name, uint64_t query, bool ok, uint32_t addr, int ttlSeconds);
    void UpdateTimer();
    void Process(int readFd, int writeFd);
    void Deliver();
    static void OnSocketState(void* data, int fd, int readable, int writable);
    static void OnAnswer(void* arg, int status, int timeouts, ares_addrinfo* result);

    CKivNameResolverSink* sink_;
    void* channel_ = nullptr;  // ares_channel
    bool destroying_ = false;
    bool timerOn_ = false;
    int pending_ = 0;
    uint64_t nextQuery_ = 1;
    std::map<std::string, Entry> entries_;
    struct Done {
        std::string name;
        bool ok;
        uint32_t addr;
    };
    std::deque<Done> done_;
    std::map<int, std::unique_ptr<SocketNode>> sockets_;
    std::map<int, bool> wantsWrite_;
};

} // namespace KivSystemLib
