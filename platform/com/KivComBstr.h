// BSTR: a length-prefixed UTF-16 string allocated by this library, so a host
// and every module it loads free each other's strings with one allocator.
// Memory layout: a 32-bit byte count, the characters, a 16-bit NUL. A null
// BSTR is the empty string everywhere. Also the text conversion between BSTR
// and the gateway's 8-bit texts, which are UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/KivComTypes.h"

namespace KivCom {

// A copy of a NUL-terminated text; null in gives null out.
BSTR SysAllocString(LPCOLESTR psz);
// `len` characters copied from psz (zero-filled when psz is null), which may
// hold NULs; null when the size cannot be allocated.
BSTR SysAllocStringLen(const OLECHAR* psz, UINT len);
// Replaces *pbstr with a copy of psz; false when out of memory (then *pbstr is kept).
BOOL SysReAllocString(BSTR* pbstr, LPCOLESTR psz);
void SysFreeString(BSTR bstr);
// Characters, from the length prefix (embedded NULs count); 0 for null.
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

// UTF-8 to a new BSTR (an empty text gives an empty, non-null BSTR; null only
// when out of memory). Malformed UTF-8 bytes become U+FFFD.
BSTR BstrFromUtf8(std::string_view text);
// BSTR to UTF-8 over its full length; unpaired surrogates become U+FFFD.
std::string Utf8FromBstr(BSTR bstr);
// NUL-terminated UTF-16 (not necessarily a BSTR) to UTF-8; null gives "".
std::string Utf8FromOleString(LPCOLESTR text);
std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::u16string_view text);

// Owns one BSTR for the length of a scope.
class CKivComBstr {
public:
    CKivComBstr() = default;
    explicit CKivComBstr(std::string_view utf8) : m_bstr(BstrFromUtf8(utf8)) {}
    ~CKivComBstr() { SysFreeString(m_bstr); }
    CKivComBstr(const CKivComBstr&) = delete;
    CKivComBstr& operator=(const CKivComBstr&) = delete;

    BSTR Get() const { return m_bstr; }
    // For [out] parameters: frees the current string and hands out the slot.
    BSTR* Out()
    {
        SysFreeString(m_bstr);
        m_bstr = nullptr;
        return &m_bstr;
    }
    BSTR Detach()
    {
        BSTR b = m_bstr;
        m_bstr = nullptr;
        return b;
    }
    std::string Utf8() const { return Utf8FromBstr(m_bstr); }

private:
    BSTR m_bstr = nullptr;
};

} // namespace KivCom
