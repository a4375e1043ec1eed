#include "syslib/KivSettings.h"

#include "platform/KivLog.h"
#include "syslib/KivSettingsTable.h"
#include "syslib/KivSysUtil.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

extern char** environ;

namespace KivSystemLib {
namespace {

struct SettingsStore {
    std::mutex lock;
    bool loaded = false;
    std::map<std::string, std::string, std::less<>> file;
    std::map<std::string, std::optional<std::string>, std::less<>> overrides;
    std::string filePath;           // KIV_SETTINGS_FILE when it was read
    int fileError = 0;              // errno of reading it; 0 when it was read
    std::vector<size_t> badLines;   // lines that are neither "key = value", a comment nor empty
};

constexpr size_t kMaxFileBytes = 1 << 20;

// The contents of a file of at most kMaxFileBytes; false with errno (EFBIG
// for a larger file) when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string& text) { return ReadBoundedFile(path, kMaxFileBytes, text); }

SettingsStore& Store() {
    static SettingsStore store;
    return store;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            out += (c == 'n') ? '\n' : (c == 't') ? '\t' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

void LoadFileLocked(SettingsStore& st) {
    if (st.loaded) return;
    st.loaded = true;
    st.file.clear();
    st.badLines.clear();
    st.fileError = 0;
    const char* path = std::getenv("KIV_SETTINGS_FILE");
    st.filePath = path ? path : "";
    if (st.filePath.empty()) return;
    std::string text;
    if (!ReadSmallFile(st.filePath, text)) {
        st.fileError = errno ? errno : EIO;
        return;
    }
    std::string key, value;
    size_t number = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        ++number;
        if (CKivSettings::ParseLine(line, key, value)) {
            st.file[key] = value;
        } else {
            std::string_view t = Trim(line);
            if (!t.empty() && t.front() != '#') st.badLines.push_back(number);
        }
    }
}

std::optional<std::string> Lookup(std::string_view key) {
    SettingsStore& st = Store();
    std::lock_guard<std::mutex> guard(st.lock);
    if (auto it = st.overrides.find(key); it != st.overrides.end()) return it->second;
    if (const char* env = std::getenv(CKivSettings::EnvName(key).c_str())) return Unescape(env);
    LoadFileLocked(st);
    if (auto it = st.file.find(key); it != st.file.end()) return it->second;
    return std::nullopt;
}

} // namespace

bool CKivSettings::ParseLine(std::string_view line, std::string& key, std::string& value) {
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == '#') return false;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view k = Trim(t.substr(0, eq));
    if (k.empty()) return false;
    key.assign(k);
    value = Unescape(Trim(t.substr(eq + 1)));
    return true;
}

std::string CKivSettings::EnvName(std::string_view key) {
    std::string name = "KIV_";
    for (char c : key) {
        unsigned char u = static_cast<unsigned char>(c);
        name += std::isalnum(u) ? static_cast<char>(std::toupper(u)) : '_';
    }
    return name;
}

std::string CKivSettings::GetText(std::string_view key, std::string_view fallback) {
    std::optional<std::string> v = Lookup(key);
    return v ? *v : std::string(fallback);
}

std::string CKivSettings::GetTextOrFile(std::string_view key, std::string_view fallback) {
    std::optional<std::string> v = Lookup(key);
    if (!v) return std::string(fallback);
    if (v->rfind("file:", 0) != 0) return *v;
    std::string text;
    if (!ReadSmallFile(v->substr(5), text)) return std::string(fallback);
    return text;
}

long long CKivSettings::GetInt(std::string_view key, long long fallback, long long min, long long max) {
    std::optional<std::string> v = Lookup(key);
    if (!v) return fallback;
    std::string s(Trim(*v));
    if (s.empty()) return fallback;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0') return fallback;
    if (errno == ERANGE) n = (s[0] == '-') ? min : max;
    if (n < min) return min;
    if (n > max) return max;
    return n;
}

bool CKivSettings::GetBool(std::string_view key, bool fallback) {
    std::optional<std::string> v = Lookup(key);
    if (!v) return fallback;
    std::string s;
    for (char c : Trim(*v)) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
    if (s == "0" || s == "false" || s == "no" || s == "off") return false;
    return fallback;
}

void CKivSettings::SetOverride(std::string_view key, std::optional<std::string> value) {
    SettingsStore& st = Store();
    std::lock_guard<std::mutex> guard(st.lock);
    if (value) {
        st.overrides[std::string(key)] = std::move(value);
    } else {
        auto it = st.overrides.find(key);
        if (it != st.overrides.end()) st.overrides.erase(it);
    }
}

