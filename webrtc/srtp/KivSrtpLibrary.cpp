/*
 * A counter under one mutex decides which calls reach libsrtp; the lock is held through init and
 * shutdown, so the two can't overlap.
 */
#include "webrtc/srtp/KivSrtpLibrary.h"

#include <srtp2/srtp.h>

#include <mutex>

namespace KivWebRTC {
namespace {
std::mutex g_lock;
int g_users = 0;
} // namespace

bool CKivSrtpLibrary::Start() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_users == 0 && srtp_init() != srtp_err_status_ok) return false;
    // Reached after a successful init, so a failed Start can be retried.
    ++g_users;
    return true;
}

void CKivSrtpLibrary::Stop() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_users == 0) return;
    if (--g_users == 0) srtp_shutdown();
}

int CKivSrtpLibrary::Users() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_users;
}

} // namespace KivWebRTC
