/*
 * Implements VARIANT initialising, clearing, copying and type changes over a tagged union. A type
 * change runs in stages: Dereference strips VT_BYREF into a plain variant that borrows its
 * contents, Convert builds a separate result that owns what it holds, and then the destination is
 * cleared and overwritten. Integers and booleans pass between types as a Number, filled by
 * ReadInteger or ParseNumber and range-checked by WriteInteger. Errors travel back as HRESULTs,
 * and the destination keeps its old value on failure.
 */
#include "platform/com/KivComVariant.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "platform/com/KivComBstr.h"
#include "platform/com/KivComInterfaces.h"
#include "platform/com/KivComText.h"

namespace KivCom {

namespace {

// VT_BOOL is not counted here, so callers that also accept booleans test for it separately.
bool IsInteger(VARTYPE t)
{
    switch (t) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// The types whose contents this code knows how to own and release. Any flag bit such as VT_ARRAY
// or VT_BYREF makes the test fail, so callers deal with VT_BYREF before asking.
bool IsKnown(VARTYPE t)
{
    return t == VT_EMPTY || t == VT_NULL || t == VT_BSTR || t == VT_BOOL || t == VT_ERROR ||
           t == VT_UNKNOWN || t == VT_DISPATCH || IsInteger(t);
}

// A number held as sign and magnitude wide enough for every integer type.
struct Number {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

Number FromSigned(std::int64_t v)
{
    Number n;
    n.negative = v < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN defined: 0 - 0x8000000000000000 is
    // 0x8000000000000000, the magnitude 2^63, whereas -v would overflow.
    n.magnitude = n.negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    return n;
}

Number FromUnsigned(std::uint64_t v) { return Number{false, v}; }

// The value of a non-reference variant of integer or bool type.
Number ReadInteger(const VARIANT& v)
{
    switch (v.vt) {
    // Whether plain char is signed depends on the platform; the cast makes byte 0xFF read as -1
    // everywhere.
    case VT_I1: return FromSigned(static_cast<signed char>(v.cVal));
    case VT_I2: return FromSigned(v.iVal);
    case VT_I4: return FromSigned(v.lVal);
    case VT_INT: return FromSigned(v.intVal);
    case VT_I8: return FromSigned(v.llVal);
    // VARIANT_TRUE is -1, so a true boolean becomes the number -1, not 1.
    case VT_BOOL: return FromSigned(v.boolVal);
    case VT_UI1: return FromUnsigned(v.bVal);
    case VT_UI2: return FromUnsigned(v.uiVal);
    case VT_UI4: return FromUnsigned(v.ulVal);
    case VT_UINT: return FromUnsigned(v.uintVal);
    case VT_UI8: return FromUnsigned(v.ullVal);
    default: return {};
    }
}

// The lower bound is compared by magnitude: for lo = -128 the unsigned negation gives 128, so -128
// fits and -129 does not. With lo = 0 no negative number other than zero fits.
bool Fits(const Number& n, std::int64_t lo, std::uint64_t hi)
{
    if (n.negative)
        return n.magnitude <= 0 - static_cast<std::uint64_t>(lo);
    return n.magnitude <= hi;
}

// The result is meaningful only if n lies in the int64 range; a larger magnitude wraps.
std::int64_t AsSigned(const Number& n)
{
    return n.negative ? static_cast<std::int64_t>(0 - n.magnitude) : static_cast<std::int64_t>(n.magnitude);
}

// Stores n as type t; DISP_E_OVERFLOW when it does not fit.
HRESULT WriteInteger(VARIANT& out, const Number& n, VARTYPE t)
{
    // Computed before any range check, so a signed case may use s only after Fits has passed. The
    // unsigned cases read the magnitude instead, which keeps values above INT64_MAX intact.
    auto s = AsSigned(n);
    switch (t) {
    case VT_I1:
        if (!Fits(n, INT8_MIN, INT8_MAX)) return DISP_E_OVERFLOW;
        out.cVal = static_cast<CHAR>(s);
        break;
    case VT_I2:
        if (!Fits(n, INT16_MIN, INT16_MAX)) return DISP_E_OVERFLOW;
        out.iVal = static_cast<SHORT>(s);
        break;
    case VT_I4:
        if (!Fits(n, INT32_MIN, INT32_MAX)) return DISP_E_OVERFLOW;
        out.lVal = static_cast<LONG>(s);
        break;
    case VT_INT:
        if (!Fits(n, INT32_MIN, INT32_MAX)) return DISP_E_OVERFLOW;
        out.intVal = static_cast<INT>(s);
        break;
    case VT_I8:
        if (!Fits(n, INT64_MIN, INT64_MAX)) return DISP_E_OVERFLOW;
        out.llVal = s;
        break;
    case VT_UI1:
        if (!Fits(n, 0, UINT8_MAX)) return DISP_E_OVERFLOW;
        out.bVal = static_cast<BYTE>(n.magnitude);
        break;
    case VT_UI2:
        if (!Fits(n, 0, UINT16_MAX)) return DISP_E_OVERFLOW;
        out.uiVal = static_cast<USHORT>(n.magnitude);
        break;
    case VT_UI4:
        if (!Fits(n, 0, UINT32_MAX)) return DISP_E_OVERFLOW;
        out.ulVal = static_cast<ULONG>(n.magnitude);
        break;
    case VT_UINT:
        if (!Fits(n, 0, UINT32_MAX)) return DISP_E_OVERFLOW;
        out.uintVal = static_cast<UINT>(n.magnitude);
        break;
    case VT_UI8:
        // Every magnitude fits in 64 unsigned bits, so a negative value is the one thing to
        // refuse.
        if (n.negative && n.magnitude) return DISP_E_OVERFLOW;
        out.ullVal = n.magnitude;
        break;
    default:
        return DISP_E_TYPEMISMATCH;
    }
    // The tag is set last: on failure out keeps the type it came with, which is VT_EMPTY when
    // called from Convert.
    out.vt = t;
    return S_OK;
}

std::string Trim(std::string s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// A decimal integer text (optional sign, surrounding blanks); DISP_E_OVERFLOW
// past 64 bits, DISP_E_TYPEMISMATCH for anything else.
HRESULT ParseNumber(const std::string& raw, Number& out)
{
    // On failure out may hold a partly read number, so callers use it only after S_OK.
    std::string s = Trim(raw);
    size_t i = 0;
    out = {};
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        out.negative = s[i++] == '-';
    if (i == s.size())
        return DISP_E_TYPEMISMATCH;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return DISP_E_TYPEMISMATCH;
        unsigned d = static_cast<unsigned>(s[i] - '0');
        // Tests before multiplying, so the magnitude cannot wrap. With 1844674407370955161 read so
        // far, a next digit of 5 gives a limit of 1844674407370955161 and passes, reaching
        // UINT64_MAX; a 6 lowers the limit by one and overflows.
        if (out.magnitude > (UINT64_MAX - d) / 10)
            return DISP_E_OVERFLOW;
        out.magnitude = out.magnitude * 10 + d;
    }
    // Drops the sign of "-0", so that zero has one form and also converts to unsigned types.
    if (out.magnitude == 0)
        out.negative = false;
    return S_OK;
}

// The value behind a VT_BYREF variant as a plain variant that borrows it
// (no reference taken, no string copied).
HRESULT Dereference(const VARIANT& src, VARIANT& plain)
{
    // The caller must not pass plain to VariantClear: any string or interface in it still belongs
    // to the source, and clearing it would release that twice.
    VariantInit(&plain);
    if (!(src.vt & VT_BYREF)) {
        plain = src;
        return S_OK;
    }
    if (!src.byref)
        return E_INVALIDARG;
    VARTYPE t = src.vt & VT_TYPEMASK;
    plain.vt = t;
    switch (t) {
    case VT_VARIANT:
        if (src.pvarVal->vt & VT_BYREF)  // one level only, as COM allows
            return DISP_E_TYPEMISMATCH;
        // A shallow copy: the inner variant remains the owner of its string or interface.
        plain = *src.pvarVal;
        return S_OK;
    case VT_I1: plain.cVal = *src.pcVal; break;
    case VT_I2: plain.iVal = *src.piVal; break;
    case VT_I4: plain.lVal = *src.plVal; break;
    case VT_INT: plain.intVal = *src.pintVal; break;
    case VT_I8: plain.llVal = *src.pllVal; break;
    case VT_UI1: plain.bVal = *src.pbVal; break;
    case VT_UI2: plain.uiVal = *src.puiVal; break;
    case VT_UI4: plain.ulVal = *src.pulVal; break;
    case VT_UINT: plain.uintVal = *src.puintVal; break;
    case VT_UI8: plain.ullVal = *src.pullVal; break;
    case VT_BOOL: plain.boolVal = *src.pboolVal; break;
    case VT_ERROR: plain.scode = *reinterpret_cast<SCODE*>(src.byref); break;
    case VT_BSTR: plain.bstrVal = *src.pbstrVal; break;
    case VT_UNKNOWN: plain.punkVal = *src.ppunkVal; break;
    case VT_DISPATCH: plain.pdispVal = *src.ppdispVal; break;
    default:
        return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

// Converts a plain (non-reference) variant into a fresh `out`.
HRESULT Convert(const VARIANT& in, VARIANT& out, USHORT flags, VARTYPE vt)
{
    // Starting from VT_EMPTY means that each failing return leaves out owning nothing, so the
    // caller need not clear it after an error.
    VariantInit(&out);
    if (!IsKnown(in.vt))
        return DISP_E_BADVARTYPE;
    if (vt == VT_EMPTY)
        return S_OK;
    // Must come before the VT_NULL and VT_ERROR test, since those two may still be converted to
    // themselves. VariantCopy duplicates the borrowed contents, so the result is independent of
    // the source.
    if (in.vt == vt)
        return VariantCopy(&out, &in);
    if (in.vt == VT_NULL || in.vt == VT_ERROR)
        return DISP_E_TYPEMISMATCH;

    if (IsInteger(vt)) {
        Number n;
        if (in.vt == VT_EMPTY) {
            n = {};
        } else if (IsInteger(in.vt) || in.vt == VT_BOOL) {
            n = ReadInteger(in);
        } else if (in.vt == VT_BSTR) {
            HRESULT hr = ParseNumber(Utf8FromBstr(in.bstrVal), n);
            if (FAILED(hr))
                return hr;
        } else {
            return DISP_E_TYPEMISMATCH;
        }
        return WriteInteger(out, n, vt);
    }
    if (vt == VT_BOOL) {
        bool value = false;
        if (in.vt == VT_EMPTY) {
            value = false;
        } else if (IsInteger(in.vt)) {
            value = ReadInteger(in).magnitude != 0;
        } else if (in.vt == VT_BSTR) {
            std::string s = Trim(Utf8FromBstr(in.bstrVal));
            Number n;
            if (EqualsNoCase(s, "true"))
                value = true;
            else if (EqualsNoCase(s, "false"))
                value = false;
            else if (HRESULT hr = ParseNumber(s, n); hr == DISP_E_OVERFLOW)
                value = true;  // any non-zero number is true, however large
            else if (SUCCEEDED(hr))
                value = n.magnitude != 0;
            else
                return DISP_E_TYPEMISMATCH;
        } else {
            return DISP_E_TYPEMISMATCH;
        }
        out.vt = VT_BOOL;
        out.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    if (vt == VT_BSTR) {
        std::string text;
        if (in.vt == VT_EMPTY) {
            text.clear();
        } else if (in.vt == VT_BOOL && (flags & VARIANT_ALPHABOOL)) {
            // With VARIANT_ALPHABOOL a true value becomes "True"; without it the numeric branch
            // below yields "-1".
            text = in.boolVal ? "True" : "False";
        } else if (IsInteger(in.vt) || in.vt == VT_BOOL) {
            Number n = ReadInteger(in);
            text = (n.negative ? "-" : "") + std::to_string(n.magnitude);
        } else {
            return DISP_E_TYPEMISMATCH;
        }
        BSTR b = BstrFromUtf8(text);
        if (!b)
            return E_OUTOFMEMORY;
        out.vt = VT_BSTR;
        out.bstrVal = b;
        return S_OK;
    }
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (in.vt != VT_UNKNOWN && in.vt != VT_DISPATCH)
            return DISP_E_TYPEMISMATCH;
        // A null interface pointer skips the query and gives a null pointer of the requested type
        // with S_OK.
        IUnknown* p = in.vt == VT_UNKNOWN ? in.punkVal : in.pdispVal;
        void* q = nullptr;
        if (p && FAILED(p->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &q)))
            return DISP_E_TYPEMISMATCH;
        out.vt = vt;
        // QueryInterface has already added the reference that out now owns. The pointer members
        // share storage in the union, so writing byref also sets punkVal or pdispVal.
        out.byref = q;
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

} // namespace

// Overwrites without releasing, so a variant that owns something must go through VariantClear
// instead.
void VariantInit(VARIANTARG* v)
{
    if (!v)
        return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v)
{
    if (!v)
        return E_INVALIDARG;
    // The target of a reference belongs to someone else, so the pointer is dropped and nothing is
    // freed.
    if (v->vt & VT_BYREF) {
        VariantInit(v);
        return S_OK;
    }
    if (!IsKnown(v->vt))
        return DISP_E_BADVARTYPE;
    switch (v->vt) {
    case VT_BSTR:
        SysFreeString(v->bstrVal);
        break;
    case VT_UNKNOWN:
        if (v->punkVal)
            v->punkVal->Release();
        break;
    case VT_DISPATCH:
        if (v->pdispVal)
            v->pdispVal->Release();
        break;
    default:
        break;
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src)
{
    if (!dest || !src)
        return E_INVALIDARG;
    if (dest == src)
        return S_OK;
    if (!(src->vt & VT_BYREF) && !IsKnown(src->vt))
        return DISP_E_BADVARTYPE;
    // The duplicate is completed before dest is touched, so running out of memory leaves dest as
    // it was. A VT_BYREF type matches neither branch below and keeps its pointer.
    VARIANT copy = *src;
    if (copy.vt == VT_BSTR && src->bstrVal) {
        // Copies by stored length rather than up to a terminator, which preserves embedded null
        // characters.
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!copy.bstrVal)
            return E_OUTOFMEMORY;
    } else if ((copy.vt == VT_UNKNOWN || copy.vt == VT_DISPATCH) && copy.punkVal) {
        // IDispatch derives from IUnknown and both pointers share storage, so punkVal serves for
        // either type.
        copy.punkVal->AddRef();
    }
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        // dest holds a type that cannot be cleared; the duplicate is given up here so that its
        // string or reference does not leak.
        VariantClear(&copy);
        return hr;
    }
    *dest = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt)
{
    if (!dest || !src)
        return E_INVALIDARG;
    // The result is a new value with no outside storage to point at, so a reference type cannot be
    // the target.
    if (vt & VT_BYREF)
        return DISP_E_TYPEMISMATCH;
    VARIANT plain;
    HRESULT hr = Dereference(*src, plain);
    if (FAILED(hr))
        return hr;
    VARIANT converted;
    hr = Convert(plain, converted, flags, vt);
    if (FAILED(hr))
        return hr;
    // The source may be the destination: clear it only once the result exists.
    hr = VariantClear(dest);
    // Reached when dest holds an unknown type: it stays unchanged and the finished result is
    // released.
    if (FAILED(hr)) {
        VariantClear(&converted);
        return hr;
    }
    *dest = converted;
    return S_OK;
}

} // namespace KivCom
