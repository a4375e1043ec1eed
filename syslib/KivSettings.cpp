#include "syslib/KivSettings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace KivSystemLib {
namespace {

struct SettingsStore {
    std::mutex lock;
    bool loaded = false;
    std::map<std::string, std::string, std::less<>> file;
    std::map<std::string, std::optional<std::string>, std::less<>> overrides;
};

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
    const char* path = std::getenv("KIV_SETTINGS_FILE");
    if (path == nullptr || *path == '\0') return;
    std::ifstream in(path);
    std::string line, key, value;
    while (std::getline(in, line)) {
        if (CKivSettings::ParseLine(line, key, value)) st.file[key] = value;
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
    std::ifstream in(v->substr(5), std::ios::binary);
    if (!in) return std::string(fallback);
    constexpr size_t kMax = 1 << 20;
    std::string text(kMax + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    size_t got = static_cast<size_t>(in.gcount());
    if (got > kMax) return std::string(fallback);
    text.resize(got);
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

void CKivSettings::Reload() {
    SettingsStore& st = Store();
    std::lock_guard<std::mutex> guard(st.lock);
    st.overrides.clear();
    st.loaded = false;
}

} // namespace KivSystemLib
