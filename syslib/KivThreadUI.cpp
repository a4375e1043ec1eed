// Worker threads: start and stop, posting, the wait cycle and registration.
#include "syslib/KivThreadUI.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/KivLog.h"
#include "syslib/KivDispatcherError.h"
#include "syslib/KivSettings.h"
#include "syslib/KivRunnableUI.h"

namespace KivSystemLib {
namespace {

// Runs one worker thread per body. StartThread opens the queue, launches ThreadRoutine and waits
// until OnStart has run; the routine then repeats RunWaitCycle, which serves one signalled socket
// or timer, or the messages queued at that moment, until a quit or a failed wait ends it. Posts
// travel as heap records that OnData hands to the owner or to the runnable code and then deletes.
// This slot ties the registration functions to the list of the thread that calls them, which is
// why that list has no lock.
thread_local CSysThreadTls* t_tls = nullptr;

// Null on a thread without a slot, and also on a worker once ThreadRoutine has cleared it; the
// registration functions then do nothing.
CSysThreadWaitList* CurrentWaitList() { return t_tls ? t_tls->waitList : nullptr; }

void ReportListError(CSysThreadWaitList& list, int code) {
    list.lastError = code;
    PostDispatcherError(code);
}

// Unlinks the entry from the list, its node's entries and its scope's
// count, and takes it out of the wait set at once (a socket's descriptor
// leaves the epoll set before its owner closes it). During a round the entry
// itself stays until the round ends, marked removed, because the wait's
// ready list may still name it: it is never called again. Otherwise it is
// freed now.
void RemoveEntry(CSysThreadWaitList& list, CSysThreadWaitEntry* e) {
    list.entries.RemoveAt(e->link);
    e->link = nullptr;
    if (e->nodePrev) {
        e->nodePrev->nodeNext = e->nodeNext;
    } else if (e->nodeNext) {
        list.byNode[e->node] = e->nodeNext;
    } else {
        list.byNode.erase(e->node);
    }
    if (e->nodeNext) e->nodeNext->nodePrev = e->nodePrev;
    if (e->scope) e->scope->Removed();
    else if (list.unscoped) --list.unscoped;
    if (e->isTimer) list.waitSet.Cancel(e->timer);
    else list.waitSet.RemoveSocket(e->watch);
    if (list.inRound) {
        e->removed = true;
        list.removed.push_back(e);
    } else {
        delete e;
    }
}

// Removes the node's entries that match; all of them, or only the first
// when firstOnly.
template <typename Match>
void RemoveNodeEntries(CSysThreadWaitList& list, const CKivThreadNodeUI* node, bool firstOnly, Match match) {
    auto it = list.byNode.find(node);
    CSysThreadWaitEntry* e = it == list.byNode.end() ? nullptr : it->second;
    while (e) {
        CSysThreadWaitEntry* next = e->nodeNext;
        if (match(*e)) {
            RemoveEntry(list, e);
            if (firstOnly) return;
        }
        e = next;
    }
}

// The node's timer with that id, or null.
CSysThreadWaitEntry* FindTimer(CSysThreadWaitList& list, const CKivThreadNodeUI* node, int timerId) {
    auto it = list.byNode.find(node);
    for (CSysThreadWaitEntry* e = it == list.byNode.end() ? nullptr : it->second; e; e = e->nodeNext)
        if (e->isTimer && e->timerId == timerId) return e;
    return nullptr;
}

// Milliseconds on the real monotonic clock: the pauses after failed waits
// are real time, whatever clock the timers run on.
int64_t RealNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sleeps ms milliseconds in slices of one, ending early when a quit is raised.
void PauseUnlessQuit(KivPlatform::MessageQueue& queue, int ms) {
    const int64_t until = RealNowMs() + ms;
    while (!queue.QuitRequested() && RealNowMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A socket that cannot be watched is closed, but its number is kept taken
// by /dev/null until its owner closes it: the owner still holds the number,
// and a close of a number that another descriptor had taken meanwhile would
// close that one. Without a descriptor for /dev/null, the socket is shut
// down instead (nothing more is received on it).
void CloseRefusedSocket(int socket) {
    const int placeholder = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (placeholder >= 0 && dup3(placeholder, socket, O_CLOEXEC) == socket) {
        close(placeholder);
        return;
    }
    if (placeholder >= 0) close(placeholder);
    (void)shutdown(socket, SHUT_RDWR);
}

// The calling thread's current scope is full, or (outside any) the list.
bool IsFull(const CSysThreadWaitList& list) {
    const CSysRegistrationScope* scope = CurrentRegistrationScope();
    return scope ? scope->Count() >= scope->MaxEntries() : list.unscoped >= list.maxEntries;
}

// Adds the entry in the calling thread's current scope, first among its
// node's entries.
void AddEntry(CSysThreadWaitList& list, CSysThreadWaitEntry* e) {
    e->scope = CurrentRegistrationScope();
    if (e->scope) e->scope->Added();
    else ++list.unscoped;
    e->link = list.entries.AddTail(e);
    CSysThreadWaitEntry*& first = list.byNode[e->node];
    e->nodeNext = first;
    if (first) first->nodePrev = e;
    first = e;
}

} // namespace

CSysThreadTls* GetThreadTls() { return t_tls; }

int MaxThreadRegistrations() {
    return static_cast<int>(
        CKivSettings::GetInt("thread.max_registrations", kDefaultMaxThreadRegistrations, 8, 1000000));
}

// ---- records ------------------------------------------------------------

bool CSysThreadShared::PostRecord(CKivSysThreadDataUI* record, bool exempt) {
    if (closed.load() != 0) return false;
    KivPlatform::Message m;
    m.code = WM_SYSTHREAD_DATA;
    m.lparam = reinterpret_cast<uint64_t>(record);
    m.discard = [](const KivPlatform::Message& message) {
        auto* rec = reinterpret_cast<CKivSysThreadDataUI*>(message.lparam);
        CSysRunnableUI::DropRecord(rec);
        delete rec;
    };
    return queue->Post(m, exempt) == KivPlatform::PostResult::Ok;
}

void CKivMainThreadUI::DiscardRecord(const KivPlatform::Message& message) {
    auto* rec = reinterpret_cast<CKivSysThreadDataUI*>(message.lparam);
    auto* body = reinterpret_cast<CKivMainThreadUI*>(message.wparam);
    // After ForgetOwner the hooks are out of reach, and the record is deleted without telling
    // anyone.
    if (body && !body->ownerGone_.load() && body->owner_)
        body->owner_->OnThreadDataDropped(rec->id, rec->value, rec->data);
    delete rec;
}

// ---- thread body ----------------------------------------------------------

CKivMainThreadUI::CKivMainThreadUI(CKivThreadUILib* owner)
    : owner_(owner), shared_(std::make_shared<CSysThreadShared>()) {
    shared_->queue->Close();  // nothing is accepted before the first start
}

CKivMainThreadUI::~CKivMainThreadUI() { StopThread(true); }

bool CKivMainThreadUI::StartThread(uint32_t stackSize) {
    StopThread(true);
    StopThread(true);
    postFailed_.store(0);
    // A queue without its eventfd (no descriptor left) cannot wake a thread:
    // the start is refused and the caller keeps running.
    if (!shared_->queue->Reopen()) return false;

    KivPlatform::AutoResetEvent started;
    startEvent_ = &started;
    bool ok;
    {
        std::lock_guard<std::mutex> g(joinLock_);
        ok = thread_.Start(stackSize, &CKivMainThreadUI::ThreadRoutine, this);
    }
    if (!ok) {
        startEvent_ = nullptr;
        shared_->queue->Close();
        return false;
    }
    started.Wait();
    startEvent_ = nullptr;
    shared_->closed.store(0);
    return true;
}

// The exchange lets one caller per start post the quit. A later call can still join: after
// StopThread(false), StopThread(true) finds closed at 1 and the thread joinable, skips the quit
// and goes on to Join. If the thread was never started or is already joined, the call returns
// early.
void CKivMainThreadUI::StopThread(bool wait) {
    if (shared_->closed.exchange(1) == 1) {
        std::lock_guard<std::mutex> g(joinLock_);
        if (!thread_.IsJoinable()) return;
    } else {
        // The quit is never refused for quota; it fails only when the thread
        // has already ended (its queue is closed), and then the join is immediate.
        if (shared_->queue->PostQuit(WM_SYSTHREAD_QUIT) != KivPlatform::PostResult::Ok)
            postFailed_.store(1);
    }
    if (!wait) return;
    std::lock_guard<std::mutex> g(joinLock_);
    if (threadId_.load() == KivPlatform::CurrentThreadId()) return;  // never wait for oneself
    thread_.Join();
}

bool CKivMainThreadUI::PostThreadData(int msgId, uint64_t value, uint64_t data, bool exempt) {
    if (shared_->closed.load() != 0) return false;
    auto* rec = new CKivSysThreadDataUI;
    rec->code = SYSDATA_THREAD;
    rec->id = msgId;
    rec->value = value;
    rec->data = data;
    KivPlatform::Message m;
    m.code = WM_SYSTHREAD_DATA;
    m.wparam = reinterpret_cast<uint64_t>(this);
    m.lparam = reinterpret_cast<uint64_t>(rec);
    m.discard = &CKivMainThreadUI::DiscardRecord;
    if (shared_->closed.load() == 0 && shared_->queue->Post(m, exempt) == KivPlatform::PostResult::Ok)
        return true;
    delete rec;
    return false;
}

void CKivMainThreadUI::ThreadRoutine(void* p) {
    auto* self = static_cast<CKivMainThreadUI*>(p);
    KivPlatform::MessageQueue& queue = *self->shared_->queue;
    self->threadId_.store(KivPlatform::CurrentThreadId());

    auto* list = new CSysThreadWaitList;
    list->maxEntries = static_cast<size_t>(MaxThreadRegistrations());
    CSysThreadTls tls{self, list};
    t_tls = &tls;
    KivPlatform::MessageQueue::BindCurrent(self->shared_->queue);

    self->OnStart();
    self->startEvent_->Set();

    while (!self->RunWaitCycle(*list, queue)) {
    }

    // Records behind the quit, and any posted since, are never delivered:
    // closing the queue refuses new posts and frees what is left.
    queue.Close();

    t_tls = nullptr;
    while (void* e = list->entries.RemoveHead()) delete static_cast<CSysThreadWaitEntry*>(e);
    delete list;
    KivPlatform::MessageQueue::BindCurrent(nullptr);

    self->OnStop();
}

void CKivMainThreadUI::OnStart() {
    {
        std::lock_guard<std::mutex> g(shared_->cellLock);
        // Created before the owner's hook below, so that the table already exists when
        // OnThreadStart runs.
        runnables = new CKivHash<CSysRunnableCell*, CSysRunnableCell*, CSysRunnableCell*>;
    }
    if (!ownerGone_.load()) owner_->OnThreadStart();
}

// The order matters: runnables are detached before the owner's last hook, and their cells are
// freed only after it has returned.
void CKivMainThreadUI::OnStop() {
    CSysRunnableUI::DetachAllAtThreadEnd(this);
    if (!ownerGone_.load()) owner_->OnThreadStop();
    CSysRunnableUI::FreeCellsAtThreadEnd(this);
}

void CKivMainThreadUI::OnWaitFailing() {
    if (!ownerGone_.load()) owner_->OnThreadWaitFailing();
}

// Takes over the record and deletes it after delivery, whatever its code, so DeliverRecord must
// not leave a pointer to it behind.
void CKivMainThreadUI::OnData(CKivSysThreadDataUI* record) {
    if (record->code == SYSDATA_THREAD) {
        if (!ownerGone_.load()) owner_->OnThreadMessage(record->id, record->value, record->data);
    } else if (record->code == SYSDATA_RUNNABLE) {
        CSysRunnableUI::DeliverRecord(this, record);
    }
    delete record;
}

// ---- the wait cycle ---------------------------------------------------------

bool CSysThreadUI::RunWaitCycle(CSysThreadWaitList& list, KivPlatform::MessageQueue& queue) {
    const KivPlatform::WaitResult r = list.waitSet.Wait(queue);
    if (r.outcome != KivPlatform::WaitOutcome::Failed && list.waitFailures) {
        KIV_LOG_WARNING("worker thread %u: its wait works again after %u failures", KivPlatform::CurrentThreadId(),
                        list.waitFailures);
        list.waitFailures = 0;
    }
    size_t budget = 0;
    switch (r.outcome) {
    case KivPlatform::WaitOutcome::Sources: {
        // Every ready entry, in the wait's order. A callback may add or
        // remove registrations (a node may delete itself or another): the
        // round goes on. A removed entry is never called again and is freed
        // when the round ends; one added is not in this wait's list, so it
        // is first served by a later wait.
        list.inRound = true;
        for (const KivPlatform::WaitReady& ready : list.waitSet.Ready()) {
            auto* e = static_cast<CSysThreadWaitEntry*>(ready.tag);
            if (e->removed) continue;
            // The callback runs in the entry's scope: what it registers
            // belongs to the same owner.
            CSysScopeEntry scope(e->scope);
            if (!ready.timer) {
                if (ready.revents & POLLIN) e->node->OnSocketEvent();
            } else if (e->timer.Sequence() == ready.sequence) {  // not re-armed since the wait
                // Re-armed before the callback: the next period runs from this firing.
                if (!list.waitSet.Arm(e->timer, e->periodMs)) ReportListError(list, kDispatcherErrTimer);
                e->node->OnTimerEvent(e->timerId);
            }
        }
        list.inRound = false;
        for (CSysThreadWaitEntry* e : list.removed) delete e;
        list.removed.clear();
        // Records queued at the wait come after the sources, within a
        // budget, so that a source that is always ready delays them by one
        // round at most: every source that was ready when a record was
        // taken has been served before it.
        if (!r.messages) return false;
        budget = std::min(queue.Count(), kRecordsPerBusyCycle);
        break;
    }
    case KivPlatform::WaitOutcome::Messages:
        // Only what is queued now, and at most kRecordsPerIdleCycle of it:
        // records posted by the handlers wait for the next cycle, and a
        // backlog (a worker's queue holds many sessions' records) is taken
        // in slices with a look at the sockets and timers between them.
        budget = std::min(queue.Count(), kRecordsPerIdleCycle);
        break;
    case KivPlatform::WaitOutcome::Failed:
    default: {
        const int64_t now = RealNowMs();
        if (list.waitFailures++ == 0) {
            list.failingSinceMs = now;
            list.failingTold = false;
            KIV_LOG_ERROR("worker thread %u: its wait failed (%s); trying again", KivPlatform::CurrentThreadId(),
                          strerrorname_np(r.error) ? strerrorname_np(r.error) : "unknown error");
            ReportListError(list, kDispatcherErrProcess);
        }
        if (!list.failingTold && list.waitFailures >= kWaitFailuresPersistent &&
            now - list.failingSinceMs >= kWaitFailingAfterMs) {
            list.failingTold = true;
            KIV_LOG_ERROR("worker thread %u: its wait has failed %u times in a row over %lld ms; its owner is told",
                          KivPlatform::CurrentThreadId(), list.waitFailures,
                          static_cast<long long>(now - list.failingSinceMs));
            OnWaitFailing();
        }
        const uint32_t doublings = std::min<uint32_t>(list.waitFailures - 1, 16);
        PauseUnlessQuit(queue, std::min(kWaitRetryFirstMs << doublings, kWaitRetryMaxMs));
        // The records do not depend on the wait: those queued now are served
        // (the quit among them), within the budget.
        budget = std::min(queue.Count(), kRecordsPerBusyCycle);
        break;
    }
    }
    KivPlatform::Message m;
    while (budget-- > 0 && queue.Take(m)) {
        if (m.quit) return true;  // later messages stay queued, never delivered
        if (m.code == WM_SYSTHREAD_DATA && m.window == 0 && m.lparam)
            OnData(reinterpret_cast<CKivSysThreadDataUI*>(m.lparam));
        else
            KivPlatform::DiscardMessage(m);  // no window lives on a worker thread
    }
    return false;
}

// ---- registration -----------------------------------------------------------

bool RegisterSocketWait(CKivThreadNodeUI* node, int socket, bool enable) {
    if (!enable) {
        UnregisterSocketWait(socket, node);
        return true;
    }
    CSysThreadWaitList* list = CurrentWaitList();
    if (!list) return true;
    RemoveNodeEntries(*list, node, true, [&](const CSysThreadWaitEntry& e) { return !e.isTimer && e.socket == socket; });
    if (socket < 0 || fcntl(socket, F_GETFD) < 0) {
        ReportListError(*list, kDispatcherErrSelect);
        return true;
    }
    if (IsFull(*list)) {
        CloseRefusedSocket(socket);
        ReportListError(*list, kDispatcherErrWait);
        return false;
    }
    auto* e = new CSysThreadWaitEntry;
    e->socket = socket;
    e->node = node;
    e->watch.tag = e;
    AddEntry(*list, e);
    // One that cannot be watched (not pollable, no room) stays registered, dead.
    if (!list->waitSet.AddSocket(e->watch, socket)) ReportListError(*list, kDispatcherErrSelect);
    return true;
}

bool RegisterTimerWait(CKivThreadNodeUI* node, int timerId, uint32_t ms, bool enable) {
    if (!enable) {
        UnregisterTimerWait(timerId, node);
        return true;
    }
    CSysThreadWaitList* list = CurrentWaitList();
    if (!list) return true;
    CSysThreadWaitEntry* running = FindTimer(*list, node, timerId);
    if (running && running->scope == CurrentRegistrationScope()) {
        // Re-armed where it stands: the same entry, nothing allocated. A
        // firing that a wait found for the old deadline is no longer served.
        running->periodMs = ms;
        if (!list->waitSet.Arm(running->timer, ms)) {
            RemoveEntry(*list, running);
            ReportListError(*list, kDispatcherErrTimer);
        }
        return true;
    }
    // Restarted in another scope: it moves to that one, counted against its bound.
    if (running) RemoveEntry(*list, running);
    if (IsFull(*list)) {
        ReportListError(*list, kDispatcherErrWait);
        return true;
    }
    auto* e = new CSysThreadWaitEntry;
    e->isTimer = true;
    e->timerId = timerId;
    e->periodMs = ms;
    e->node = node;
    e->timer.tag = e;
    if (!list->waitSet.Arm(e->timer, ms)) {
        delete e;
        ReportListError(*list, kDispatcherErrTimer);
        return true;
    }
    AddEntry(*list, e);
    return true;
}

void UnregisterSocketWait(int socket, CKivThreadNodeUI* node) {
    CSysThreadWaitList* list = CurrentWaitList();
    if (!list) return;
    RemoveNodeEntries(*list, node, true, [&](const CSysThreadWaitEntry& e) { return !e.isTimer && e.socket == socket; });
}

void UnregisterTimerWait(int timerId, CKivThreadNodeUI* node) {
    CSysThreadWaitList* list = CurrentWaitList();
    if (!list) return;
    RemoveNodeEntries(*list, node, timerId != -1, [&](const CSysThreadWaitEntry& e) {
        return e.isTimer && (timerId == -1 || e.timerId == timerId);
    });
}

size_t RemoveScopeRegistrations(CSysRegistrationScope* scope) {
    CSysThreadWaitList* list = CurrentWaitList();
    // An owner that removed its own registrations leaves nothing to look for.
    if (!list || !scope || scope->Count() == 0) return 0;
    size_t removed = 0;
    CKivPtrList::Node* n = list->entries.GetHead();
    while (n) {
        CKivPtrList::Node* next = n->next;
        auto* e = static_cast<CSysThreadWaitEntry*>(n->data);
        if (e->scope == scope) {
            RemoveEntry(*list, e);
            ++removed;
        }
        n = next;
    }
    return removed;
}

CKivThreadNodeUI::~CKivThreadNodeUI() {
    CSysThreadWaitList* list = CurrentWaitList();
    if (!list) return;
    RemoveNodeEntries(*list, this, false, [](const CSysThreadWaitEntry&) { return true; });
}

// ---- owner ------------------------------------------------------------------

CKivThreadUILib::CKivThreadUILib() : body_(new CKivMainThreadUI(this)) {}

CKivThreadUILib::~CKivThreadUILib() {
    // Must come first: deleting the body joins the thread, which would otherwise call hooks that
    // are pure virtual by now.
    body_->ForgetOwner();
    delete body_;
}

bool CKivThreadUILib::StartThread(uint32_t stackSize) { return body_->StartThread(stackSize); }
void CKivThreadUILib::StopThread(bool wait) { body_->StopThread(wait); }
bool CKivThreadUILib::PostThreadData(int msgId, uint64_t value, uint64_t data, bool exempt) {
    return body_->PostThreadData(msgId, value, data, exempt);
}
void CKivThreadUILib::SetQueueQuota(size_t quota) { body_->GetQueue().SetQuota(quota); }

} // namespace KivSystemLib
