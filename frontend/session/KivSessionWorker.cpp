/*
 * Moves a connection's records onto a worker thread, where its session is made, run and deleted.
 * The Post methods pack a connection id and a pointer or number into a thread message;
 * OnThreadMessage unpacks it, finds the session by the id and enters its scope before running it.
 * The session map is used only from the thread's callbacks, which is why it has no lock. The pool
 * starts its workers on the first Pick, hands out the least loaded one still open, and joins them
 * all in Stop.
 */
#include "frontend/session/KivSessionWorker.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <new>

#include "frontend/session/KivWebSocketClient.h"
#include "frontend/session/KivWebSocketServerLibEx.h"
#include "frontend/session/KivWorkerSession.h"
#include "platform/KivLog.h"
#include "platform/KivThreadName.h"
#include "syslib/KivSettings.h"
#include "webrtc/dtls/KivContextDTLS.h"

namespace KivWebSocketServer {

CKivSessionWorker::CKivSessionWorker(CKivWebSocketServerLibEx* owner, int index) : owner_(owner), index_(index) {}

// Joins the thread while this class still exists: in the base class's destructor the virtual
// callbacks would no longer reach OnThreadStop, and the map would be gone.
CKivSessionWorker::~CKivSessionWorker() { StopThread(true); }

bool CKivSessionWorker::PostOpen(CKivWebSocketClient* client) {
    return PostThreadData(kWorkerMsgOpen, client->GetConnectionId(), reinterpret_cast<uint64_t>(client), true);
}

bool CKivSessionWorker::PostText(CKivWebSocketClient* client, const char* bytes, size_t length) {
    // The place is taken before the post and given back when either the allocation or the post
    // fails, so a refused text does not count against the quota.
    if (!client->TakeRecordPlace()) return false;
    auto* text = new (std::nothrow) std::string(bytes, length);
    if (text && PostThreadData(kWorkerMsgText, client->GetConnectionId(), reinterpret_cast<uint64_t>(text)))
        return true;
    delete text;
    client->GiveRecordPlace();
    return false;
}

bool CKivSessionWorker::PostEnd(uint64_t connectionId, int timeoutMs) {
    // A negative time-out is posted as 0, since the message carries an unsigned number.
    return PostThreadData(kWorkerMsgEnd, connectionId, static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs), true);
}

bool CKivSessionWorker::PostDestroy(uint64_t connectionId) {
    return PostThreadData(kWorkerMsgDestroy, connectionId, 0, true);
}

void CKivSessionWorker::OnThreadStart() {
    // The prefix has 12 characters; with three digits (index 255, from the pool's limit of 256)
    // and the zero byte it fills the 16 bytes exactly.
    char name[16];
    std::snprintf(name, sizeof name, "kiv-session-%d", index_);
    KivPlatform::SetCurrentThreadName(name);
    OPENSSL_init_ssl(0, nullptr);
    // A context that can't be made leaves the worker without it; calls that
    // need it then fail in the DTLS layer.
    KivWebRTC::CreateServerContextDTLS();
    KivWebRTC::CreateClientContextDTLS();
}

void CKivSessionWorker::OnThreadStop() {
    // The sessions still here go first, each in its scope, while the DTLS
    // contexts they use still exist.
    for (auto& entry : sessions_) delete entry.second;
    sessions_.clear();
    KivWebRTC::FreeContextsDTLS();
    OPENSSL_thread_stop();
}

CKivWorkerSession* CKivSessionWorker::FindSession(uint64_t connectionId) const {
    auto it = sessions_.find(connectionId);
    return it == sessions_.end() ? nullptr : it->second;
}

