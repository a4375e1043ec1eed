// The process-wide window table and the owner thread's pump.
#include "platform/KivMessageWindow.h"

#include <poll.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace KivPlatform {
namespace {

struct WindowEntry {
    WindowProc proc;
    void* userData;
    std::shared_ptr<MessageQueue> queue;  // the owner thread's queue
};

std::mutex& TableLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::unordered_map<WindowId, WindowEntry>& Table() {
    static auto* table = new std::unordered_map<WindowId, WindowEntry>;
    return *table;
}
WindowId g_nextId = 1;  // under TableLock; ids are never reused

} // namespace

WindowId CreateMessageWindow(WindowProc proc, void* userData) {
    if (!proc) return 0;
    std::shared_ptr<MessageQueue> queue = MessageQueue::Current();
    std::lock_guard<std::mutex> g(TableLock());
    const WindowId id = g_nextId++;
    Table().emplace(id, WindowEntry{proc, userData, std::move(queue)});
    return id;
}

bool DestroyMessageWindow(WindowId window) {
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::mutex> g(TableLock());
        auto it = Table().find(window);
        if (it == Table().end()) return false;
        queue = std::move(it->second.queue);
        Table().erase(it);
    }
    // No post can reach the window any more; free what is still queued.
    queue->DiscardForWindow(window);
    return true;
}

bool IsMessageWindow(WindowId window) {
    std::lock_guard<std::mutex> g(TableLock());
    return Table().count(window) != 0;
}

PostResult PostWindowMessage(WindowId window, uint32_t code, uint64_t wparam, uint64_t lparam,
                             void (*discard)(const Message&)) {
    Message m;
    m.window = window;
    m.code = code;
    m.wparam = wparam;
    m.lparam = lparam;
    m.discard = discard;
    // Posting under the table lock: a destroy either comes first (Closed) or
    // finds the message in the queue and discards it.
    std::lock_guard<std::mutex> g(TableLock());
    auto it = Table().find(window);
    if (it == Table().end()) return PostResult::Closed;
    return it->second.queue->Post(m);
}

bool GetNextMessage(Message& out) {
    std::shared_ptr<MessageQueue> queue = MessageQueue::Current();
    for (;;) {
        if (queue->Take(out)) return !out.quit;
        pollfd p{queue->Fd(), POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    }
}

bool PeekNextMessage(Message& out, WindowId window) {
    std::shared_ptr<MessageQueue> queue = MessageQueue::Current();
    return window ? queue->TakeForWindow(window, out) : queue->Take(out);
}

bool WaitForMessage(int timeoutMs) {
    std::shared_ptr<MessageQueue> queue = MessageQueue::Current();
    if (queue->HasMessages()) return true;
    pollfd p{queue->Fd(), POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    return queue->HasMessages();
}

void DispatchWindowMessage(const Message& message) {
    if (message.quit) return;
    WindowProc proc = nullptr;
    void* userData = nullptr;
    {
        std::lock_guard<std::mutex> g(TableLock());
        auto it = Table().find(message.window);
        if (it != Table().end() && it->second.queue == MessageQueue::CurrentIfAny()) {
            proc = it->second.proc;
            userData = it->second.userData;
        }
    }
    // The procedure runs without the table lock, so it may post, create or
    // destroy windows. Windows are destroyed by their owner, which is the
    // thread running here, so the user pointer stays valid meanwhile.
    if (proc)
        proc(message.window, message.code, message.wparam, message.lparam, userData);
    else
        DiscardMessage(message);
}

void PostQuitToCurrentThread() { MessageQueue::Current()->PostQuit(0); }

int CurrentQueueFd() { return MessageQueue::Current()->Fd(); }

} // namespace KivPlatform
