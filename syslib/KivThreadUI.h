// Worker threads and their wait loop.
//
// A worker thread blocks on its message queue together with the sockets and
// timers registered on it. A cycle serves every registered socket and timer
// that one wait found ready, in the wait's order (the sockets, in an order
// that rotates from wait to wait, then the due timers in due order; see
// KivWait.h), and then the posted
// records that were queued at that wait, at most kRecordsPerBusyCycle of
// them while sources were ready too: a socket that is always readable (a
// flood) cannot keep the records waiting, nor a stream of records the
// sockets. A socket's node reads a bounded number of datagrams per call.
// Registrations added or removed by a callback do not end the round: a
// removed one is never called again, an added one waits for the next wait.
// Registering, removing and a wait each cost in proportion to what they
// touch, not to how many registrations the thread holds.
// A wait that fails (the epoll set broken, no descriptor to make a new one)
// is logged, reported with dispatcher error 2005 once per streak of
// failures, and tried again after a short pause, meanwhile serving the
// records queued (they do not depend on the wait); no failure ends the
// thread. Failures that persist are told to the owner (OnThreadWaitFailing).
// Posted records reach the owner's OnThreadMessage (or the runnable machinery);
// registration always binds to the calling thread, so everything of one
// session lives on one thread and needs no lock. Work crosses threads only as
// posted records.
//
// A class owns a thread by deriving CKivThreadUILib. Its destructor must call
// StopThread(true) itself: by the time the base destructor runs, the hooks
// of the derived class are gone, so the base only stops and joins the thread
// without calling them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/KivMessageQueue.h"
#include "platform/KivSync.h"
#include "platform/KivThread.h"
#include "platform/KivWait.h"
#include "syslib/KivHash.h"
#include "syslib/KivPtrList.h"
#include "syslib/KivRegistrationScope.h"

namespace KivSystemLib {

// Record codes.
constexpr int SYSDATA_THREAD = 1001;    // a record for the owner's OnThreadMessage
constexpr int SYSDATA_RUNNABLE = 1002;  // a runnable delivery or detach

// Thread message numbers.
constexpr uint32_t WM_SYSTHREAD_DATA = 2025;  // a record in lparam
constexpr uint32_t WM_SYSTHREAD_QUIT = 2026;  // ends the loop

// Records served in a cycle that also served ready sockets or timers.
constexpr size_t kRecordsPerBusyCycle = 64;
// Records served in a cycle in which no socket or timer was ready.
constexpr size_t kRecordsPerIdleCycle = 1024;
// A failed wait is tried again after a pause that starts at 2 ms and doubles
// up to 100 ms while the failures go on (a stop is honoured within 1 ms of
// it). Failures that go on for 20 waits in a row and at least a second are
// persistent: the owner is told once (OnThreadWaitFailing).
constexpr int kWaitRetryFirstMs = 2;
constexpr int kWaitRetryMaxMs = 100;
constexpr uint32_t kWaitFailuresPersistent = 20;
constexpr int64_t kWaitFailingAfterMs = 1000;
// The default bound on one thread's registrations (setting
// "thread.max_registrations"): a session's own few, and two video calls plus
// every pending incoming call of its user agent at up to 16 each.
constexpr int kDefaultMaxThreadRegistrations = 256;
// The bound of the calling thread's list, as read from the settings.
int MaxThreadRegistrations();

class CSysRunnableUI;
class CKivRunnableNodeUI;
class CKivThreadUILib;
class CKivMainThreadUI;

// The cell between posted runnable records and their runnable: records
// point to the cell, never to the runnable, and the cell forgets the
// runnable when it is detached.
struct CSysRunnableCell {
    std::atomic<CSysRunnableUI*> runnable{nullptr};
};

// The record posted to a worker thread. The receiving thread deletes it; it
// never owns value or data (for thread records) or anything they point to.
class CKivSysThreadDataUI {
public:
    virtual ~CKivSysThreadDataUI() = default;

