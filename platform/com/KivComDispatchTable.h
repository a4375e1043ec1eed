// Table-driven IDispatch. An interface describes each method once, by its
// member-function pointer, name, dispatch id and parameter names; the
// parameter and result kinds come from the function's signature (BSTR, LONG
// or VARIANT_BOOL in, an optional last pointer to one of them as the result).
// From that table come GetIDsOfNames, Invoke (which calls the same vtable slot
// an early-bound caller does, so both paths give the same results) and the
// host-side header text that declares the interface for a host program.
//
//   static const SKivComMethod kMethods[] = {
//       KivComMethod<&IKivCalc::Echo>("Echo", 1, "Text,Count"),
//   };
//   static const CKivComDispatchTable kTable(kMethods);
//   ... Invoke(...) { return kTable.Invoke(static_cast<IKivCalc*>(this), ...); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com/KivComBstr.h"
#include "platform/com/KivComInterfaces.h"
#include "platform/com/KivComVariant.h"

namespace KivCom {

enum class EKivComKind : std::uint8_t { None, Bstr, Long, Bool };

struct SKivComMethod {
    static constexpr std::size_t kMaxParams = 8;
    const char* name;
    DISPID id;
    const char* paramNames;  // "First,Second"; used by GetIDsOfNames and the header
    EKivComKind result;
    std::uint8_t paramCount;
    EKivComKind params[kMaxParams];
    // Calls the method; args holds the coerced arguments in declaration order.
    HRESULT (*call)(void* self, VARIANT* args, VARIANT* result);
};

namespace KivComDetail {

template <class T> struct In;
template <> struct In<BSTR> {
    static constexpr EKivComKind kind = EKivComKind::Bstr;
    static BSTR Get(VARIANT& v) { return v.bstrVal; }
};
template <> struct In<LONG> {
    static constexpr EKivComKind kind = EKivComKind::Long;
    static LONG Get(VARIANT& v) { return v.lVal; }
};
template <> struct In<VARIANT_BOOL> {
    static constexpr EKivComKind kind = EKivComKind::Bool;
    static VARIANT_BOOL Get(VARIANT& v) { return v.boolVal; }
};

template <class T> struct Out {
    static constexpr bool isOut = false;
};
template <> struct Out<BSTR*> {
    static constexpr bool isOut = true;
    static constexpr EKivComKind kind = EKivComKind::Bstr;
    using Value = BSTR;
    static void Store(BSTR value, VARIANT* result)
    {
        if (!result) {
            SysFreeString(value);
            return;
        }
        VariantInit(result);
        result->vt = VT_BSTR;
        result->bstrVal = value;
    }
    static void Discard(BSTR value) { SysFreeString(value); }
};
template <> struct Out<LONG*> {
    static constexpr bool isOut = true;
    static constexpr EKivComKind kind = EKivComKind::Long;
    using Value = LONG;
    static void Store(LONG value, VARIANT* result)
    {
        if (!result)
            return;
        VariantInit(result);
        result->vt = VT_I4;
        result->lVal = value;
    }
    static void Discard(LONG) {}
};
template <> struct Out<VARIANT_BOOL*> {
    static constexpr bool isOut = true;
    static constexpr EKivComKind kind = EKivComKind::Bool;
    using Value = VARIANT_BOOL;
    static void Store(VARIANT_BOOL value, VARIANT* result)
    {
        if (!result)
            return;
        VariantInit(result);
        result->vt = VT_BOOL;
        result->boolVal = value;
    }
    static void Discard(VARIANT_BOOL) {}
};

template <class... A> struct Last {
    using Type = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
};
template <> struct Last<> {
    using Type = void;
};

template <auto M, class I, class... A> struct Thunk {
    using Args = std::tuple<A...>;
    static constexpr bool hasOut = Out<typename Last<A...>::Type>::isOut;
    static constexpr std::size_t inCount = sizeof...(A) - (hasOut ? 1 : 0);

    template <std::size_t... Is>
    static HRESULT CallIn(I* self, VARIANT* args, VARIANT* result, std::index_sequence<Is...>)
    {
        if constexpr (hasOut) {
            using O = Out<typename Last<A...>::Type>;
            typename O::Value value{};
            HRESULT hr = (self->*M)(In<std::tuple_element_t<Is, Args>>::Get(args[Is])..., &value);
            if (SUCCEEDED(hr))
                O::Store(value, result);
            else
                O::Discard(value);
            return hr;
        } else {
            (void)args;
            (void)result;
            return (self->*M)(In<std::tuple_element_t<Is, Args>>::Get(args[Is])...);
        }
    }
    static HRESULT Call(void* self, VARIANT* args, VARIANT* result)
    {
        return CallIn(static_cast<I*>(self), args, result, std::make_index_sequence<inCount>{});
    }

    template <std::size_t... Is>
    static constexpr SKivComMethod Make(const char* name, DISPID id, const char* paramNames,
                                        std::index_sequence<Is...>)
    {
        static_assert(inCount <= SKivComMethod::kMaxParams, "too many parameters");
        SKivComMethod m{name, id, paramNames, EKivComKind::None, static_cast<std::uint8_t>(inCount),
                        {In<std::tuple_element_t<Is, Args>>::kind...}, &Call};
        if constexpr (hasOut)
            m.result = Out<typename Last<A...>::Type>::kind;
        return m;
    }
};

template <auto M, class I, class... A>
constexpr SKivComMethod MakeMethod(HRESULT (I::*)(A...), const char* name, DISPID id, const char* paramNames)
{
    using T = Thunk<M, I, A...>;
    return T::Make(name, id, paramNames, std::make_index_sequence<T::inCount>{});
}

} // namespace KivComDetail

// One table row for the member function M (a pure virtual slot of the
// interface, or a plain member of a sink class).
template <auto M>
constexpr SKivComMethod KivComMethod(const char* name, DISPID id, const char* paramNames = "")
{
    return KivComDetail::MakeMethod<M>(M, name, id, paramNames);
}

class CKivComDispatchTable {
public:
    // The rows are kept by reference: the table and its rows live as long as
    // the interface (statics). Rows are in vtable slot order.
    explicit CKivComDispatchTable(std::span<const SKivComMethod> methods) : m_methods(methods) {}

