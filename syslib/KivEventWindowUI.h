// The hidden event window and the error sink that brings dispatcher errors
// back to the host's thread.
//
// Worker threads post small records to a message-only window that lives on
// the thread which created it; the records run there only while that thread
// pumps (KivMessageWindow.h). The error window in use is published as an
// atomic window id, so PostDispatcherError never touches an object that the
// host thread may be deleting: once the window is destroyed, posts to its id
// are refused and dropped.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/KivMessageWindow.h"

namespace KivSystemLib {

// The record posted to the window (message WM_SYSTHREAD_DATA, record in
// wparam); the window procedure deletes it.
struct CSysEventWndData {
    int code = 1001;      // 1001: dispatcher error
    uint64_t value = 0;   // the error code
    uint64_t extra = 0;
};

class CSysRunnableEventWnd {
public:
    CSysRunnableEventWnd() = default;
    CSysRunnableEventWnd(const CSysRunnableEventWnd&) = delete;
    CSysRunnableEventWnd& operator=(const CSysRunnableEventWnd&) = delete;
    virtual ~CSysRunnableEventWnd();  // DestroyEventWindow

    // Creates the window on the calling thread (destroying a previous one
    // first); false when it cannot be created.
    bool CreateEventWindow();
    // On the window's thread: delivers the window's pending records, then
    // destroys it. Nothing when there is no window.
    void DestroyEventWindow();
    KivPlatform::WindowId GetWindow() const { return window_.load(); }

    virtual void OnEvent(int code, uint64_t value, uint64_t extra) {
        (void)code;
        (void)value;
        (void)extra;
    }

private:
    static void WindowProc(KivPlatform::WindowId window, uint32_t code, uint64_t wparam,
                           uint64_t lparam, void* userData);
    std::atomic<KivPlatform::WindowId> window_{0};
};

class CKivRunnableEventUILib;

class CKivRunnableEventUI : public CSysRunnableEventWnd {
public:
    explicit CKivRunnableEventUI(CKivRunnableEventUILib* owner) : owner_(owner) {}
    void OnEvent(int code, uint64_t value, uint64_t extra) override;

private:
    CKivRunnableEventUILib* owner_;
};

class CKivRunnableEventUILib {
public:
    CKivRunnableEventUILib() : window_(new CKivRunnableEventUI(this)) {}
    virtual ~CKivRunnableEventUILib() { delete window_; }
    CKivRunnableEventUILib(const CKivRunnableEventUILib&) = delete;
    CKivRunnableEventUILib& operator=(const CKivRunnableEventUILib&) = delete;

    CKivRunnableEventUI* GetEventWindow() { return window_; }
    virtual void OnRunnableEvent(int code, uint64_t value, uint64_t extra) = 0;

protected:
    CKivRunnableEventUI* window_;
};

class CKivErrorUILib;

// The current error sink's window object. Exactly one is current in the
// process: the newest; destroying any of them ends delivery.
class CKivErrorMainUI : public CKivRunnableEventUILib {
public:
    explicit CKivErrorMainUI(CKivErrorUILib* sink);
    ~CKivErrorMainUI() override;

    // Creates the window on the calling thread; when this object is current
    // its window becomes the target of PostDispatcherError.
    bool CreateEventWindow();
    void DestroyEventWindow() { window_->DestroyEventWindow(); }

    // Code 1001 reaches the sink's OnErrorMsg("DispatcherFunc", text, code).
    void OnRunnableEvent(int code, uint64_t value, uint64_t extra) override;

    // The current one, or null.
    static CKivErrorMainUI* GetCurrent();
    // The sink is being destroyed: records still pending are dropped, not
    // delivered to it.
    void DetachSink() { sink_ = nullptr; }

private:
    CKivErrorUILib* sink_;
};

// The error sink interface; its constructor makes a new current
// CKivErrorMainUI (no window yet), its destructor deletes it.
class CKivErrorUILib {
public:
    CKivErrorUILib();
    virtual ~CKivErrorUILib();
    CKivErrorUILib(const CKivErrorUILib&) = delete;
    CKivErrorUILib& operator=(const CKivErrorUILib&) = delete;

    CKivErrorMainUI* GetErrorMain() { return errorMain_; }
    virtual void OnErrorMsg(const char* funcName, const char* errorMsg, int errorCode) = 0;

private:
    CKivErrorMainUI* errorMain_;
};

} // namespace KivSystemLib