namespace {

// A value as a message shows it: quoted, at most 60 bytes; PEM text (a key
// put under the wrong name) is never shown.
std::string Shown(std::string_view value) {
    if (value.find("-----BEGIN") != std::string_view::npos) return "(PEM text)";
    std::string out = "\"";
    out.append(value.substr(0, 60));
    if (value.size() > 60) out += "...";
    return out + "\"";
}

bool IsWholeNumber(std::string_view value) {
    const std::string s(value);
    errno = 0;
    char* end = nullptr;
    (void)std::strtoll(s.c_str(), &end, 10);
    return end != s.c_str() && *end == '\0';
}

bool IsFlag(std::string_view value) {
    std::string s;
    for (char c : value) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"1", "true", "yes", "on", "0", "false", "no", "off"}) {
        if (s == word) return true;
    }
    return false;
}

// What is wrong with a value of this kind; empty when nothing is.
std::string ValueFault(SettingKind kind, std::string_view value) {
    if (value.empty()) return {};
    switch (kind) {
    case SettingKind::Int:
        return IsWholeNumber(value) ? std::string() : "not a whole number";
    case SettingKind::Bool:
        return IsFlag(value) ? std::string() : "not one of 1, true, yes, on, 0, false, no, off";
    case SettingKind::LogLevel: {
        KivPlatform::LogLevel level;
        return KivPlatform::ParseLogLevel(std::string(value).c_str(), level)
                   ? std::string()
                   : "not one of error, warning, info, debug";
    }
    case SettingKind::TextOrFile: {
        if (value.rfind("file:", 0) != 0) return {};
        std::string text;
        if (ReadSmallFile(std::string(value.substr(5)), text)) return {};
        return "cannot read " + std::string(value.substr(5)) + ": " +
               (errno == EFBIG ? std::string("larger than 1 MiB") : std::string(std::strerror(errno)));
    }
    case SettingKind::Text:
        break;
    }
    return {};
}

// The names in the environment that begin with KIV_ and are no setting's.
bool IsOtherVariable(std::string_view name) {
    return name == "KIV_SETTINGS_FILE" || name == "KIV_COM_MACHINE_STORE" || name == "KIV_COM_USER_STORE";
}

} // namespace

CKivSettings::SCheck CKivSettings::Check() {
    SCheck out;
    size_t count = 0;
    const SSettingEntry* table = SettingsTable(count);
    std::map<std::string, std::string, std::less<>> file;
    std::string path;
    {
        SettingsStore& st = Store();
        std::lock_guard<std::mutex> guard(st.lock);
        LoadFileLocked(st);
        path = st.filePath;
        if (st.fileError != 0) {
            out.errors.push_back("cannot read the settings file " + path + " (KIV_SETTINGS_FILE): " +
                                 (st.fileError == EFBIG ? std::string("larger than 1 MiB")
                                                        : std::string(std::strerror(st.fileError))));
        }
        for (size_t line : st.badLines) {
            out.errors.push_back("settings file " + path + ", line " + std::to_string(line) +
                                 ": not \"key = value\"");
        }
        file = st.file;
    }
    for (const auto& [key, value] : file) {
        if (!FindSetting(key)) out.warnings.push_back("unknown setting " + key + " in " + path + " (ignored)");
    }
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (entry.rfind("KIV_", 0) != 0) continue;
        const std::string_view name = entry.substr(0, entry.find('='));
        if (IsOtherVariable(name)) continue;
        bool known = false;
        for (size_t i = 0; i < count && !known; ++i) known = EnvName(table[i].key) == name;
        if (!known) out.warnings.push_back("unknown setting variable " + std::string(name) + " (ignored)");
    }
    for (size_t i = 0; i < count; ++i) {
        const std::optional<std::string> value = Lookup(table[i].key);
        if (!value) continue;
        const std::string fault = ValueFault(table[i].kind, Trim(*value));
        if (fault.empty()) continue;
        const std::string env = EnvName(table[i].key);
        const std::string from = std::getenv(env.c_str()) ? env : (file.count(table[i].key) ? path : "the program");
        out.errors.push_back("setting " + std::string(table[i].key) + " = " + Shown(*value) + " (from " + from +
                             "): " + fault);
    }
    return out;
}

void CKivSettings::Reload() {
    SettingsStore& st = Store();
    std::lock_guard<std::mutex> guard(st.lock);
    st.overrides.clear();
    st.loaded = false;
}

} // namespace KivSystemLib
