// The registrations of one owner among many on a shared worker thread (a
// browser session on a session worker).
//
// While a scope is current on a worker thread, every socket or timer
// registered there belongs to it and counts against its own bound, not the
// thread's; a runnable attached there keeps it too. The wait cycle makes an
// entry's scope current around the entry's callback, and a runnable's
// around its delivery, so that whatever the owner registers later, from any
// of its callbacks, stays in its scope. The current scope also names the
// thread's log lines.
//
// A scope is made and destroyed on its worker thread. Destroying it removes
// whatever its owner left registered and logs how much that was: an owner
// that is gone can never be called again.
#pragma once

#include <cstddef>
#include <memory>

namespace KivSystemLib {

class CSysRegistrationScope;

// What a runnable keeps of the scope it was attached in: the scope clears
// it when it goes, so a late delivery runs outside any scope instead of in
// a scope that is gone.
struct CSysScopeAnchor {
    CSysRegistrationScope* scope = nullptr;
};

class CSysRegistrationScope {
public:
    // maxEntries bounds the scope's registrations (a registration past it is
    // refused as one past the thread's bound); logName names the log lines
    // of the scope's callbacks (cut at 63 bytes; null or empty for none).
    CSysRegistrationScope(size_t maxEntries, const char* logName);
    ~CSysRegistrationScope();
    CSysRegistrationScope(const CSysRegistrationScope&) = delete;
    CSysRegistrationScope& operator=(const CSysRegistrationScope&) = delete;

    // Registrations now in the scope, and its bound.
    size_t Count() const { return count_; }
    size_t MaxEntries() const { return maxEntries_; }
    const char* LogName() const { return logName_; }
    const std::shared_ptr<CSysScopeAnchor>& Anchor() const { return anchor_; }

    // Kept by the wait list as entries join and leave the scope.
    void Added() { ++count_; }
    void Removed() {
        if (count_) --count_;
    }

private:
    size_t maxEntries_;
    size_t count_ = 0;
    char logName_[64];
    std::shared_ptr<CSysScopeAnchor> anchor_;
};

// The calling thread's current scope; null outside any.
CSysRegistrationScope* CurrentRegistrationScope();

// Makes a scope current on the calling thread (null: none) for its own
// lifetime, and the previous one again after it.
class CSysScopeEntry {
public:
    explicit CSysScopeEntry(CSysRegistrationScope* scope);
    ~CSysScopeEntry();
    CSysScopeEntry(const CSysScopeEntry&) = delete;
    CSysScopeEntry& operator=(const CSysScopeEntry&) = delete;

private:
    CSysRegistrationScope* previous_;
};

} // namespace KivSystemLib