    int code = SYSDATA_THREAD;
    uint8_t closing = 0;                 // runnable records only
    CSysRunnableCell* cell = nullptr;    // runnable records only
    int id = 0;                          // message id, or runnable code
    uint64_t value = 0;
    uint64_t data = 0;
    CKivRunnableNodeUI* payload = nullptr;  // runnable records only
};

// Base of every object registered in a wait list (timers, sockets). Its
// destructor removes every entry of the node on the calling thread.
class CKivThreadNodeUI {
public:
    CKivThreadNodeUI() = default;
    CKivThreadNodeUI(const CKivThreadNodeUI&) = delete;
    CKivThreadNodeUI& operator=(const CKivThreadNodeUI&) = delete;
    virtual ~CKivThreadNodeUI();
    // The registered socket is readable.
    virtual void OnSocketEvent() {}
    // A registered timer fired.
    virtual void OnTimerEvent(int timerId) { (void)timerId; }
};

// One registration of a thread's wait list.
struct CSysThreadWaitEntry {
    int timerId = -1;         // -1 for a socket
    uint32_t periodMs = 0;    // timers only
    bool isTimer = false;
    bool removed = false;     // removed during a round: never called again, freed after it
    int socket = -1;          // -1 for a timer
    KivPlatform::WaitTimer timer;    // timers: armed in the list's wait set
    KivPlatform::WaitSocket watch;   // sockets: registered in the list's wait set
    CKivThreadNodeUI* node = nullptr;
    CSysRegistrationScope* scope = nullptr;  // the scope it was registered in, or null
    CKivPtrList::Node* link = nullptr;       // its place in the list's entries
    CSysThreadWaitEntry* nodePrev = nullptr;  // the other entries of its node
    CSysThreadWaitEntry* nodeNext = nullptr;
};

struct CSysThreadWaitList {
    // Declared first, so that it goes last: the entries leave it as they go.
    KivPlatform::WaitSet waitSet;
    int lastError = 0;      // the last dispatcher error of this list
    size_t maxEntries = static_cast<size_t>(kDefaultMaxThreadRegistrations);
    CKivPtrList entries;    // CSysThreadWaitEntry*, in registration order
    size_t unscoped = 0;    // entries outside any scope: they count against maxEntries
    // Each node's entries, so that registration, removal and a node's end
    // look at that node's few entries only, however many the thread holds.
    std::unordered_map<const CKivThreadNodeUI*, CSysThreadWaitEntry*> byNode;
    bool inRound = false;                       // the cycle is serving ready entries
    std::vector<CSysThreadWaitEntry*> removed;  // removed during the round, freed after it
    // The current streak of failed waits.
    uint32_t waitFailures = 0;  // in a row; 0 once a wait succeeds
    int64_t failingSinceMs = 0; // the streak's first failure, on the real monotonic clock
    bool failingTold = false;   // the owner was told of this streak
};

// What a worker thread keeps in its thread-local slot.
struct CSysThreadTls {
    CKivMainThreadUI* body = nullptr;
    CSysThreadWaitList* waitList = nullptr;
};
// The calling thread's slot; null on a thread that is not a worker thread.
CSysThreadTls* GetThreadTls();

// Shared between a thread body and the runnables attached to it, so that a
// runnable never needs the body itself (which its owner may delete once the
// thread has ended).
struct CSysThreadShared {
    std::shared_ptr<KivPlatform::MessageQueue> queue = KivPlatform::MessageQueue::Create();
    std::atomic<uint8_t> closed{1};  // 1 while the thread does not accept records
    std::mutex cellLock;             // guards the runnable cells and table
    // Posts a record (WM_SYSTHREAD_DATA) when the thread accepts records;
    // false (record not deleted) otherwise. An exempt record is not counted
    // against the queue's quota (see MessageQueue::Post).
    bool PostRecord(CKivSysThreadDataUI* record, bool exempt = false);
};

// The thread body: runs the wait cycle. Three slots, implemented below.
class CSysThreadUI {
public:
    virtual ~CSysThreadUI() = default;
    virtual void OnStart() = 0;
    virtual void OnStop() = 0;
    virtual void OnData(CKivSysThreadDataUI* record) = 0;
    // The waits have been failing persistently (once per streak).
    virtual void OnWaitFailing() {}

protected:
    // One wait cycle on the calling worker thread; true when the loop must end.
    bool RunWaitCycle(CSysThreadWaitList& list, KivPlatform::MessageQueue& queue);
};

class CKivSysThreadUI : public CSysThreadUI {};

class CKivMainThreadUI : public CKivSysThreadUI {
public:
    explicit CKivMainThreadUI(CKivThreadUILib* owner);
    ~CKivMainThreadUI() override;  // stops and joins the thread

    bool StartThread(uint32_t stackSize);
    void StopThread(bool wait);
    bool PostThreadData(int msgId, uint64_t value, uint64_t data, bool exempt = false);

