#include "syslib/KivString.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>

namespace KivSystemLib {

void* AllocZeroed(size_t n) {
    if (n == std::numeric_limits<size_t>::max()) return nullptr;
    return std::calloc(n + 1, 1);
}

namespace {

// A zero-filled buffer for a text of n characters plus the given number of
// spare zero bytes; throws bad_alloc like any other allocation of the program.
char* NewBuffer(size_t n, size_t spare) {
    if (n > std::numeric_limits<size_t>::max() - spare) throw std::bad_alloc();
    void* p = AllocZeroed(n + spare - 1);
    if (!p) throw std::bad_alloc();
    return static_cast<char*>(p);
}

char* CopyText(const char* text, size_t n) {
    char* buf = NewBuffer(n, 2);
    if (n) std::memcpy(buf, text, n);
    return buf;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Case-blind equality of two texts (ASCII letters only).
bool EqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (LowerAscii(*a) != LowerAscii(*b)) return false;
        if (!*a) return true;
    }
}

int ClampLength(size_t n) {
    return n > static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                    : static_cast<int>(n);
}

// One left-to-right pass replacing every non-overlapping occurrence.
std::string ReplaceOnePass(const char* text, const char* pattern, size_t plen, const char* rep) {
    std::string out;
    const char* p = text;
    while (const char* hit = std::strstr(p, pattern)) {
        out.append(p, static_cast<size_t>(hit - p));
        out.append(rep);
        p = hit + plen;
    }
    out.append(p);
    return out;
}

// Replaces the leftmost occurrence again and again, each time searching the
// new text from its start, until none is left. The text left of the last
// replacement never holds an occurrence, so the characters are run through
// once: `out` is the part known to be free of the pattern and `in` holds what
// still has to be read (reversed, top = next character); a replacement goes
// back onto `in` so occurrences that it completes are found too. The result
// equals that of the restart-from-the-start loop.
std::string ReplaceUntilGone(const char* text, size_t len, const char* pattern, size_t plen,
                             const char* rep) {
    std::string rin(std::make_reverse_iterator(text + len), std::make_reverse_iterator(text));
    const size_t rlen = std::strlen(rep);
    std::string out;
    out.reserve(len);
    while (!rin.empty()) {
        out.push_back(rin.back());
        rin.pop_back();
        if (out.size() >= plen && std::memcmp(out.data() + out.size() - plen, pattern, plen) == 0) {
            out.resize(out.size() - plen);
            for (size_t i = rlen; i > 0; --i) rin.push_back(rep[i - 1]);
        }
    }
    return out;
}

} // namespace

CKivString::CKivString() : text_(NewBuffer(0, 2)) {}

CKivString::CKivString(const char* text) : text_(CopyText(text, text ? std::strlen(text) : 0)) {}

CKivString::CKivString(const CKivString& other)
    : text_(CopyText(other.text_, std::strlen(other.text_))) {}

CKivString::~CKivString() { FreeAndNull(text_); }

void CKivString::Adopt(char* buf) {
    char* old = text_;
    text_ = buf;
    std::free(old);
}

const char* CKivString::GetText() const { return text_; }

void CKivString::Assign(const char* buf, int n) {
    size_t len = 0;
    if (buf && n > 0) {
        const void* zero = std::memchr(buf, 0, static_cast<size_t>(n));
        len = zero ? static_cast<size_t>(static_cast<const char*>(zero) - buf) : static_cast<size_t>(n);
    }
    Adopt(CopyText(buf, len));
}

CKivString& CKivString::operator=(const CKivString& other) {
    if (this != &other) Adopt(CopyText(other.text_, std::strlen(other.text_)));
    return *this;
}

CKivString& CKivString::operator=(const char* text) {
    // The copy is made before the old buffer goes, so text may point into it.
    Adopt(CopyText(text, text ? std::strlen(text) : 0));
    return *this;
}

int CKivString::GetLength() const { return ClampLength(std::strlen(text_)); }

bool CKivString::IsEmpty() const { return text_[0] == 0; }

CKivString& CKivString::operator+=(const char* text) {
    if (IsTextEmpty(text)) return *this;
    const size_t a = std::strlen(text_);
    const size_t b = std::strlen(text);
    if (b > std::numeric_limits<size_t>::max() - a) throw std::bad_alloc();
    char* buf = NewBuffer(a + b, 1);
    std::memcpy(buf, text_, a);
    std::memcpy(buf + a, text, b);
    Adopt(buf);
    return *this;
}

CKivString& CKivString::operator+=(const CKivString& text) { return *this += text.text_; }

bool CKivString::operator==(const CKivString& other) const { return *this == other.text_; }

bool CKivString::operator==(const char* other) const {
    return !IsEmpty() && !IsTextEmpty(other) && std::strcmp(text_, other) == 0;
}

bool CKivString::operator!=(const CKivString& other) const { return *this != other.text_; }

bool CKivString::operator!=(const char* other) const {
    return IsEmpty() || IsTextEmpty(other) || std::strcmp(text_, other) != 0;
}

bool CKivString::EqualsNoCase(const char* other) const { return TextEqualsNoCase(text_, other); }

int CKivString::Find(const char* pattern, int start) const {
    if (IsEmpty() || IsTextEmpty(pattern) || start < 0 || start >= GetLength()) return -1;
    const char* hit = std::strstr(text_ + start, pattern);
    return hit ? ClampLength(static_cast<size_t>(hit - text_)) : -1;
}

