// The COM binary contract's plain types on x86-64 Linux: HRESULT and its
// codes, GUID, the UTF-16 BSTR, VARIANT_BOOL, VARIANT, DISPPARAMS, EXCEPINFO
// and the flags the runtime takes. Sizes and values are the ones a COM client
// expects (VARIANT is 24 bytes, GUID 16, VARIANT_BOOL true is -1), so a host
// and a module built separately agree on every byte they pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KivCom {

using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using BYTE = std::uint8_t;
using CHAR = char;
using INT = std::int32_t;
using UINT = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using BOOL = std::int32_t;
using LCID = std::uint32_t;
using DISPID = std::int32_t;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;

// COM text is UTF-16: wchar_t is 32 bits on Linux, so OLECHAR is char16_t.
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
// A BSTR points at the first character; a 32-bit byte count sits just before
// it and a NUL terminator just after the last character. Null means "".
using BSTR = OLECHAR*;

// All sixteen bits are set (0xFFFF), so a bitwise NOT turns one constant into the other. Comparing
// a VARIANT_BOOL with C++ true, which is 1, does not match this value.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// The sign bit alone marks failure. S_FALSE is 1 and so counts as success; code that must tell it
// from S_OK compares directly.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// The failure codes do not fit a signed 32-bit literal, so they are written unsigned and wrapped
// here: 0x80004001 becomes -2147467263, which FAILED sees as negative.
constexpr HRESULT MakeHr(std::uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHr(0x80004002u);
constexpr HRESULT E_POINTER = MakeHr(0x80004003u);
constexpr HRESULT E_ABORT = MakeHr(0x80004004u);
constexpr HRESULT E_FAIL = MakeHr(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHr(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = MakeHr(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHr(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHr(0x80040111u);
constexpr HRESULT REGDB_E_READREGDB = MakeHr(0x80040150u);
constexpr HRESULT REGDB_E_WRITEREGDB = MakeHr(0x80040151u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHr(0x800401F0u);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHr(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = MakeHr(0x800401F9u);
constexpr HRESULT RPC_E_CHANGED_MODE = MakeHr(0x80010106u);
constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHr(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHr(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHr(0x80040202u);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHr(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHr(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHr(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHr(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHr(0x80020006u);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeHr(0x80020007u);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHr(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = MakeHr(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = MakeHr(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = MakeHr(0x8002000Bu);
constexpr HRESULT DISP_E_UNKNOWNLCID = MakeHr(0x8002000Cu);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHr(0x8002000Eu);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeHr(0x8002000Fu);

// The members add up to 4 + 2 + 2 + 8 = 16 bytes with no padding. The first three are native
// integers, so on x86-64 a Data1 of 0x00020400 lies in memory as 00 04 02 00, while Data4 keeps
// its written order.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Compares member by member rather than with memcmp, so it also works in constant expressions.
constexpr bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

// The standard interface ids.
inline constexpr IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// This id and the next two share everything but Data1, so a comparison must include that member.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The four connection ids differ only in the last digit of Data1, from B196B284 to B196B287.
inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints = {
    0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnections = {
    0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// VARIANT type tags (the subset this runtime handles).
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    // A flag added to a base type: VT_I4 | VT_BYREF is 0x4003, and masking that with VT_TYPEMASK
    // gives back 3, VT_I4.
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// Forward declarations are enough because the structs below hold only pointers to these types.
class IUnknown;
class IDispatch;
struct VARIANT;

// vt tells which union member is valid, and a reader must check it first. There is no constructor
// or destructor, so plain assignment copies bits only: two copies then share one BSTR or interface
// pointer, and the code using them must decide which one frees or releases it.
struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        // All members overlap from byte 8. Writing a narrow one such as iVal changes two bytes and
        // leaves the others as they were, so reading lVal afterwards can show stale upper bytes.
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        SCODE scode;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        // The pointer members from here to byref go with VT_BYREF and refer to storage held
        // elsewhere; VT_I4 | VT_BYREF uses plVal.
        LONGLONG* pllVal;
        LONG* plVal;
        BYTE* pbVal;
        SHORT* piVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        VARIANT_BOOL* pboolVal;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        // A VARIANT cannot contain itself by value, so a nested one is reached through this
        // pointer, tagged VT_VARIANT | VT_BYREF (0x400C).
        VARIANT* pvarVal;
        void* byref;
        // These two pointers make the union 16 bytes wide; without them VARIANT would shrink to 16
        // bytes and arrays of it would have the wrong stride.
        struct {
            void* pvRecord;
            void* pRecInfo;
        } record;
    };
};
using VARIANTARG = VARIANT;
// Stops the build if an edit or compiler option moves these layouts, since separately built
// modules would then misread each other's data.
static_assert(sizeof(VARIANT) == 24, "VARIANT must keep its COM size");
static_assert(offsetof(VARIANT, lVal) == 8, "VARIANT's value starts at byte 8");
static_assert(sizeof(GUID) == 16, "GUID must keep its COM size");

// Arguments of IDispatch::Invoke: rgvarg holds them last first.
struct DISPPARAMS {
    // For a call f(a, b, c), cArgs is 3, a is rgvarg[2] and c is rgvarg[0].
    VARIANTARG* rgvarg;
    // Entry i names rgvarg[i], so named arguments occupy the front of the array and positional
    // ones follow.
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

// Member order is part of the binary layout: the two WORDs are followed by four bytes of padding,
// so bstrSource starts at byte 8. An error is given in either wCode or scode, with the other left
// at zero.
struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    // When not null, the receiver calls this to fill in the remaining details only when they are
    // wanted.
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

// The cookie identifies one connection. Four bytes of tail padding make each array element 16
// bytes.
struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

// Separate bits that a caller may combine: 0x1 | 0x2 = 0x3 asks for a method or a property read
// when the call syntax cannot tell them apart. Test them with a mask, not equality.
constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
// Equals 0x17. CoGetClassObject tests only the in-process server bit, so this value passes, while
// CLSCTX_LOCAL_SERVER alone answers REGDB_E_CLASSNOTREG.
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                             CLSCTX_REMOTE_SERVER;

// Zero is the absence of the apartment bit, so it cannot be tested with a mask; CoInitializeEx
// gets this value when bit 0x2 is clear.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// VariantChangeType flag: a VT_BOOL becomes "True"/"False" instead of "-1"/"0".
constexpr USHORT VARIANT_ALPHABOOL = 0x2;

} // namespace KivCom
