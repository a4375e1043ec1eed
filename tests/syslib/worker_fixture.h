// Test helpers for worker threads: an owner whose hooks are functions, a way
// to run code on the worker and wait for it, and an error sink pumped on the
// test thread.
//
// Run() is also the barrier of timer tests: a worker serves every due timer
// and readable socket before it takes posted records, so when Run returns,
// everything that was due at the time of the call has been served.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/KivMessageWindow.h"
#include "platform/KivSync.h"
#include "syslib/KivEventWindowUI.h"
#include "syslib/KivThreadUI.h"

namespace KivTest {

using namespace KivSystemLib;

constexpr int kRunOnWorker = -7001;

struct RunRequest {
    std::function<void()> fn;
    KivPlatform::AutoResetEvent done;
    bool ran = false;
};

class TestWorker : public CKivThreadUILib {
public:
    std::function<void()> onStart;
    std::function<void()> onStop;
    std::function<void(int, uint64_t, uint64_t)> onMessage;
    std::function<void()> onWaitFailing;
    std::vector<std::tuple<int, uint64_t, uint64_t>> dropped;  // written on the worker

    ~TestWorker() override { StopThread(true); }

    // Runs fn on the worker and waits; false when the worker refused it or
    // dropped it undelivered.
    bool Run(std::function<void()> fn) {
        RunRequest req;
        req.fn = std::move(fn);
        if (!PostThreadData(kRunOnWorker, reinterpret_cast<uint64_t>(&req), 0)) return false;
        req.done.Wait();
        return req.ran;
    }

    void OnThreadStart() override {
        if (onStart) onStart();
    }
    void OnThreadStop() override {
        if (onStop) onStop();
    }
    void OnThreadMessage(int id, uint64_t value, uint64_t data) override {
        if (id == kRunOnWorker) {
            auto* req = reinterpret_cast<RunRequest*>(value);
            req->fn();
            req->ran = true;
            req->done.Set();
            return;
        }
        if (onMessage) onMessage(id, value, data);
    }
    void OnThreadWaitFailing() override {
        if (onWaitFailing) onWaitFailing();
    }
    void OnThreadDataDropped(int id, uint64_t value, uint64_t data) override {
        if (id == kRunOnWorker) {
            reinterpret_cast<RunRequest*>(value)->done.Set();
            return;
        }
        dropped.emplace_back(id, value, data);
    }
};

struct ErrorReport {
    std::string funcName;
    std::string text;
    int code;
    bool operator==(const ErrorReport& o) const {
        return funcName == o.funcName && text == o.text && code == o.code;
    }
};

class TestErrorSink : public CKivErrorUILib {
public:
    std::vector<ErrorReport> reports;
    void OnErrorMsg(const char* funcName, const char* errorMsg, int errorCode) override {
        reports.push_back({funcName, errorMsg, errorCode});
    }
    std::vector<int> Codes() const {
        std::vector<int> codes;
        for (const ErrorReport& r : reports) codes.push_back(r.code);
        return codes;
    }
};

// Delivers every message waiting for the calling thread's windows.
inline void PumpMessages() {
    KivPlatform::Message m;
    while (KivPlatform::PeekNextMessage(m)) KivPlatform::DispatchWindowMessage(m);
}

// Entries in the calling worker thread's wait list.
inline uint64_t WaitEntryCount() {
    CSysThreadTls* tls = GetThreadTls();
    return tls && tls->waitList ? tls->waitList->entries.GetCount() : 0;
}

} // namespace KivTest
