#include "webrtc/session/KivBridgeSettings.h"

#include <atomic>
#include <mutex>

namespace KivWebRTC {

namespace {

std::mutex& ListenLock() {
    static std::mutex lock;
    return lock;
}

CKivString& ListenAddress() {
    static CKivString address;
    return address;
}

std::atomic<int> g_videoFlowMode{1};

} // namespace

void SetListenAddressWebRTC(const CKivString& address) {
    std::lock_guard<std::mutex> guard(ListenLock());
    ListenAddress() = address;
}

CKivString GetListenAddressWebRTC() {
    std::lock_guard<std::mutex> guard(ListenLock());
    return ListenAddress();
}

bool SetVideoFlowMode(int mode) {
    if (mode != 0 && mode != 1) return false;
    g_videoFlowMode.store(mode);
    return true;
}

int GetVideoFlowMode() { return g_videoFlowMode.load(); }

} // namespace KivWebRTC
