// BSTR, UTF-8 conversion, GUID text and VARIANT lifetime and coercion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com/KivComBstr.h"
#include "platform/com/KivComGuid.h"
#include "platform/com/KivComInterfaces.h"
#include "platform/com/KivComVariant.h"

using namespace KivCom;

namespace {

// Counts references so tests can see VariantCopy/VariantClear balance them.
class CCounted final : public IDispatch {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // Clearing the dispatch flag makes the object refuse IDispatch while still answering
        // IUnknown, which lets a test provoke a failed interface conversion.
        if (riid == IID_IUnknown || (riid == IID_IDispatch && dispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Reaching zero does not delete the object. Tests keep it on the stack and read refs after
    // every release.
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    // Starts at one for the reference held by the test itself, so a balanced sequence of calls
    // ends at one and not at zero.
    ULONG refs = 1;
    bool dispatch = true;
};

} // namespace

TEST(ComBstr, LengthPrefixAndTerminator)
{
    // Lengths count UTF-16 units, not characters: the surrogate pair row is x, two surrogates and
    // y, so 4 units and 8 bytes. The embedded NUL row passes its length of 4 explicitly, as its
    // text would otherwise end after the a.
    struct Case {
        const char* name;
        std::u16string text;
    } cases[] = {
        {"empty", u""},
        {"ascii", u"Apartment"},
        {"embedded NUL", std::u16string(u"a\0b\0", 4)},
        {"surrogate pair", u"x\U0001F600y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BSTR b = SysAllocStringLen(c.text.data(), static_cast<UINT>(c.text.size()));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(SysStringLen(b), c.text.size());
        EXPECT_EQ(SysStringByteLen(b), c.text.size() * 2);
        std::uint32_t prefix;
        // The byte count sits in the four bytes just before the first character. It excludes the
        // terminator, so the nine letters of Apartment give 18. It is copied out with memcpy to
        // avoid reading character storage through another type.
        std::memcpy(&prefix, reinterpret_cast<const char*>(b) - 4, 4);
        EXPECT_EQ(prefix, c.text.size() * 2);
        // The terminator follows the counted text and is there even when the text itself contains
        // or ends with a zero.
        EXPECT_EQ(b[c.text.size()], 0);
        EXPECT_EQ(std::u16string(b, SysStringLen(b)), c.text);
        SysFreeString(b);
    }
}

TEST(ComBstr, NullIsEmptyEverywhere)
{
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    EXPECT_EQ(Utf8FromBstr(nullptr), "");
    SysFreeString(nullptr);

    // An empty C string is a real, zero-length BSTR, not null.
    BSTR e = SysAllocString(u"");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(SysStringLen(e), 0u);
    SysFreeString(e);

    // A null source with a length gives that many zero characters.
    BSTR z = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(SysStringLen(z), 3u);
    // Index 3 is the terminator behind the three requested characters. The combined value is zero
    // only if all four are.
    EXPECT_EQ(z[0] | z[1] | z[2] | z[3], 0);
    SysFreeString(z);

    // SysAllocString stops at the first NUL; the length form does not.
    const char16_t withNul[] = u"ab\0cd";
    BSTR s = SysAllocString(withNul);
    EXPECT_EQ(SysStringLen(s), 2u);
    SysFreeString(s);

    // A length whose byte count cannot fit the prefix is refused.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
}

TEST(ComBstr, ReAllocReplacesOrKeeps)
{
    BSTR b = SysAllocString(u"one");
    // Takes the address of the pointer because the string may move. The old pointer must not be
    // used or freed afterwards.
    ASSERT_TRUE(SysReAllocString(&b, u"three"));
    EXPECT_EQ(Utf8FromBstr(b), "three");
    // A null source frees the old string and sets the pointer to null, which still counts as
    // success, so nothing is left to free at the end.
    ASSERT_TRUE(SysReAllocString(&b, nullptr));
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST(ComBstr, Utf8Conversion)
{
    // Malformed input becomes U+FFFD and never fails, so the last column differs from the first
    // for those rows. A cut-off sequence gives one mark for all its bytes: E2 82 yields one, and
    // E2 followed by ( keeps the bracket. C0 AF yields two, as neither byte can start a character,
    // while the three bytes of an encoded surrogate yield a single mark.
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
        std::string back;  // UTF-8 after the round trip
    } cases[] = {
        {"ascii", "ServerWebRTC Class", u"ServerWebRTC Class", "ServerWebRTC Class"},
        {"empty", "", u"", ""},
        {"two-byte", "caf\xC3\xA9", u"caf\u00E9", "caf\xC3\xA9"},
        {"astral", "\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"stray continuation", "a\x80z", u"a\uFFFDz", "a\xEF\xBF\xBDz"},
        {"truncated sequence", "a\xE2\x82", u"a\uFFFD", "a\xEF\xBF\xBD"},
        {"broken then ascii", "\xE2(", u"\uFFFD(", "\xEF\xBF\xBD("},
        {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BSTR b = BstrFromUtf8(c.utf8);
        ASSERT_NE(b, nullptr);
        // Built with the stored length, because reading up to the first zero would cut the
        // embedded NUL row short.
        EXPECT_EQ(std::u16string(b, SysStringLen(b)), c.utf16);
        EXPECT_EQ(Utf8FromBstr(b), c.back);
        SysFreeString(b);
    }
    // An unpaired surrogate from the UTF-16 side becomes U+FFFD.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    // The literal is split because b is a hexadecimal digit and would otherwise be taken as part
    // of the \xBD escape.
    EXPECT_EQ(Utf8FromOleString(lone), "a\xEF\xBF\xBD" "b");
    // A low surrogate followed by a high one is no pair, so each is replaced separately and two
    // marks come out.
    const char16_t lowFirst[] = {0xDC00, 0xD800, 0};
    EXPECT_EQ(Utf8FromOleString(lowFirst), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ComGuid, TextRoundTrip)
{
    // The last row has no repeated or symmetric parts, so a swapped field would show. The first
    // three fields print as numbers, highest digit first. The eight bytes print in array order,
    // two before the last dash and six after it.
    struct Case {
        GUID guid;
        const char* text;
    } cases[] = {
        {IID_NULL, "{00000000-0000-0000-0000-000000000000}"},
        {IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
        {IID_IDispatch, "{00020400-0000-0000-C000-000000000046}"},
        {IID_IConnectionPoint, "{B196B286-BAB4-101A-B69C-00AA00341D07}"},
        {{0xFFFFFFFF, 0xABCD, 0x0123, {1, 2, 3, 4, 5, 6, 7, 0xFE}}, "{FFFFFFFF-ABCD-0123-0102-0304050607FE}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GuidToString(c.guid), c.text);
        auto parsed = GuidFromString(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(*parsed == c.guid);

        // The text has 38 characters including both braces, and the terminator makes 39.
        // StringFromGUID2 counts the terminator in its result.
        OLECHAR wide[39];
        ASSERT_EQ(StringFromGUID2(c.guid, wide, 39), 39);
        CLSID back{};
        ASSERT_EQ(CLSIDFromString(wide, &back), S_OK);
        EXPECT_TRUE(back == c.guid);
    }
    // Parsing accepts lower case, although the text produced from a GUID uses upper case.
    auto lower = GuidFromString("{b196b286-bab4-101a-b69c-00aa00341d07}");
    ASSERT_TRUE(lower.has_value());
    EXPECT_TRUE(*lower == IID_IConnectionPoint);

    // There is room for the characters but not for the terminator, so the call reports 0 instead
    // of cutting the text short.
    OLECHAR small[38];
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, small, 38), 0);
}

TEST(ComGuid, RejectsMalformedText)
{
    // Several rows keep the correct total length, so a length check alone would not reject them.
    // In the last one a space takes the place of a digit, which number parsers that skip leading
    // blanks would accept.
    const char* bad[] = {
        "",
        "00000000-0000-0000-C000-000000000046",     // no braces
        "{00000000-0000-0000-C000-000000000046",    // no closing brace
        "{00000000-0000-0000-C000-0000000000460}",  // too long
        "{0000000G-0000-0000-C000-000000000046}",   // not hex
        "{00000000+0000-0000-C000-000000000046}",   // wrong separator
        "{00000000-0000-0000-C0000-00000000046}",   // separator moved
        "{ 0000000-0000-0000-C000-000000000046}",
    };
    for (const char* t : bad) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(GuidFromString(t).has_value());
    }
    CLSID out{};
    // The length is right and the accented letter stands where the last digit belongs, so only
    // that character can cause the refusal.
    const char16_t wide[] = u"{00000000-0000-0000-C000-00000000004\u00E9}";
    EXPECT_EQ(CLSIDFromString(wide, &out), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromString(nullptr, &out), E_INVALIDARG);
}

TEST(ComVariant, LayoutMatchesCom)
{
    // Eight bytes of type and reserved fields plus a union of 16 bytes. The union and DISPPARAMS
    // both contain pointers, so these sizes hold for 64-bit builds.
    EXPECT_EQ(sizeof(VARIANT), 24u);
    EXPECT_EQ(sizeof(VARIANT_BOOL), 2u);
    // True has all bits set, so a VARIANT_BOOL must not be compared with 1.
    EXPECT_EQ(VARIANT_TRUE, -1);
    EXPECT_EQ(sizeof(DISPPARAMS), 24u);
    EXPECT_EQ(sizeof(GUID), 16u);
}

TEST(ComVariant, ClearAndCopyBalanceOwnership)
{
    CCounted obj;
    VARIANT a, b;
    // A VARIANT on the stack starts with arbitrary content. VariantCopy clears its destination
    // first, so an uninitialized one could make it release a pointer that was never set.
    VariantInit(&a);
    VariantInit(&b);

    a.vt = VT_DISPATCH;
    a.pdispVal = &obj;
    // The variant needs a reference of its own, since VariantClear will release one. The count is
    // now 2, and the copy raises it to 3.
    obj.AddRef();
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    EXPECT_EQ(VariantClear(&a), S_OK);
    EXPECT_EQ(a.vt, VT_EMPTY);
    EXPECT_EQ(obj.refs, 2u);

    // Copying over a variant releases what it held.
    a.vt = VT_BSTR;
    a.bstrVal = SysAllocString(u"text");
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    // Only the test's own reference remains: clearing a gave back one, and overwriting b gave back
    // the other.
    EXPECT_EQ(obj.refs, 1u);
    EXPECT_NE(b.bstrVal, a.bstrVal);  // a deep copy
    EXPECT_EQ(Utf8FromBstr(b.bstrVal), "text");
    VariantClear(&a);
    VariantClear(&b);

    // A reference does not own what it points to.
    BSTR owned = SysAllocString(u"kept");
    a.vt = VT_BYREF | VT_BSTR;
    a.pbstrVal = &owned;
    EXPECT_EQ(VariantClear(&a), S_OK);
    EXPECT_EQ(Utf8FromBstr(owned), "kept");
    SysFreeString(owned);

    // An unknown type is refused and left alone.
    a.vt = 0x0FFE;
    EXPECT_EQ(VariantClear(&a), DISP_E_BADVARTYPE);
    EXPECT_EQ(a.vt, 0x0FFE);
    // VariantClear refuses this type, so the variant is reset by VariantInit, which does not look
    // at the old content.
    VariantInit(&a);
}

namespace {

// One row of the conversion table. Rows with a failing hr ignore both expected values, and the
// test loop frees whatever src owns.
struct SCoercion {
    const char* name;
    VARIANT src;
    VARTYPE to;
    HRESULT hr;
    LONGLONG asInteger;  // expected value for integer and bool targets
    const char* asText;  // expected value for VT_BSTR
};

// Builds a numeric variant by narrowing v to the field of its type, so V(VT_UI8, -1) holds
// 18446744073709551615. VT_EMPTY and VT_NULL have no payload and use the default branch.
VARIANT V(VARTYPE vt, LONGLONG v)
{
    VARIANT r;
    VariantInit(&r);
    r.vt = vt;
    switch (vt) {
    case VT_I1: r.cVal = static_cast<CHAR>(v); break;
    case VT_I2: r.iVal = static_cast<SHORT>(v); break;
    case VT_I4: r.lVal = static_cast<LONG>(v); break;
    case VT_I8: r.llVal = v; break;
    case VT_UI1: r.bVal = static_cast<BYTE>(v); break;
    case VT_UI4: r.ulVal = static_cast<ULONG>(v); break;
    case VT_UI8: r.ullVal = static_cast<ULONGLONG>(v); break;
    case VT_BOOL: r.boolVal = static_cast<VARIANT_BOOL>(v); break;
    default: break;
    }
    return r;
}

LONGLONG ReadBack(const VARIANT& v)
{
    switch (v.vt) {
    // The explicit signed type keeps negative values negative even where plain char is unsigned.
    case VT_I1: return static_cast<signed char>(v.cVal);
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_I8: return v.llVal;
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: return v.ulVal;
    case VT_UI8: return static_cast<LONGLONG>(v.ullVal);
    case VT_BOOL: return v.boolVal;
    // No row expects this number, so a result type not handled here fails the comparison instead
    // of passing as 0.
    default: return 0x7EADBEEF;
    }
}

} // namespace

TEST(ComVariant, Coercions)
{
    // The variant owns a newly allocated string, which the loop frees through c.src. A null
    // argument gives a VT_BSTR with a null pointer, a separate row from the empty text.
    auto S = [](const char16_t* t) {
        VARIANT r;
        VariantInit(&r);
        r.vt = VT_BSTR;
        r.bstrVal = SysAllocString(t);
        return r;
    };
    // Values out of range give an overflow error instead of wrapping: 40000 is above the I2 limit
    // of 32767, and 200 is above the I1 limit of 127. Text that is no number is a type mismatch,
    // while text that is a number but too large is an overflow. Blanks around a number are
    // accepted. INT32_MAX is widened before 1 is added, because the sum would overflow in 32 bits.
    SCoercion cases[] = {
        {"I4 to I2", V(VT_I4, -300), VT_I2, S_OK, -300, nullptr},
        {"I4 to I2 overflow", V(VT_I4, 40000), VT_I2, DISP_E_OVERFLOW, 0, nullptr},
        {"negative to UI4", V(VT_I4, -1), VT_UI4, DISP_E_OVERFLOW, 0, nullptr},
        {"UI8 max to I8", V(VT_UI8, -1), VT_I8, DISP_E_OVERFLOW, 0, nullptr},
        {"I8 to I4 edge", V(VT_I8, INT32_MIN), VT_I4, S_OK, INT32_MIN, nullptr},
        {"I8 past I4", V(VT_I8, LONGLONG(INT32_MAX) + 1), VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {"UI1 to I1 overflow", V(VT_UI1, 200), VT_I1, DISP_E_OVERFLOW, 0, nullptr},
        {"bool true to I4", V(VT_BOOL, VARIANT_TRUE), VT_I4, S_OK, -1, nullptr},
        {"I4 5 to bool", V(VT_I4, 5), VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
        {"I4 0 to bool", V(VT_I4, 0), VT_BOOL, S_OK, VARIANT_FALSE, nullptr},
        {"empty to I4", V(VT_EMPTY, 0), VT_I4, S_OK, 0, nullptr},
        {"empty to bool", V(VT_EMPTY, 0), VT_BOOL, S_OK, VARIANT_FALSE, nullptr},
        {"empty to BSTR", V(VT_EMPTY, 0), VT_BSTR, S_OK, 0, ""},
        {"null to I4", V(VT_NULL, 0), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"text to I4", S(u" -42 "), VT_I4, S_OK, -42, nullptr},
        {"text past I4", S(u"2147483648"), VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {"text past 64 bits", S(u"99999999999999999999"), VT_I8, DISP_E_OVERFLOW, 0, nullptr},
        {"word to I4", S(u"twelve"), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"sign only", S(u"-"), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"empty text to I4", S(u""), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"null BSTR to I4", S(nullptr), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"True to bool", S(u"True"), VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
        {"false to bool", S(u"false"), VT_BOOL, S_OK, VARIANT_FALSE, nullptr},
        {"-1 text to bool", S(u"-1"), VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
        {"yes to bool", S(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"I4 to BSTR", V(VT_I4, -17), VT_BSTR, S_OK, 0, "-17"},
        {"UI8 to BSTR", V(VT_UI8, -1), VT_BSTR, S_OK, 0, "18446744073709551615"},
        {"bool to BSTR", V(VT_BOOL, VARIANT_TRUE), VT_BSTR, S_OK, 0, "-1"},
        {"text to BSTR", S(u"same"), VT_BSTR, S_OK, 0, "same"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &c.src, 0, c.to), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(out.vt, c.to);
            if (c.to == VT_BSTR) {
                EXPECT_EQ(Utf8FromBstr(out.bstrVal), c.asText);
                if (c.src.vt == VT_BSTR) {
                    // Even a conversion to the same type must allocate a new string. Both variants
                    // are cleared below, and a shared pointer would be freed twice.
                    EXPECT_NE(out.bstrVal, c.src.bstrVal);
                }
            } else {
                EXPECT_EQ(ReadBack(out), c.asInteger);
            }
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY);  // unchanged on failure
        }
        VariantClear(&out);
        VariantClear(&c.src);
    }
}

TEST(ComVariant, CoercionThroughReferencesAndInPlace)
{
    LONG value = 7;
    VARIANT ref;
    VariantInit(&ref);
    // The variant only points at the local variable, so ref never needs clearing and can be
    // pointed at something else later.
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &value;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Utf8FromBstr(out.bstrVal), "7");

    // In place: the source string is replaced, not leaked or used after free.
    ASSERT_EQ(VariantChangeType(&out, &out, 0, VT_I2), S_OK);
    EXPECT_EQ(out.vt, VT_I2);
    EXPECT_EQ(out.iVal, 7);

    // A VARIANT reached through VT_BYREF | VT_VARIANT.
    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_BOOL;
    inner.boolVal = VARIANT_TRUE;
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &inner;
    // VARIANT_ALPHABOOL selects the word form. Without the flag the same value converts to -1, as
    // in the table above. The call also follows two steps, from ref to inner and then to its
    // value.
    ASSERT_EQ(VariantChangeType(&out, &ref, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(Utf8FromBstr(out.bstrVal), "True");
    VariantClear(&out);

    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = nullptr;
    // A reference with a null pointer is reported as a bad argument and must not be followed.
    EXPECT_EQ(VariantChangeType(&out, &ref, 0, VT_I4), E_INVALIDARG);
}

TEST(ComVariant, InterfaceCoercionAsksQueryInterface)
{
    CCounted obj;
    VARIANT unk;
    VariantInit(&unk);
    unk.vt = VT_UNKNOWN;
    // The pointer is borrowed without AddRef, so unk must not be cleared: that would release the
    // test's own reference.
    unk.punkVal = &obj;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &unk, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(out.pdispVal, static_cast<IDispatch*>(&obj));
    // The reference added by QueryInterface now belongs to out, and clearing out gives it back.
    EXPECT_EQ(obj.refs, 2u);
    VariantClear(&out);
    EXPECT_EQ(obj.refs, 1u);

    obj.dispatch = false;
    // The object's E_NOINTERFACE reaches the caller as a type mismatch.
    EXPECT_EQ(VariantChangeType(&out, &unk, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &unk, 0, VT_I4), DISP_E_TYPEMISMATCH);
    // Neither failed conversion may leave a reference behind.
    EXPECT_EQ(obj.refs, 1u);
}
