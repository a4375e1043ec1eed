/*
 * Applies a registration script to the class store, or takes it back out. The text becomes tokens
 * with the % replacements filled in, the parser builds a tree of key nodes from them, and the tree
 * is walked inside one store update. Errors in tokens or syntax are found before the update
 * begins, and a failure during the walk makes the update return an error without writing.
 */
#include "platform/com/KivComRegistrar.h"
#include "platform/com/KivComText.h"

#include <optional>
#include <string>
#include <vector>

namespace KivCom {

namespace {

struct SToken {
    enum EKind { Word, Quoted, Open, Close, Equals } kind;
    std::string text;
};

struct SKeyNode {
    std::string name;
    bool noRemove = false;
    bool forceRemove = false;
    // Absent and empty differ: without "= s" the key's default value is left alone, while "= s ''"
    // writes an empty string.
    std::optional<std::string> defaultValue;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<SKeyNode> children;
};

// Copies the text, putting the table's value in place of each %NAME%; names match case-blind and
// the first match in the table wins. A % without a partner or a name not in the table fails the
// script. Inserted values are not scanned again, so a % inside one stays as it is.
bool Expand(std::string_view in, std::span<const SKivComReplacement> repl, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        size_t end = in.find('%', i + 1);
        if (end == std::string_view::npos)
            return false;
        std::string_view name = in.substr(i + 1, end - i - 1);
        if (name.empty()) {
            out.push_back('%');
        } else {
            bool found = false;
            for (const auto& r : repl) {
                if (EqualsNoCase(r.name, name)) {
                    out += r.value;
                    found = true;
                    break;
                }
            }
            if (!found)
                return false;
        }
        // Continues after the closing %, so that it is not taken as the start of another name.
        i = end;
    }
    return true;
}

bool Tokenize(std::string_view s, std::span<const SKivComReplacement> repl, std::vector<SToken>& out)
{
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '{') {
            out.push_back({SToken::Open, "{"});
            ++i;
        } else if (c == '}') {
            out.push_back({SToken::Close, "}"});
            ++i;
        } else if (c == '=') {
            out.push_back({SToken::Equals, "="});
            ++i;
        } else if (c == '\'') {
            std::string raw;
            ++i;
            for (;;) {
                if (i >= s.size())
                    return false;
                if (s[i] == '\'') {
                    // A doubled quote is text, a single one ends it: 'it''s' gives it's.
                    if (i + 1 < s.size() && s[i + 1] == '\'') {
                        raw.push_back('\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                raw.push_back(s[i++]);
            }
            SToken t{SToken::Quoted, {}};
            // Expansion comes after the closing quote is found, so a quote, brace or space in a
            // replacement value cannot end the token or start another.
            if (!Expand(raw, repl, t.text))
                return false;
            out.push_back(std::move(t));
        } else {
            size_t b = i;
            // A brace ends a bare word, so a key name with braces in it has to be quoted or come
            // from a replacement. The word is expanded only once its end is known.
            while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n' && s[i] != '{' &&
                   s[i] != '}' && s[i] != '=' && s[i] != '\'')
                ++i;
            SToken t{SToken::Word, {}};
            if (!Expand(s.substr(b, i - b), repl, t.text))
                return false;
            out.push_back(std::move(t));
        }
    }
    return true;
}

class CParser {
public:
    explicit CParser(const std::vector<SToken>& t) : m_t(t) {}

    // Every HKCR block adds to the same list of roots, so several blocks act as one. HKCR gets no
    // node of its own, which makes the path of a top-level key just its name. A script without
    // tokens succeeds with no roots.
    bool Script(std::vector<SKeyNode>& roots)
    {
        while (m_i < m_t.size()) {
            const SToken& r = m_t[m_i++];
            if (r.kind != SToken::Word || !(EqualsNoCase(r.text, "HKCR") || EqualsNoCase(r.text, "HKEY_CLASSES_ROOT")))
                return false;
            if (!Take(SToken::Open))
                return false;
            if (!Body(roots, false))
                return false;
        }
        return true;
    }

private:
    bool Take(SToken::EKind k)
    {
        if (m_i < m_t.size() && m_t[m_i].kind == k) {
            ++m_i;
            return true;
        }
        return false;
    }

    // "= s 'text'"
    bool StringValue(std::string& out)
    {
        if (!Take(SToken::Equals))
            return false;
        if (m_i >= m_t.size() || m_t[m_i].kind != SToken::Word || !EqualsNoCase(m_t[m_i].text, "s"))
            return false;
        ++m_i;
        if (m_i >= m_t.size() || m_t[m_i].kind != SToken::Quoted)
            return false;
        out = m_t[m_i++].text;
        return true;
    }

    // Keys and values up to the closing brace (which is consumed).
    bool Body(std::vector<SKeyNode>& keys, bool valuesAllowed, SKeyNode* owner = nullptr)
    {
        for (;;) {
            // Running out of tokens here means a brace was never closed.
            if (m_i >= m_t.size())
                return false;
            const SToken& t = m_t[m_i];
            if (t.kind == SToken::Close) {
                ++m_i;
                return true;
            }
            if (t.kind != SToken::Word && t.kind != SToken::Quoted)
                return false;
            // Only the bare word starts a value; a quoted 'val' is an ordinary key name. Values
            // directly under HKCR are refused, since no node exists there to hold them.
            if (t.kind == SToken::Word && EqualsNoCase(t.text, "val")) {
                if (!valuesAllowed)
                    return false;
                ++m_i;
                if (m_i >= m_t.size() || (m_t[m_i].kind != SToken::Word && m_t[m_i].kind != SToken::Quoted))
                    return false;
                std::string name = m_t[m_i++].text;
                std::string value;
                if (!StringValue(value))
                    return false;
                // The owner is set here, because the one call that allows values also passes the
                // node.
                owner->values.emplace_back(std::move(name), std::move(value));
                continue;
            }
            SKeyNode node;
            // The flags may come in either order and both may be given. A quoted 'NoRemove' is a
            // key name.
            while (m_i < m_t.size() && m_t[m_i].kind == SToken::Word &&
                   (EqualsNoCase(m_t[m_i].text, "NoRemove") || EqualsNoCase(m_t[m_i].text, "ForceRemove"))) {
                if (EqualsNoCase(m_t[m_i].text, "NoRemove"))
                    node.noRemove = true;
                else
                    node.forceRemove = true;
                ++m_i;
            }
            if (m_i >= m_t.size() || (m_t[m_i].kind != SToken::Word && m_t[m_i].kind != SToken::Quoted))
                return false;
            node.name = m_t[m_i++].text;
            // A backslash separates the levels of a store path, so one inside a name would
            // silently create extra levels.
            if (node.name.empty() || node.name.find('\\') != std::string::npos)
                return false;
            if (m_i < m_t.size() && m_t[m_i].kind == SToken::Equals) {
                std::string value;
                if (!StringValue(value))
                    return false;
                node.defaultValue = std::move(value);
            }
            // The body fills the children and values of the local node, which is moved into the
            // list only when complete. Without a brace the key is simply a leaf.
            if (Take(SToken::Open) && !Body(node.children, true, &node))
                return false;
            keys.push_back(std::move(node));
        }
    }

    const std::vector<SToken>& m_t;
    size_t m_i = 0;
};

std::string Join(const std::string& parent, const std::string& name)
{
    return parent.empty() ? name : parent + "\\" + name;
}

// Writes the key before its children, and a ForceRemove tree is dropped first so that nothing old
// survives under it. A false return may leave the data half changed; that is harmless to the
// stored file, because the caller turns it into an error and the update then writes nothing.
bool Register(CKivComRegistryData& d, const SKeyNode& n, const std::string& parent)
{
    std::string path = Join(parent, n.name);
    if (n.forceRemove)
        d.DeleteTree(path);
    if (!d.CreateKey(path))
        return false;
    if (n.defaultValue && !d.SetValue(path, "", *n.defaultValue))
        return false;
    for (const auto& [name, value] : n.values)
        if (!d.SetValue(path, name, value))
            return false;
    for (const auto& c : n.children)
        if (!Register(d, c, path))
            return false;
    return true;
}

// Children go first, so a parent whose subkeys all came from the script is empty when its own turn
// comes. If another program added a subkey, the parent stays and so does every key above it. A key
// that is already missing ends the walk of its branch, which makes a second run harmless.
void Unregister(CKivComRegistryData& d, const SKeyNode& n, const std::string& parent)
{
    std::string path = Join(parent, n.name);
    if (!d.HasKey(path))
        return;
    for (const auto& c : n.children)
        Unregister(d, c, path);
    if (!n.noRemove && !d.HasSubkeys(path)) {
        d.DeleteTree(path);
        return;
    }
    // The key stays (kept by the script or holding keys of others): take
    // back only the values the script wrote into it.
    for (const auto& [name, value] : n.values)
        d.DeleteValue(path, name);
    // A NoRemove key keeps its default value too; only a key that stays because of its remaining
    // subkeys loses it here.
    if (!n.noRemove && n.defaultValue)
        d.DeleteValue(path, "");
}

} // namespace

HRESULT CKivComRegistrar::Run(std::string_view script, std::span<const SKivComReplacement> replacements,
                              bool doRegister, EKivComScope scope)
{
    std::vector<SToken> tokens;
    if (!Tokenize(script, replacements, tokens))
        return E_INVALIDARG;
    std::vector<SKeyNode> roots;
    CParser parser(tokens);
    if (!parser.Script(roots))
        return E_INVALIDARG;
    if (roots.empty())
        return S_OK;  // nothing to write: do not touch the store
    // All roots are handled in one update, so the store file gets the whole script or none of it.
    return CKivComRegistryStore::Update(scope, [&](CKivComRegistryData& d) -> HRESULT {
        for (const auto& k : roots) {
            if (doRegister) {
                if (!Register(d, k, ""))
                    return E_INVALIDARG;
            } else {
                Unregister(d, k, "");
            }
        }
        return S_OK;
    });
}

} // namespace KivCom
