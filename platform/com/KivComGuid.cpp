/*
 * Turns a GUID into its 38-character braced text and back, for narrow strings and for the UTF-16
 * COM calls. The UTF-16 functions only convert characters and leave formatting and parsing to the
 * narrow pair. Parsing checks the length and punctuation first, so the digit reader can index
 * fixed positions without bounds checks of its own.
 */
#include "platform/com/KivComGuid.h"

namespace KivCom {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[pos].
bool ReadHex(std::string_view text, size_t pos, int digits, std::uint64_t& out)
{
    out = 0;
    for (int i = 0; i < digits; ++i) {
        int v = HexValue(text[pos + i]);
        if (v < 0)
            return false;
        // Each digit moves the earlier ones up four bits: "1F" gives 1, then 0x1F.
        out = (out << 4) | static_cast<std::uint64_t>(v);
    }
    return true;
}

} // namespace

std::string GuidToString(REFGUID g)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(38);
    auto put = [&](std::uint64_t v, int digits) {
        for (int i = digits - 1; i >= 0; --i)
            s.push_back(hex[(v >> (i * 4)) & 0xF]);
    };
    s.push_back('{');
    put(g.Data1, 8);
    s.push_back('-');
    put(g.Data2, 4);
    s.push_back('-');
    put(g.Data3, 4);
    s.push_back('-');
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    s.push_back('-');
    for (int i = 2; i < 8; ++i)
        put(g.Data4[i], 2);
    s.push_back('}');
    return s;
}

std::optional<GUID> GuidFromString(std::string_view t)
{
    if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' ||
        t[19] != '-' || t[24] != '-')
        return std::nullopt;
    GUID g{};
    std::uint64_t v = 0;
    if (!ReadHex(t, 1, 8, v))
        return std::nullopt;
    g.Data1 = static_cast<std::uint32_t>(v);
    if (!ReadHex(t, 10, 4, v))
        return std::nullopt;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!ReadHex(t, 15, 4, v))
        return std::nullopt;
    g.Data3 = static_cast<std::uint16_t>(v);
    // Offsets of the Data4 bytes in the text: 20 and 22 lie before the dash at 24, the other six
    // after it.
    static const size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(t, bytePos[i], 2, v))
            return std::nullopt;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    return g;
}

int StringFromGUID2(REFGUID guid, LPOLESTR lpsz, int cchMax)
{
    if (!lpsz || cchMax < 39)
        return 0;
    std::string s = GuidToString(guid);
    for (size_t i = 0; i < s.size(); ++i)
        lpsz[i] = static_cast<OLECHAR>(s[i]);
    lpsz[38] = 0;
    return 39;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid)
{
    if (!pclsid)
        return E_POINTER;
    if (!lpsz)
        return E_INVALIDARG;
    std::string s;
    // Copying stops at 39 characters, one more than a valid GUID has, so longer text still fails
    // the length check instead of being cut to fit.
    for (size_t i = 0; lpsz[i] && i < 39; ++i) {
        // Must come before the narrowing cast, which would turn U+0141 into 'A' (0x41), a valid
        // digit.
        if (lpsz[i] > 0x7F)
            return E_INVALIDARG;
        s.push_back(static_cast<char>(lpsz[i]));
    }
    auto g = GuidFromString(s);
    if (!g)
        return E_INVALIDARG;
    *pclsid = *g;
    return S_OK;
}

} // namespace KivCom
