#include "platform/com/KivComBstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace KivCom {

namespace {

constexpr size_t kPrefix = sizeof(std::uint32_t);

std::uint32_t ByteCount(BSTR b)
{
    std::uint32_t n;
    std::memcpy(&n, reinterpret_cast<const unsigned char*>(b) - kPrefix, sizeof n);
    return n;
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string Utf8FromUnits(const OLECHAR* p, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

} // namespace

BSTR SysAllocStringLen(const OLECHAR* psz, UINT len)
{
    // The byte count must fit the 32-bit prefix.
    if (len > (std::numeric_limits<std::uint32_t>::max() - kPrefix - 2) / 2)
        return nullptr;
    std::uint32_t bytes = len * 2;
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + 2));
    if (!block)
        return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    auto* chars = reinterpret_cast<OLECHAR*>(block + kPrefix);
    if (psz)
        std::memcpy(chars, psz, bytes);
    else
        std::memset(chars, 0, bytes);
    chars[len] = 0;
    return chars;
}

BSTR SysAllocString(LPCOLESTR psz)
{
    if (!psz)
        return nullptr;
    UINT n = 0;
    while (psz[n])
        ++n;
    return SysAllocStringLen(psz, n);
}

BOOL SysReAllocString(BSTR* pbstr, LPCOLESTR psz)
{
    if (!pbstr)
        return 0;
    BSTR fresh = nullptr;
    if (psz) {
        fresh = SysAllocString(psz);
        if (!fresh)
            return 0;
    }
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return 1;
}

void SysFreeString(BSTR bstr)
{
    if (bstr)
        std::free(reinterpret_cast<unsigned char*>(bstr) - kPrefix);
}

UINT SysStringByteLen(BSTR bstr) { return bstr ? ByteCount(bstr) : 0; }

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / 2; }

std::u16string Utf16FromUtf8(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        size_t need = 0;
        char32_t min = 0;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, cp = b & 0x07, min = 0x10000;
        }
        size_t j = 1;
        if (need) {
            for (; j <= need; ++j) {
                if (i + j >= s.size())
                    break;
                unsigned char c = static_cast<unsigned char>(s[i + j]);
                if ((c & 0xC0) != 0x80)
                    break;
                cp = (cp << 6) | (c & 0x3F);
            }
            if (j <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                // A broken sequence: one replacement for the lead byte and the
                // continuation bytes read so far; resume at the byte that broke it.
                cp = 0xFFFD;
                if (j > need)
                    j = need + 1;
            }
        } else if (b >= 0x80) {
            cp = 0xFFFD;
        }
        i += j;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf8FromUtf16(std::u16string_view text) { return Utf8FromUnits(text.data(), text.size()); }

BSTR BstrFromUtf8(std::string_view text)
{
    std::u16string w = Utf16FromUtf8(text);
    if (w.size() > std::numeric_limits<UINT>::max())
        return nullptr;
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

std::string Utf8FromBstr(BSTR bstr)
{
    if (!bstr)
        return {};
    return Utf8FromUnits(bstr, SysStringLen(bstr));
}

std::string Utf8FromOleString(LPCOLESTR text)
{
    if (!text)
        return {};
    size_t n = 0;
    while (text[n])
        ++n;
    return Utf8FromUnits(text, n);
}

} // namespace KivCom
