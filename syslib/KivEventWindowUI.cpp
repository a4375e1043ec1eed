// The event window, the error sink and the dispatcher error table.
#include "syslib/KivEventWindowUI.h"

#include "syslib/KivDispatcherError.h"
#include "syslib/KivThreadUI.h"

namespace KivSystemLib {
namespace {

std::atomic<CKivErrorMainUI*> g_currentErrorMain{nullptr};
// The window PostDispatcherError posts to; 0 when there is none.
std::atomic<KivPlatform::WindowId> g_errorWindow{0};

void DiscardEventRecord(const KivPlatform::Message& message) {
    delete reinterpret_cast<CSysEventWndData*>(message.wparam);
}

} // namespace

// ---- window -------------------------------------------------------------

CSysRunnableEventWnd::~CSysRunnableEventWnd() { DestroyEventWindow(); }

bool CSysRunnableEventWnd::CreateEventWindow() {
    DestroyEventWindow();
    const KivPlatform::WindowId id = KivPlatform::CreateMessageWindow(&WindowProc, this);
    window_.store(id);
    return id != 0;
}

void CSysRunnableEventWnd::DestroyEventWindow() {
    const KivPlatform::WindowId id = window_.load();
    if (!id) return;
    // Deliver what is already queued, so those errors still reach the sink.
    KivPlatform::Message m;
    while (KivPlatform::PeekNextMessage(m, id)) KivPlatform::DispatchWindowMessage(m);
    KivPlatform::WindowId expected = id;
    g_errorWindow.compare_exchange_strong(expected, 0);
    KivPlatform::DestroyMessageWindow(id);  // frees anything posted meanwhile
    window_.store(0);
}

void CSysRunnableEventWnd::WindowProc(KivPlatform::WindowId, uint32_t code, uint64_t wparam,
                                      uint64_t, void* userData) {
    auto* rec = reinterpret_cast<CSysEventWndData*>(wparam);
    if (code != WM_SYSTHREAD_DATA || !rec) return;
    static_cast<CSysRunnableEventWnd*>(userData)->OnEvent(rec->code, rec->value, rec->extra);
    delete rec;
}

void CKivRunnableEventUI::OnEvent(int code, uint64_t value, uint64_t extra) {
    owner_->OnRunnableEvent(code, value, extra);
}

// ---- error sink -----------------------------------------------------------

CKivErrorMainUI::CKivErrorMainUI(CKivErrorUILib* sink) : sink_(sink) {
    g_currentErrorMain.store(this);
    g_errorWindow.store(0);  // the new current one has no window yet
}

CKivErrorMainUI::~CKivErrorMainUI() {
    g_currentErrorMain.store(nullptr);
    g_errorWindow.store(0);
    delete window_;  // destroys the window
    window_ = nullptr;
}

bool CKivErrorMainUI::CreateEventWindow() {
    if (!window_->CreateEventWindow()) return false;
    if (g_currentErrorMain.load() == this) g_errorWindow.store(window_->GetWindow());
    return true;
}

void CKivErrorMainUI::OnRunnableEvent(int code, uint64_t value, uint64_t) {
    if (code != 1001 || !sink_) return;
    const int errorCode = static_cast<int>(value);
    CKivString text = GetDispatcherErrorText(errorCode);
    sink_->OnErrorMsg("DispatcherFunc", text.GetText(), errorCode);
}

CKivErrorMainUI* CKivErrorMainUI::GetCurrent() { return g_currentErrorMain.load(); }

CKivErrorUILib::CKivErrorUILib() : errorMain_(new CKivErrorMainUI(this)) {}

CKivErrorUILib::~CKivErrorUILib() {
    // The derived sink is already gone: pending errors must not reach it.
    errorMain_->DetachSink();
    delete errorMain_;
}

// ---- dispatcher errors ----------------------------------------------------

void PostDispatcherError(int code) {
    const KivPlatform::WindowId id = g_errorWindow.load();
    if (!id) return;
    auto* rec = new CSysEventWndData;
    rec->code = 1001;
    rec->value = static_cast<uint64_t>(static_cast<int64_t>(code));
    rec->extra = 0;
    if (KivPlatform::PostWindowMessage(id, WM_SYSTHREAD_DATA, reinterpret_cast<uint64_t>(rec), 0,
                                       &DiscardEventRecord) != KivPlatform::PostResult::Ok)
        delete rec;
}

CKivString GetDispatcherErrorText(int code) {
    switch (code) {
    case 1001: return CKivString("Unable to bind socket addr or IP");
    case 1002:
        return CKivString(
            "Failed to allocate socket port or provided value of listen IP or port is already in use");
    case 1003: return CKivString("General socket or network failure");
    case 2001: return CKivString("Unable to attach to dispatcher");
    case 2002: return CKivString("Unable to select a dispatcher");
    case 2003: return CKivString("Unable to create time dispatcher");
    case 2004: return CKivString("Unable to create wait to dispatcher");
    case 2005: return CKivString("Process dispatcher has failed to process messages");
    default: break;
    }
    CKivString text;
    text.Format("Unknown dispatcher Error Code: %d", code);
    return text;
}

} // namespace KivSystemLib