    std::span<const SKivComMethod> Methods() const { return m_methods; }
    const SKivComMethod* Find(DISPID id) const;

    // Member name first, then its parameter names; names compare case-blind.
    // IID_NULL only (DISP_E_UNKNOWNINTERFACE otherwise); an unknown name gets
    // DISPID_UNKNOWN and the call answers DISP_E_UNKNOWNNAME.
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) const;

    // DISPATCH_METHOD with positional arguments (last first in rgvarg), each
    // coerced to its parameter's kind. Answers DISP_E_MEMBERNOTFOUND,
    // DISP_E_NONAMEDARGS, DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH (with
    // *puArgErr naming the rgvarg index), or the method's own HRESULT.
    HRESULT Invoke(void* self, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, UINT* puArgErr) const;

    template <class I>
    HRESULT Invoke(I* self, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   UINT* puArgErr) const
    {
        return Invoke(static_cast<void*>(self), id, riid, flags, params, result, puArgErr);
    }

    // The text of a C++ header that declares this interface for a host: its
    // IID and, for a dual interface, an abstract class deriving from IDispatch
    // with one pure virtual method per row; for a dispatch-only interface
    // (events), one DISPID constant per row.
    std::string HostHeader(std::string_view interfaceName, REFIID iid, bool dispatchOnly) const;

private:
    std::span<const SKivComMethod> m_methods;
};

// IDispatch's type-information slots for objects without type information.
inline HRESULT KivComNoTypeInfoCount(UINT* pctinfo)
{
    if (!pctinfo)
        return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}
inline HRESULT KivComNoTypeInfo(ITypeInfo** ppTInfo)
{
    if (ppTInfo)
        *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
}

} // namespace KivCom