bool CKivString::ContainsNoCase(const char* pattern) const {
    return !IsEmpty() && !IsTextEmpty(pattern) && TextFindNoCase(text_, pattern) != -1;
}

char CKivString::GetAt(int index) const {
    if (index < 0 || index >= GetLength()) return 0;
    return text_[index];
}

CKivString CKivString::Mid(int start, int count) const {
    CKivString result;
    const int len = GetLength();
    if (len > 0 && start >= 0 && start < len && count >= 1 && count <= len - start)
        result.Assign(text_ + start, count);
    return result;
}

CKivString CKivString::Left(int count) const { return Mid(0, count); }

void CKivString::Delete(int start, int count) {
    const int len = GetLength();
    if (len <= 0 || start < 0 || start >= len || count < 1 || count > len - start) return;
    const size_t n = static_cast<size_t>(len - count);
    char* buf = NewBuffer(n, 2);
    std::memcpy(buf, text_, static_cast<size_t>(start));
    std::memcpy(buf + start, text_ + start + count, static_cast<size_t>(len - start - count));
    Adopt(buf);
}

void CKivString::MakeLower() {
    for (char* p = text_; *p; ++p) *p = LowerAscii(*p);
}

void CKivString::MakeUpper() {
    for (char* p = text_; *p; ++p) *p = UpperAscii(*p);
}

void CKivString::Replace(const char* pattern, const char* replacement) {
    if (IsEmpty() || IsTextEmpty(pattern)) return;
    const char* rep = replacement ? replacement : "";
    if (std::strcmp(pattern, rep) == 0) return;
    const size_t plen = std::strlen(pattern);
    if (!std::strstr(text_, pattern)) return;
    std::string out = std::strstr(rep, pattern)
                          ? ReplaceOnePass(text_, pattern, plen, rep)
                          : ReplaceUntilGone(text_, std::strlen(text_), pattern, plen, rep);
    Adopt(CopyText(out.data(), out.size()));
}

void CKivString::Remove(char c) {
    const char text[2] = {c, 0};
    Remove(text);
}

void CKivString::Remove(const char* text) {
    if (!IsEmpty()) Replace(text, "");
}

void CKivString::Format(const char* format, ...) {
    constexpr size_t kScratch = 64000;
    char scratch[kScratch];
    int n = -1;
    if (format) {
        va_list args;
        va_start(args, format);
        n = std::vsnprintf(scratch, kScratch, format, args);
        va_end(args);
    }
    if (n < 0) {
        *this = "";
        return;
    }
    // vsnprintf answers the untruncated length; the buffer holds at most 63,999.
    const size_t len = static_cast<size_t>(n) < kScratch ? static_cast<size_t>(n) : kScratch - 1;
    Adopt(CopyText(scratch, len));
}

unsigned int CKivString::ToUInt() const { return TextToUInt(text_); }

bool CKivString::StripSuffix(const char* suffix) {
    if (IsEmpty() || IsTextEmpty(suffix)) return false;
    const size_t k = std::strlen(suffix);
    size_t end = std::strlen(text_);
    bool cut = false;
    // Only occurrences that start after position 0 are cut.
    while (end > k && std::memcmp(text_ + end - k, suffix, k) == 0) {
        end -= k;
        cut = true;
    }
    if (cut) Adopt(CopyText(text_, end));
    return cut;
}

bool CKivString::StripPrefix(const char* prefix) {
    if (IsEmpty() || IsTextEmpty(prefix)) return false;
    const size_t k = std::strlen(prefix);
    const size_t n = std::strlen(text_);
    size_t pos = 0;
    while (k <= n - pos && std::memcmp(text_ + pos, prefix, k) == 0) pos += k;
    if (pos == 0) return false;
    Adopt(CopyText(text_ + pos, n - pos));
    return true;
}

bool CKivString::IsTextEmpty(const char* text) { return !text || !text[0]; }

int CKivString::TextLength(const char* text) { return text ? ClampLength(std::strlen(text)) : 0; }

bool CKivString::TextEqualsNoCase(const char* a, const char* b) {
    return !IsTextEmpty(a) && !IsTextEmpty(b) && EqualNoCase(a, b);
}

bool CKivString::ViewEqualsNoCase(std::string_view a, std::string_view b) {
    if (a.empty() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

int CKivString::TextFindNoCase(const char* text, const char* pattern) {
    if (IsTextEmpty(text) || IsTextEmpty(pattern)) return -1;
    std::string t(text), p(pattern);
    for (char& c : t) c = LowerAscii(c);
    for (char& c : p) c = LowerAscii(c);
    const size_t hit = t.find(p);
    return hit == std::string::npos ? -1 : ClampLength(hit);
}

unsigned int CKivString::TextToUInt(const char* text) {
    if (!text) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    uint32_t value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint32_t digit = static_cast<uint32_t>(*p - '0');
        if (value > (kMax - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    if (overflow) return kMax;
    return negative ? 0u - value : value;
}

CKivString operator+(const CKivString& a, const CKivString& b) {
    CKivString r(a);
    r += b.GetText();
    return r;
}

CKivString operator+(const char* a, const CKivString& b) {
    CKivString r(a);
    r += b.GetText();
    return r;
}

CKivString operator+(const CKivString& a, const char* b) {
    CKivString r(a);
    r += b;
    return r;
}

} // namespace KivSystemLib
