// The message queue of one thread: a mutex, a deque of messages and an
// eventfd that is readable while messages are waiting.
//
// Any thread may post; only the owning thread takes. A post answers Ok,
// Closed (the thread has ended or does not accept posts) or OverQuota (the
// queue's quota of messages waiting: kQueueQuota unless its owner set
// another, as a worker that serves many sessions does, each with quotas of
// its own). The quit request cannot be refused for quota: it is
// queued behind what is already there and also raises an atomic flag that a
// wait loop checks before it serves anything else, so no flood can delay a
// stop. Messages queued behind the quit are never taken; closing the queue
// drops them, and every message that is dropped undelivered is handed to its
// own discard function so that nothing it owns leaks. A message posted as
// exempt (a notice whose loss would leak state, such as a connection's end)
// is not counted against the quota and never refused for it.
//
// A queue whose eventfd cannot be made (no descriptor left) is closed: it
// refuses posts, and Reopen tries the eventfd again, so a thread that would
// need it is refused instead of the process ending.
//
// Each thread has a current queue: worker threads bind their own at start;
// any other thread gets one on first use, closed when the thread exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <atomic>

namespace KivPlatform {

enum class PostResult { Ok, Closed, OverQuota };

constexpr size_t kQueueQuota = 10000;

struct Message {
    uint64_t window = 0;  // target window id; 0 for a message to the thread
    uint32_t code = 0;    // message number
    uint64_t wparam = 0;
    uint64_t lparam = 0;
    bool quit = false;    // true only for the quit request
    bool exempt = false;  // set by Post for a message not counted against the quota
    // Frees what the message owns when it is dropped undelivered (queue
    // closed, window destroyed, thread message reaching a window pump).
    // Null when it owns nothing.
    void (*discard)(const Message& message) = nullptr;
};

// Calls the message's discard function, when it has one.
inline void DiscardMessage(const Message& message) {
    if (message.discard) message.discard(message);
}

class MessageQueue {
public:
    // A new, open queue.
    static std::shared_ptr<MessageQueue> Create();
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Queues the message (its quit field is ignored). When the answer is not
    // Ok nothing was queued and the message still belongs to the caller.
    // An exempt message is never refused for the quota and does not count
    // against it.
    PostResult Post(const Message& message, bool exempt = false);
    // Queues a quit request with the given message number and raises the
    // quit flag; Closed only when the queue is closed.
    PostResult PostQuit(uint32_t code);
    // How many ordinary messages may wait at once (kQueueQuota until set);
    // kept when the queue is closed and reopened. Lowered below what is
    // waiting, it refuses posts until the queue is back under it.
    void SetQuota(size_t quota);
    size_t Quota() const;
    // True from PostQuit until the quit message has been taken or the queue
    // is reopened.
    bool QuitRequested() const { return quit_.load(std::memory_order_acquire); }

    // Takes the oldest message; false when none is waiting. Taking the quit
    // message clears the quit flag.
    bool Take(Message& out);
    // Takes the oldest message for that window; false when there is none.
    bool TakeForWindow(uint64_t window, Message& out);
    // Drops (discards) every waiting message for that window.
    void DiscardForWindow(uint64_t window);
    bool HasMessages() const;
    size_t Count() const;

    // Readable while messages are waiting (or after Wake); for poll loops.
    // -1 when the queue has no eventfd.
    int Fd() const { return fd_.load(std::memory_order_acquire); }
    // Makes Fd readable without a message, so a waiting loop looks again
    // at its timers (used when the test clock moves).
    void Wake();
    // Clears a Wake when no message is waiting.
    void ClearWake();

    // Refuses further posts and discards everything waiting.
    void Close();
    // Accepts posts again, with an empty queue and the quit flag down. False
    // (the queue stays closed) when it has no eventfd and none can be made.
    bool Reopen();
    bool IsClosed() const;
    // False when the eventfd could not be made (the queue is then closed).
    bool HasDescriptor() const;

    // The calling thread's queue, created on first use.
    static std::shared_ptr<MessageQueue> Current();
    // The calling thread's queue, or null when it has none.
    static std::shared_ptr<MessageQueue> CurrentIfAny();
    // Makes queue the calling thread's queue (worker threads at start);
    // null unbinds it.
    static void BindCurrent(std::shared_ptr<MessageQueue> queue);
    // Wakes every queue of the process (the test clock moved).
    static void WakeAll();

private:
    MessageQueue();
    void SignalLocked();
    void UnsignalLocked();

    mutable std::mutex lock_;
    std::deque<Message> messages_;
    size_t ordinary_ = 0;  // queued messages that count against the quota
    size_t quota_ = kQueueQuota;
    bool closed_ = false;
    bool signalled_ = false;
    std::atomic<bool> quit_{false};
    std::atomic<int> fd_{-1};
};

} // namespace KivPlatform
