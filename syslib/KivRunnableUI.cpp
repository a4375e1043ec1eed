// Runnables: attach, post, detach, delivery and the end of their thread.
//
// The cells of one thread are guarded by the thread's cell lock (shared with
// the runnables through CSysThreadShared, so a runnable never needs the
// thread body). The attached thread writes the cells only under it; Close on
// another thread checks under it that the thread has not already detached
// everything and freed the cells.
#include "syslib/KivRunnableUI.h"

#include <mutex>

namespace KivSystemLib {

CSysRunnableUI::~CSysRunnableUI() { Close(); }

bool CSysRunnableUI::AttachToThread() {
    Close();
    CSysThreadTls* tls = GetThreadTls();
    if (!tls || !tls->body) return false;
    CKivMainThreadUI* body = tls->body;

    std::lock_guard<KivPlatform::RecursiveLock> g(lock_);
    const std::shared_ptr<CSysThreadShared>& shared = body->GetShared();
    auto* cell = new CSysRunnableCell;
    cell->runnable.store(this);
    {
        std::lock_guard<std::mutex> cg(shared->cellLock);
        if (!body->runnables || !body->runnables->Insert(cell, cell)) {
            delete cell;
            return false;
        }
    }
    cell_ = cell;
    shared_ = shared;
    CSysRegistrationScope* scope = CurrentRegistrationScope();
    scope_ = scope ? scope->Anchor() : nullptr;
    closed_.store(0);
    return true;
}

bool CSysRunnableUI::PostRunnable(int id, uint64_t value, uint64_t data, CKivRunnableNodeUI* payload,
                                  bool exempt) {
    std::lock_guard<KivPlatform::RecursiveLock> g(lock_);
    if (closed_.load() != 0) return false;
    auto* rec = new CKivSysThreadDataUI;
    rec->code = SYSDATA_RUNNABLE;
    rec->closing = 0;
    rec->cell = cell_;
    rec->id = id;
    rec->value = value;
    rec->data = data;
    rec->payload = payload;
    bool ok;
    {
        // Under the cell lock the thread cannot finish its end-of-thread
        // detach meanwhile; if it already has, closed_ is 1 now.
        std::lock_guard<std::mutex> cg(shared_->cellLock);
        ok = closed_.load() == 0 && shared_->PostRecord(rec, exempt);
    }
    if (!ok) {
        rec->payload = nullptr;  // stays the caller's
        delete rec;
    }
    return ok;
}

void CSysRunnableUI::Close() {
    std::lock_guard<KivPlatform::RecursiveLock> g(lock_);
    if (closed_.load() != 0) return;
    std::shared_ptr<CSysThreadShared> shared = std::move(shared_);
    CSysRunnableCell* cell = cell_;
    cell_ = nullptr;
    {
        std::lock_guard<std::mutex> cg(shared->cellLock);
        if (closed_.load() != 0) return;  // the thread ended and detached us; cell gone
        closed_.store(1);
        cell->runnable.store(nullptr);  // queued records now find no runnable
    }
    auto* rec = new CKivSysThreadDataUI;
    rec->code = SYSDATA_RUNNABLE;
    rec->closing = 1;
    rec->cell = cell;
    // When the thread no longer takes records, the cell is freed at its end.
    if (!shared->PostRecord(rec)) delete rec;
}

void CSysRunnableUI::DeliverRecord(CKivMainThreadUI* body, CKivSysThreadDataUI* record) {
    CSysRunnableCell* cell = record->cell;
    if (record->closing) {
        std::lock_guard<std::mutex> cg(body->GetShared()->cellLock);
        if (body->runnables && body->runnables->RemoveKey(cell)) delete cell;
        return;
    }
    CSysRunnableUI* r = cell ? cell->runnable.load() : nullptr;
    if (r && r->closed_.load() == 0) {
        CSysScopeEntry scope(r->scope_ ? r->scope_->scope : nullptr);
        r->OnRunnable(record->id, record->value, record->data, record->payload);
    }
    delete record->payload;  // delivered or not
    record->payload = nullptr;
}

void CSysRunnableUI::DropRecord(CKivSysThreadDataUI* record) {
    if (record->code == SYSDATA_RUNNABLE && !record->closing) {
        delete record->payload;
        record->payload = nullptr;
    }
}

void CSysRunnableUI::DetachAllAtThreadEnd(CKivMainThreadUI* body) {
    std::lock_guard<std::mutex> cg(body->GetShared()->cellLock);
    if (!body->runnables) return;
    auto pos = body->runnables->BeforeStart();
    CSysRunnableCell* cell = nullptr;
    while (body->runnables->GetNextAssoc(pos, cell)) {
        if (CSysRunnableUI* r = cell->runnable.load()) {
            // Its cell_ and shared_ go stale; closed_ 1 keeps them unused
            // until the next attach replaces them.
            r->closed_.store(1);
            cell->runnable.store(nullptr);
        }
    }
}

void CSysRunnableUI::FreeCellsAtThreadEnd(CKivMainThreadUI* body) {
    std::lock_guard<std::mutex> cg(body->GetShared()->cellLock);
    if (!body->runnables) return;
    body->runnables->DeleteAll();
    delete body->runnables;
    body->runnables = nullptr;
}

void CKivRunnableUI::OnRunnable(int id, uint64_t value, uint64_t data, CKivRunnableNodeUI* payload) {
    owner_->OnRunnable(id, value, data, payload);
}

} // namespace KivSystemLib
