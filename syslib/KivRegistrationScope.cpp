// Registration scopes: the calling thread's current one, and what a scope
// leaves behind when it goes.
#include "syslib/KivRegistrationScope.h"

#include <cstdio>

#include "platform/KivLog.h"
#include "syslib/KivThreadUI.h"

namespace KivSystemLib {
namespace {

thread_local CSysRegistrationScope* t_scope = nullptr;

void MakeCurrent(CSysRegistrationScope* scope) {
    t_scope = scope;
    KivPlatform::SetLogSessionName(scope && scope->LogName()[0] ? scope->LogName() : nullptr);
}

} // namespace

CSysRegistrationScope::CSysRegistrationScope(size_t maxEntries, const char* logName)
    : maxEntries_(maxEntries), anchor_(std::make_shared<CSysScopeAnchor>()) {
    std::snprintf(logName_, sizeof logName_, "%s", logName ? logName : "");
    anchor_->scope = this;
}

CSysRegistrationScope::~CSysRegistrationScope() {
    anchor_->scope = nullptr;
    if (t_scope == this) MakeCurrent(nullptr);
    const size_t left = RemoveScopeRegistrations(this);
    if (left) KIV_LOG_WARNING("%s: %zu registrations were still left when it ended; removed", logName_[0] ? logName_ : "a scope", left);
}

CSysRegistrationScope* CurrentRegistrationScope() { return t_scope; }

CSysScopeEntry::CSysScopeEntry(CSysRegistrationScope* scope) : previous_(t_scope) {
    if (scope != previous_) MakeCurrent(scope);
}

CSysScopeEntry::~CSysScopeEntry() {
    if (t_scope != previous_) MakeCurrent(previous_);
}

} // namespace KivSystemLib
