/*
 * Keeps class registrations in a text file in .reg format, one file per user and one for the
 * machine. Parsing splits a file into the keys below the scope's root, held in a sorted map under
 * lower-case paths, and sections outside it, which are carried along as text and written back
 * after the keys. Changes are made on this in-memory data while a lock file is held, and the
 * formatted result then replaces the store by a rename. Reads take no lock: thanks to the rename
 * they find either the old file or the new one. Class lookups ask the user store before the
 * machine store.
 */
#include "platform/com/KivComRegistry.h"
#include "platform/com/KivComText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KivCom {

namespace {

constexpr std::string_view kSignature = "Windows Registry Editor Version 5.00";

// The format has one entry per line and quoting does not escape line ends, so a line break inside
// a name or value would be read back as a separate line.
bool Storable(std::string_view s)
{
    for (char c : s)
        if (c == '\n' || c == '\r' || c == '\0')
            return false;
    return true;
}

// Escapes only the backslash and the quote, the two that ReadQuoted undoes: C:\a becomes "C:\\a".
std::string Quote(std::string_view s)
{
    std::string q = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            q.push_back('\\');
        q.push_back(c);
    }
    q.push_back('"');
    return q;
}

// Reads a quoted text at s[pos] ('"' there), undoing \\ and \"; pos ends after
// the closing quote.
bool ReadQuoted(std::string_view s, size_t& pos, std::string& out)
{
    out.clear();
    if (pos >= s.size() || s[pos] != '"')
        return false;
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        // A backslash before any other character is kept as text, so "C:\x" still reads as C:\x.
        if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
            out.push_back(s[++pos]);
        } else if (c == '"') {
            ++pos;
            return true;
        } else {
            out.push_back(c);
        }
    }
    return false;
}