    uint32_t GetThreadId() const { return threadId_.load(); }
    bool IsClosed() const { return shared_->closed.load() != 0; }
    bool PostFailed() const { return postFailed_.load() != 0; }
    // The thread's queue (a stray message can be posted to it directly).
    KivPlatform::MessageQueue& GetQueue() { return *shared_->queue; }
    const std::shared_ptr<CSysThreadShared>& GetShared() const { return shared_; }
    // Called by the owner's destructor: the owner's hooks are no longer called.
    void ForgetOwner() { ownerGone_.store(true); }

    // The runnable table (cells keyed by their address), under
    // GetShared()->cellLock; exists while the thread runs.
    CKivHash<CSysRunnableCell*, CSysRunnableCell*, CSysRunnableCell*>* runnables = nullptr;

    void OnStart() override;
    void OnStop() override;
    void OnData(CKivSysThreadDataUI* record) override;
    void OnWaitFailing() override;

private:
    static void ThreadRoutine(void* self);
    static void DiscardRecord(const KivPlatform::Message& message);

    CKivThreadUILib* owner_;
    std::shared_ptr<CSysThreadShared> shared_;
    KivPlatform::Thread thread_;
    std::mutex joinLock_;
    std::atomic<uint32_t> threadId_{~0u};
    std::atomic<uint8_t> postFailed_{0};
    std::atomic<bool> ownerGone_{false};
    KivPlatform::AutoResetEvent* startEvent_ = nullptr;
};

// The class a user derives to own one worker thread.
class CKivThreadUILib {
public:
    CKivThreadUILib();
    virtual ~CKivThreadUILib();
    CKivThreadUILib(const CKivThreadUILib&) = delete;
    CKivThreadUILib& operator=(const CKivThreadUILib&) = delete;

    // Stops a previous thread, starts a new one and returns after
    // OnThreadStart has run on it. 0 gives a 2,048,000-byte stack.
    bool StartThread(uint32_t stackSize = 0);
    // Closes the thread to posts and asks it to end; with wait, joins it.
    void StopThread(bool wait);
    // Posts a record; the thread later calls OnThreadMessage with the same
    // values. False when the thread does not accept records. An exempt
    // record is never refused for the queue's quota (see MessageQueue::Post).
    bool PostThreadData(int msgId, uint64_t value, uint64_t data, bool exempt = false);
    // How many records may wait for the thread at once (kQueueQuota unless
    // set; kept across restarts): a worker that serves many owners, each
    // bounded by quotas of its own, sets a larger safety bound. Any thread.
    void SetQueueQuota(size_t quota);
    CKivMainThreadUI* GetThreadBody() { return body_; }

    virtual void OnThreadStart() = 0;
    virtual void OnThreadStop() = 0;
    virtual void OnThreadMessage(int msgId, uint64_t value, uint64_t data) = 0;
    // A record that PostThreadData accepted was dropped undelivered (queued
    // behind the quit, or when the thread ended), so that the owner can free
    // what value or data point to. Runs on the thread that drops it.
    virtual void OnThreadDataDropped(int msgId, uint64_t value, uint64_t data) {
        (void)msgId;
        (void)value;
        (void)data;
    }
    // The thread's waits have kept failing (kWaitFailuresPersistent in a row
    // over kWaitFailingAfterMs): its sockets and timers are not being served,
    // so that the owner can close what it has on this thread. Called once per
    // streak of failures, on the thread; the thread keeps trying and serves
    // again when a wait succeeds (its records are served meanwhile).
    virtual void OnThreadWaitFailing() {}

private:
    CKivMainThreadUI* body_;
};

// Registration on the calling thread's wait list, in its current scope (see
// KivRegistrationScope.h), whose bound it counts against; outside any scope,
// against the list's. On a thread that is not a worker thread they register
// nothing and still answer true. Errors (2002,
// 2003, 2004) are stored as the list's lastError and reported with
// PostDispatcherError. A list that holds its bound of registrations refuses
// another with 2004: a refused socket is closed at once (its descriptor
// number now names /dev/null, so the owner's own close later frees the
// number and nothing else) and the answer is false, so that no socket stays
// open unwatched. Every other error leaves the answer true.
bool RegisterSocketWait(CKivThreadNodeUI* node, int socket, bool enable);
bool RegisterTimerWait(CKivThreadNodeUI* node, int timerId, uint32_t ms, bool enable);
void UnregisterSocketWait(int socket, CKivThreadNodeUI* node);
// timerId -1 removes every timer of the node.
void UnregisterTimerWait(int timerId, CKivThreadNodeUI* node);
// Removes every registration of the scope from the calling thread's list;
// how many there were.
size_t RemoveScopeRegistrations(CSysRegistrationScope* scope);

} // namespace KivSystemLib
