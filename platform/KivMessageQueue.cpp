// Thread message queues: mutex + deque + eventfd, and the per-thread binding.
#include "platform/KivMessageQueue.h"

#include "platform/KivFaultInjection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <unordered_set>
#include <vector>

namespace KivPlatform {
namespace {

// Every live queue, so that a move of the test clock can wake them all.
std::mutex& RegistryLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::unordered_set<MessageQueue*>& Registry() {
    static auto* set = new std::unordered_set<MessageQueue*>;
    return *set;
}

// The calling thread's queue; closed when the thread exits, so that what was
// posted to a thread that no longer pumps is freed.
struct CurrentQueueSlot {
    std::shared_ptr<MessageQueue> queue;
    bool owned = false;  // created here (not bound by a worker thread)
    ~CurrentQueueSlot() {
        if (queue && owned) queue->Close();
    }
};
thread_local CurrentQueueSlot t_current;

// An eventfd for a queue; -1 when no descriptor can be had.
int MakeEventFd() {
    if (FaultInjection::TakeQueueDescriptorFailure()) return -1;
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void DiscardAll(std::deque<Message>& messages) {
    for (const Message& m : messages) DiscardMessage(m);
    messages.clear();
}

} // namespace

MessageQueue::MessageQueue() {
    // No descriptor left: the queue starts closed, so that whoever needed it
    // is refused (a post fails, a thread does not start) instead of the process.
    fd_.store(MakeEventFd());
    if (fd_.load() < 0) closed_ = true;
    std::lock_guard<std::mutex> g(RegistryLock());
    Registry().insert(this);
}

MessageQueue::~MessageQueue() {
    {
        std::lock_guard<std::mutex> g(RegistryLock());
        Registry().erase(this);
    }
    std::deque<Message> left;
    {
        std::lock_guard<std::mutex> g(lock_);
        left.swap(messages_);
    }
    DiscardAll(left);
    if (fd_.load() >= 0) close(fd_.load());
}

std::shared_ptr<MessageQueue> MessageQueue::Create() {
    return std::shared_ptr<MessageQueue>(new MessageQueue());
}

void MessageQueue::SignalLocked() {
    if (signalled_ || fd_.load() < 0) return;
    signalled_ = true;
    const uint64_t one = 1;
    ssize_t n = write(fd_.load(), &one, sizeof one);
    (void)n;  // the counter cannot overflow: it is read back before each new signal
}

void MessageQueue::UnsignalLocked() {
    if (!signalled_) return;
    signalled_ = false;
    uint64_t value = 0;
    ssize_t n = read(fd_.load(), &value, sizeof value);
    (void)n;
}

PostResult MessageQueue::Post(const Message& message, bool exempt) {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return PostResult::Closed;
    if (!exempt && ordinary_ >= quota_) return PostResult::OverQuota;
    messages_.push_back(message);
    messages_.back().quit = false;
    messages_.back().exempt = exempt;
    if (!exempt) ++ordinary_;
    SignalLocked();
    return PostResult::Ok;
}

void MessageQueue::SetQuota(size_t quota) {
    std::lock_guard<std::mutex> g(lock_);
    quota_ = quota;
}

size_t MessageQueue::Quota() const {
    std::lock_guard<std::mutex> g(lock_);
    return quota_;
}

PostResult MessageQueue::PostQuit(uint32_t code) {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return PostResult::Closed;
    Message m;
    m.code = code;
    m.quit = true;
    messages_.push_back(m);
    quit_.store(true, std::memory_order_release);
    SignalLocked();
    return PostResult::Ok;
}

bool MessageQueue::Take(Message& out) {
    std::lock_guard<std::mutex> g(lock_);
    if (messages_.empty()) {
        UnsignalLocked();
        return false;
    }
    out = messages_.front();
    messages_.pop_front();
    if (out.quit) {
        // Another quit may still be queued behind; the flag stays up for it.
        bool more = false;
        for (const Message& m : messages_) more = more || m.quit;
        if (!more) quit_.store(false, std::memory_order_release);
    } else if (!out.exempt) {
        --ordinary_;
    }
    if (messages_.empty()) UnsignalLocked();
    return true;
}

bool MessageQueue::TakeForWindow(uint64_t window, Message& out) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (it->window == window && !it->quit) {
            out = *it;
            messages_.erase(it);
            if (!out.exempt) --ordinary_;
            if (messages_.empty()) UnsignalLocked();
            return true;
        }
    }
    return false;
}

void MessageQueue::DiscardForWindow(uint64_t window) {
    std::deque<Message> dropped;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = messages_.begin(); it != messages_.end();) {
            if (it->window == window && !it->quit) {
                dropped.push_back(*it);
                if (!it->exempt) --ordinary_;
                it = messages_.erase(it);
            } else {
                ++it;
            }
        }
        if (messages_.empty()) UnsignalLocked();
    }
    DiscardAll(dropped);
}

bool MessageQueue::HasMessages() const {
    std::lock_guard<std::mutex> g(lock_);
    return !messages_.empty();
}

size_t MessageQueue::Count() const {
    std::lock_guard<std::mutex> g(lock_);
    return messages_.size();
}

void MessageQueue::Wake() {
    std::lock_guard<std::mutex> g(lock_);
    SignalLocked();
}

void MessageQueue::ClearWake() {
    std::lock_guard<std::mutex> g(lock_);
    if (messages_.empty()) UnsignalLocked();
}

void MessageQueue::Close() {
    std::deque<Message> left;
    {
        std::lock_guard<std::mutex> g(lock_);
        closed_ = true;
        left.swap(messages_);
        ordinary_ = 0;
        quit_.store(false, std::memory_order_release);
        UnsignalLocked();
    }
    // Outside the lock: a discard function may post elsewhere or free objects
    // whose destructors post.
    DiscardAll(left);
}

bool MessageQueue::Reopen() {
    std::deque<Message> left;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_.load() < 0) {
            fd_.store(MakeEventFd());
            if (fd_.load() < 0) return false;
            signalled_ = false;
        }
        left.swap(messages_);
        ordinary_ = 0;
        closed_ = false;
        quit_.store(false, std::memory_order_release);
        UnsignalLocked();
    }
    DiscardAll(left);
    return true;
}

bool MessageQueue::IsClosed() const {
    std::lock_guard<std::mutex> g(lock_);
    return closed_;
}

bool MessageQueue::HasDescriptor() const { return fd_.load() >= 0; }

std::shared_ptr<MessageQueue> MessageQueue::Current() {
    if (!t_current.queue) {
        t_current.queue = Create();
        t_current.owned = true;
    }
    return t_current.queue;
}

std::shared_ptr<MessageQueue> MessageQueue::CurrentIfAny() { return t_current.queue; }

void MessageQueue::BindCurrent(std::shared_ptr<MessageQueue> queue) {
    if (t_current.queue && t_current.owned) t_current.queue->Close();
    t_current.queue = std::move(queue);
    t_current.owned = false;
}

void MessageQueue::WakeAll() {
    std::lock_guard<std::mutex> g(RegistryLock());
    for (MessageQueue* q : Registry()) q->Wake();
}

} // namespace KivPlatform