std::string_view TrimView(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

HRESULT FromErrno(int e)
{
    if (e == EACCES || e == EPERM || e == EROFS)
        return E_ACCESSDENIED;
    if (e == ENOMEM)
        return E_OUTOFMEMORY;
    return REGDB_E_WRITEREGDB;
}

// Creates every missing directory above `file`.
int MakeParents(const std::string& file)
{
    // Starts at 1 to pass over the leading slash: /a/b/c.reg makes /a, then /a/b, and leaves the
    // last part to the caller.
    for (size_t i = 1; i < file.size(); ++i) {
        if (file[i] != '/')
            continue;
        std::string dir = file.substr(0, i);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// The whole file; ENOENT leaves `text` empty and counts as success.
int ReadFile(const std::string& path, std::string& text)
{
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            close(fd);
            return e;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

int WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from the count already written.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string UserConfigHome()
{
    // secure_getenv gives null in a process running with raised privileges such as setuid, which
    // then falls through to the password database for its home directory.
    const char* xdg = secure_getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')  // relative values are ignored, as the XDG rules say
        return xdg;
    const char* home = secure_getenv("HOME");
    if (home && home[0])
        return std::string(home) + "/.config";
    if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return std::string(pw->pw_dir) + "/.config";
    return {};
}

} // namespace

// Folds only A to Z, whatever the locale, and leaves the bytes of UTF-8 text alone. The result is
// the map key, so every lookup has to go through it.
std::string CKivComRegistryData::Lower(std::string_view s)
{
    std::string l(s);
    for (char& c : l)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return l;
}

// Replaces the whole content with what the text holds. Empty text is valid and gives an empty
// store. False means a line could not be understood, and the data may then be partly filled.
bool CKivComRegistryData::Parse(std::string_view text, std::string_view root)
{
    m_keys.clear();
    m_foreign.clear();
    SKey* current = nullptr;
    std::string* foreign = nullptr;
    bool sawKey = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = text.size();
        std::string_view line = TrimView(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                return false;
            std::string_view inner = line.substr(1, line.size() - 2);
            // From the first header on, exactly one of current and foreign is set, so a value line
            // always has a place to go. The foreign pointer stays good because entries are added
            // only at a header, where it is set again.
            sawKey = true;
            current = nullptr;
            foreign = nullptr;
            std::string rel;
            bool ours = false;
            // A header starting with '-' is .reg syntax for deleting a key; it is carried along as
            // text and not acted on.
            if (!inner.empty() && inner.front() != '-') {
                if (EqualsNoCase(inner, root)) {
                    // The backslash check keeps a longer sibling name from matching: with root
                    // HKEY_CLASSES_ROOT, a header HKEY_CLASSES_ROOTX\A is not ours.
                    ours = true;
                } else if (inner.size() > root.size() && inner[root.size()] == '\\' &&
                           EqualsNoCase(inner.substr(0, root.size()), root)) {
                    ours = true;
                    rel = std::string(inner.substr(root.size() + 1));
                }
            }
            if (ours && !rel.empty()) {
                // A path that appears in two sections, in whatever case, becomes one key with the
                // values of both and the spelling of the later header.
                SKey& k = m_keys[Lower(rel)];
                k.path = rel;
                current = &k;
            } else if (ours) {
                // The root itself holds nothing of ours; its values are kept aside.
                m_foreign.emplace_back(std::string(line), std::string());
                foreign = &m_foreign.back().second;
            } else {
                m_foreign.emplace_back(std::string(line), std::string());
                foreign = &m_foreign.back().second;
            }
            continue;
        }
        if (!sawKey) {
            if (line == kSignature || line == "REGEDIT4")
                continue;
            return false;
        }
        // A value line: @=... or "name"=..., raw values may continue over
        // lines that end in a backslash.
        std::string full(line);
        // Joins the pieces without the backslash or the indentation: "hex:01,\" followed by "  02"
        // gives "hex:01,02". A quoted value ends in a quote, so it never continues.
        while (!full.empty() && full.back() == '\\' && pos <= text.size()) {
            size_t e2 = text.find('\n', pos);
            if (e2 == std::string_view::npos)
                e2 = text.size();
            full.pop_back();
            full += std::string(TrimView(text.substr(pos, e2 - pos)));
            pos = e2 + 1;
        }
        if (foreign) {
            *foreign += full + "\n";
            continue;
        }
        SValue v;
        size_t p = 0;
        if (full[0] == '@') {
            p = 1;
        } else if (!ReadQuoted(full, p, v.name)) {
            return false;
        }
        if (p >= full.size() || full[p] != '=')
            return false;
        ++p;
        // Text after the closing quote is an error. Anything not quoted, such as dword:00000001,
        // is kept as written, so it survives a rewrite even though its type is not interpreted.
        if (p < full.size() && full[p] == '"') {
            if (!ReadQuoted(full, p, v.text) || p != full.size())
                return false;
            v.isString = true;
        } else {
            v.isString = false;
            v.text = full.substr(p);
        }
        bool replaced = false;
        // A repeated name overwrites the earlier value in its place, so the last one counts.
        for (auto& old : current->values) {
            if (EqualsNoCase(old.name, v.name)) {
                old = v;
                replaced = true;
            }
        }
        if (!replaced)
            current->values.push_back(std::move(v));
    }
    return true;
}

// Keys come out in map order and values in the order they are held, so the same data always gives
// the same text. Update relies on that to tell whether anything changed.
std::string CKivComRegistryData::Format(std::string_view root) const
{
    std::string out(kSignature);
    out += "\n\n";
    for (const auto& [lower, key] : m_keys) {
        out += "[" + std::string(root) + "\\" + key.path + "]\n";
        for (const auto& v : key.values) {
            out += v.name.empty() ? std::string("@") : Quote(v.name);
            out += "=";
            out += v.isString ? Quote(v.text) : v.text;
            out += "\n";
        }
        out += "\n";
    }
    for (const auto& [header, body] : m_foreign)
        out += header + "\n" + body + "\n";
    return out;
}

bool CKivComRegistryData::HasKey(std::string_view path) const { return m_keys.count(Lower(path)) != 0; }

bool CKivComRegistryData::HasSubkeys(std::string_view path) const
{
    // The trailing backslash limits the search to real descendants: for CLSID it finds clsid\a but
    // not clsid2. Paths sharing a prefix are adjacent in the sorted map, so looking at the first
    // candidate is enough.
    std::string prefix = Lower(path) + "\\";
    auto it = m_keys.lower_bound(prefix);
    return it != m_keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

bool CKivComRegistryData::CreateKey(std::string_view path)
{
    if (path.empty() || !Storable(path) || path.front() == '\\' || path.back() == '\\' ||
        path.find("\\\\") != std::string_view::npos)
        return false;
    // Runs one step past the end so the full path counts as well: A\B\C creates A, A\B and A\B\C.
    // Levels that already exist keep their spelling and values.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\') {
            std::string_view part = path.substr(0, i);
            SKey& k = m_keys[Lower(part)];
            if (k.path.empty())
                k.path = std::string(part);
        }
    }
    return true;
}

void CKivComRegistryData::DeleteTree(std::string_view path)
{
    std::string lp = Lower(path);
    m_keys.erase(lp);
    std::string prefix = lp + "\\";
    // The descendants form one run in the map, so erasing stops at the first path without the
    // prefix.
    auto it = m_keys.lower_bound(prefix);
    while (it != m_keys.end() && it->first.compare(0, prefix.size(), prefix) == 0)
        it = m_keys.erase(it);
}

bool CKivComRegistryData::SetValue(std::string_view path, std::string_view name, std::string_view value)
{
    // The name and value are checked before the key is created, so a refused value leaves no empty
    // key behind. An empty name stands for the key's default value, written as @.
    if (!Storable(name) || !Storable(value) || !CreateKey(path))
        return false;
    SKey& k = m_keys[Lower(path)];
    for (auto& v : k.values) {
        if (EqualsNoCase(v.name, name)) {
            // A value that was kept raw becomes a string when it is set.
            v.isString = true;
            v.text = std::string(value);
            return true;
        }
    }
    k.values.push_back(SValue{std::string(name), true, std::string(value)});
    return true;
}

void CKivComRegistryData::DeleteValue(std::string_view path, std::string_view name)
{
    auto it = m_keys.find(Lower(path));
    if (it == m_keys.end())
        return;
    auto& vals = it->second.values;
    for (auto v = vals.begin(); v != vals.end();) {
        if (EqualsNoCase(v->name, name))
            v = vals.erase(v);
        else
            ++v;
    }
}

// Null covers a missing key, a missing value and a raw non-string one alike. The pointer leads
// into the stored data, so it must not be used after that value or its key is changed or removed.
const std::string* CKivComRegistryData::GetValue(std::string_view path, std::string_view name) const
{
    auto it = m_keys.find(Lower(path));
    if (it == m_keys.end())
        return nullptr;
    for (const auto& v : it->second.values)
        if (v.isString && EqualsNoCase(v.name, name))
            return &v.text;
    return nullptr;
}

std::vector<std::string> CKivComRegistryData::KeyPaths() const
{
    std::vector<std::string> out;
    for (const auto& [lower, key] : m_keys)
        out.push_back(key.path);
    return out;
}

std::string CKivComRegistryStore::Path(EKivComScope scope)
{
    if (scope == EKivComScope::Machine) {
        const char* p = secure_getenv("KIV_COM_MACHINE_STORE");
        return p && p[0] ? p : "/etc/kiv/com-classes.reg";
    }
    const char* p = secure_getenv("KIV_COM_USER_STORE");
    if (p && p[0])
        return p;
    std::string home = UserConfigHome();
    // An empty path means that no home directory was found: Read then reports an empty store,
    // while Update fails.
    return home.empty() ? std::string() : home + "/kiv/com-classes.reg";
}

std::string_view CKivComRegistryStore::Root(EKivComScope scope)
{
    return scope == EKivComScope::Machine ? "HKEY_CLASSES_ROOT" : "HKEY_CURRENT_USER\\Software\\Classes";
}

HRESULT CKivComRegistryStore::Read(EKivComScope scope, CKivComRegistryData& data)
{
    std::string path = Path(scope);
    std::string text;
    if (path.empty()) {
        data.Parse("", Root(scope));
        return S_OK;
    }
    if (int e = ReadFile(path, text); e != 0)
        return e == EACCES || e == EPERM ? E_ACCESSDENIED : REGDB_E_READREGDB;
    return data.Parse(text, Root(scope)) ? S_OK : REGDB_E_READREGDB;
}

// Runs the change on freshly read data under an exclusive lock, so that two writers cannot lose
// each other's work. If the change returns a failure, nothing is written. It must not call Update
// for the same scope: flock treats the second open as another owner, and the call would wait for
// itself forever.
HRESULT CKivComRegistryStore::Update(EKivComScope scope, const std::function<HRESULT(CKivComRegistryData&)>& change)
{
    std::string path = Path(scope);
    if (path.empty())
        return REGDB_E_WRITEREGDB;
    if (int e = MakeParents(path); e != 0)
        return FromErrno(e);
    // The lock sits on a file of its own because the rename puts a new file in the store's place;
    // a lock on the store itself would stay with the old one.
    std::string lockPath = path + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lockFd < 0)
        return FromErrno(errno);
    while (flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int e = errno;
            close(lockFd);
            return FromErrno(e);
        }
    }
    HRESULT hr = S_OK;
    std::string before;
    CKivComRegistryData data;
    if (int e = ReadFile(path, before); e != 0)
        hr = e == EACCES || e == EPERM ? E_ACCESSDENIED : REGDB_E_READREGDB;
    else if (!data.Parse(before, Root(scope)))
        hr = REGDB_E_READREGDB;  // never overwrite a store we cannot read
    if (SUCCEEDED(hr))
        hr = change(data);
    if (SUCCEEDED(hr)) {
        // Texts are compared, not data, so a file with a different layout is rewritten even if the
        // change did nothing.
        std::string after = data.Format(Root(scope));
        // Nothing changed, or nothing to write into a store that does not exist yet.
        bool unchanged = after == before || (before.empty() && after == CKivComRegistryData().Format(Root(scope)));
        if (!unchanged) {
            // A fresh, exclusively created file next to the store, so the
            // rename replaces the store in one step on the same file system.
            std::string tmp = path + ".tmp.XXXXXX";
            int fd = mkostemp(tmp.data(), O_CLOEXEC);
            int e = fd < 0 ? errno : 0;
            if (fd >= 0) {
                // mkostemp creates the file readable by its owner alone; other users must be able
                // to read the machine store.
                if (fchmod(fd, 0644) != 0)
                    e = errno;
                if (e == 0)
                    e = WriteAll(fd, after);
                // The data has to reach the disk before the rename, or a crash could leave the
                // store's name on an incomplete file. The first error is kept and skips the later
                // steps, except that the descriptor is still closed.
                if (e == 0 && fsync(fd) != 0)
                    e = errno;
                if (close(fd) != 0 && e == 0)
                    e = errno;
                if (e == 0 && rename(tmp.c_str(), path.c_str()) != 0)
                    e = errno;
                if (e != 0)
                    unlink(tmp.c_str());
            }
            if (e != 0)
                hr = FromErrno(e);
        }
    }
    flock(lockFd, LOCK_UN);
    close(lockFd);
    return hr;
}

HRESULT CKivComRegistryStore::QueryClassesValue(std::string_view path, std::string_view name, std::string& value)
{
    // User comes first so that a user's own registration hides the machine's. A user store that
    // cannot be read ends the lookup with its error instead of falling back to the machine store.
    for (EKivComScope scope : {EKivComScope::User, EKivComScope::Machine}) {
        CKivComRegistryData data;
        HRESULT hr = Read(scope, data);
        if (FAILED(hr))
            return hr;
        if (!data.HasKey(path))
            continue;
        // The first store that has the key answers for it.
        const std::string* v = data.GetValue(path, name);
        // A key without the wanted value still ends the search, so the machine store is not asked.
        // S_FALSE leaves the caller's value untouched.
        if (!v)
            return S_FALSE;
        value = *v;
        return S_OK;
    }
    return S_FALSE;
}

} // namespace KivCom
