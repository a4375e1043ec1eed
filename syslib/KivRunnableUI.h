// Runnables: objects that belong to one worker thread and to which any
// thread can post work. Each post carries a code, two values and an optional
// payload, and is delivered to OnRunnable on the attached thread, in posting
// order. A runnable can be detached at any time from any thread; records
// already queued for it are then consumed without touching it, and their
// payloads are deleted on the receiving thread.
//
// Ownership: when PostRunnable answers true the payload belongs to the
// receiving thread (deleted after delivery, or when it is dropped); when it
// answers false it stays the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/KivSync.h"
#include "syslib/KivThreadUI.h"

namespace KivSystemLib {

// Base of payload objects.
class CKivRunnableNodeUI {
public:
    virtual ~CKivRunnableNodeUI() = default;
};

class CSysRunnableUI {
public:
    CSysRunnableUI() = default;
    CSysRunnableUI(const CSysRunnableUI&) = delete;
    CSysRunnableUI& operator=(const CSysRunnableUI&) = delete;
    virtual ~CSysRunnableUI();  // detaches

    // Binds to the calling worker thread (detaching first); false on a thread
    // that is not a worker thread.
    bool AttachToThread();
    // Any thread. False when detached or the thread does not accept records.
    // An exempt post is never refused for the queue's quota: for notices
    // whose loss would leave state behind (a connection that ended).
    bool PostRunnable(int id, uint64_t value, uint64_t data, CKivRunnableNodeUI* payload, bool exempt = false);
    // Detaches; records already queued find no runnable. Any thread.
    void Close();
    bool IsClosed() const { return closed_.load() != 0; }

    virtual void OnRunnable(int id, uint64_t value, uint64_t data, CKivRunnableNodeUI* payload) = 0;

    // Used by the thread body: handles one code-1002 record on the attached
    // thread (the body deletes the record afterwards).
    static void DeliverRecord(CKivMainThreadUI* body, CKivSysThreadDataUI* record);
    // Used by the thread body at its end: detaches every runnable still
    // attached (before OnThreadStop), then frees cells and table (after).
    static void DetachAllAtThreadEnd(CKivMainThreadUI* body);
    static void FreeCellsAtThreadEnd(CKivMainThreadUI* body);
    // Frees what a dropped runnable record owns (its payload).
    static void DropRecord(CKivSysThreadDataUI* record);

private:
    KivPlatform::RecursiveLock lock_;         // guards cell_, shared_ and the post
    CSysRunnableCell* cell_ = nullptr;
    std::shared_ptr<CSysThreadShared> shared_;  // of the attached thread
    std::atomic<uint8_t> closed_{1};           // 1 while detached
    // The registration scope it was attached in (its deliveries run in it);
    // touched only on the attached thread.
    std::shared_ptr<CSysScopeAnchor> scope_;
};

class CKivRunnableUILib;

class CKivRunnableUI : public CSysRunnableUI {
public:
    explicit CKivRunnableUI(CKivRunnableUILib* owner) : owner_(owner) {}
    void OnRunnable(int id, uint64_t value, uint64_t data, CKivRunnableNodeUI* payload) override;

private:
    CKivRunnableUILib* owner_;
};

// The class a user derives.
class CKivRunnableUILib {
public:
    CKivRunnableUILib() : runnable_(new CKivRunnableUI(this)) {}
    virtual ~CKivRunnableUILib() { delete runnable_; }
    CKivRunnableUILib(const CKivRunnableUILib&) = delete;
    CKivRunnableUILib& operator=(const CKivRunnableUILib&) = delete;

    bool AttachToThread() { return runnable_->AttachToThread(); }
    bool PostRunnable(int id, uint64_t value, uint64_t data, CKivRunnableNodeUI* payload, bool exempt = false) {
        return runnable_->PostRunnable(id, value, data, payload, exempt);
    }
    void Close() { runnable_->Close(); }
    bool IsClosed() const { return runnable_->IsClosed(); }
    CKivRunnableUI* GetRunnable() { return runnable_; }

    // Runs on the attached thread; the payload is deleted after it returns.
    virtual void OnRunnable(int id, uint64_t value, uint64_t data, CKivRunnableNodeUI* payload) = 0;

private:
    CKivRunnableUI* runnable_;
};

} // namespace KivSystemLib
