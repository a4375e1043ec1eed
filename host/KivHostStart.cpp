#include "host/KivHostStart.h"

#include "KivVersion.h"
#include "platform/KivLog.h"
#include "syslib/KivSettings.h"

#include <string>

namespace KivHost {

using KivPlatform::LogLevel;

const char* VersionText() {
    static const std::string text = std::string("kiv-gateway ") + KIV_VERSION +
                                    (*KIV_GIT_DESCRIBE ? std::string(" (git ") + KIV_GIT_DESCRIBE + ")" : "");
    return text.c_str();
}

bool ApplyLogLevel(const char* option) {
    LogLevel level = LogLevel::Info;
    if (option) {
        if (!KivPlatform::ParseLogLevel(option, level)) return false;
    } else {
        // A malformed setting is reported by CheckSettings; until then, info.
        const std::string setting = KivSystemLib::CKivSettings::GetText("log.level", "info");
        if (!KivPlatform::ParseLogLevel(setting.c_str(), level)) level = LogLevel::Info;
    }
    KivPlatform::SetLogLevel(level);
    return true;
}

bool CheckSettings() {
    const KivSystemLib::CKivSettings::SCheck check = KivSystemLib::CKivSettings::Check();
    for (const std::string& w : check.warnings) KIV_LOG_WARNING("%s", w.c_str());
    for (const std::string& e : check.errors) KIV_LOG_ERROR("%s", e.c_str());
    return check.errors.empty();
}

} // namespace KivHost