void CKivSessionWorker::OnThreadMessage(int msgId, uint64_t value, uint64_t data) {
    const uint64_t connectionId = value;
    switch (msgId) {
    case kWorkerMsgOpen: {
        auto* client = reinterpret_cast<CKivWebSocketClient*>(data);
        // A repeated open for the same id leaves the running session as it is.
        if (sessions_.count(connectionId)) return;
        auto* session = new (std::nothrow) CKivWorkerSession(client);
        if (!session) {
            // No memory for this session: its connection is closed, which
            // ends and destroys it like any other.
            if (owner_) owner_->RefuseFromWorker(connectionId);
            return;
        }
        sessions_.emplace(connectionId, session);
        return;
    }
    case kWorkerMsgText: {
        // Takes ownership before the lookup, so that the text is freed on the early return too.
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(data));
        CKivWorkerSession* session = FindSession(connectionId);
        if (!session) return;  // the session is gone: the text goes with it
        // Given back as the record leaves the queue, before the request runs: the quota counts
        // waiting records, not the one in work.
        session->GetClient()->GiveRecordPlace();
        KivSystemLib::CSysScopeEntry in(session->GetScope());
        session->OnText(std::move(*text));
        return;
    }
    case kWorkerMsgEnd: {
        CKivWorkerSession* session = FindSession(connectionId);
        if (!session) return;
        KivSystemLib::CSysScopeEntry in(session->GetScope());
        session->OnEnd(static_cast<int>(data));
        return;
    }
    case kWorkerMsgDestroy:
        Destroy(connectionId);
        return;
    default:
        return;
    }
}

void CKivSessionWorker::Destroy(uint64_t connectionId) {
    auto it = sessions_.find(connectionId);
    if (it != sessions_.end()) {
        CKivWorkerSession* session = it->second;
        // Out of the map before the delete, so that a lookup by this id cannot find a session that
        // is being destroyed.
        sessions_.erase(it);
        delete session;
    }
    // Confirmed even for a session that was never made here: the handle is
    // no longer used by this worker either way.
    if (owner_) owner_->OnSessionDestroyed(connectionId);
}

void CKivSessionWorker::OnThreadWaitFailing() {
    KIV_LOG_ERROR("session worker %d cannot wait for its sockets; closing its %zu connections", index_,
                  sessions_.size());
    for (auto& entry : sessions_)
        if (owner_) owner_->RefuseFromWorker(entry.first);
}

void CKivSessionWorker::OnThreadDataDropped(int msgId, uint64_t value, uint64_t data) {
    (void)value;
    if (msgId == kWorkerMsgText) delete reinterpret_cast<std::string*>(data);
}

int CKivSessionWorkerPool::ConfiguredWorkers() {
    return static_cast<int>(
        KivSystemLib::CKivSettings::GetInt("session.workers", kDefaultSessionWorkers, 1, 256));
}

CKivSessionWorker* CKivSessionWorkerPool::Pick() {
    // When no worker could be started the list stays empty, and the next Pick tries all of them
    // again.
    if (workers_.empty()) {
        const int count = ConfiguredWorkers();
        for (int i = 0; i < count; ++i) {
            auto worker = std::make_unique<CKivSessionWorker>(owner_, i);
            worker->SetQueueQuota(kWorkerQueueBound);
            if (!worker->StartThread(0)) {
                KIV_LOG_ERROR("session worker %d could not start", i);
                continue;
            }
            workers_.push_back(std::move(worker));
        }
        if (!workers_.empty()) KIV_LOG_INFO("%zu session workers started", workers_.size());
    }
    CKivSessionWorker* best = nullptr;
    for (auto& w : workers_) {
        if (w->GetThreadBody()->IsClosed()) continue;
        // A tie keeps the earlier worker: loads of 2, 1 and 1 give the second.
        if (!best || w->load < best->load) best = w.get();
    }
    return best;
}

void CKivSessionWorkerPool::Stop() {
    // The first pass only asks, so that the workers end in parallel; the second waits for each
    // one.
    for (auto& w : workers_) w->StopThread(false);  // side by side
    for (auto& w : workers_) w->StopThread(true);
    workers_.clear();
}

} // namespace KivWebSocketServer
