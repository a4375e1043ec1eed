#include "platform/com/KivComDispatchTable.h"

#include <cstdio>
#include <vector>

#include "platform/com/KivComGuid.h"

namespace KivCom {

namespace {

char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Case-blind comparison of a NUL-terminated UTF-16 name with ASCII text.
bool NameEquals(LPCOLESTR name, std::string_view ascii)
{
    size_t i = 0;
    for (; i < ascii.size(); ++i) {
        if (!name[i] || Fold(name[i]) != Fold(static_cast<char16_t>(static_cast<unsigned char>(ascii[i]))))
            return false;
    }
    return name[i] == 0;
}

std::vector<std::string_view> SplitNames(const char* list)
{
    std::vector<std::string_view> out;
    std::string_view s = list ? list : "";
    while (!s.empty()) {
        size_t comma = s.find(',');
        std::string_view part = s.substr(0, comma);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ')
            part.remove_suffix(1);
        out.push_back(part);
        if (comma == std::string_view::npos)
            break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

VARTYPE VarTypeOf(EKivComKind k)
{
    switch (k) {
    case EKivComKind::Bstr: return VT_BSTR;
    case EKivComKind::Long: return VT_I4;
    case EKivComKind::Bool: return VT_BOOL;
    default: return VT_EMPTY;
    }
}

const char* CppTypeOf(EKivComKind k)
{
    switch (k) {
    case EKivComKind::Bstr: return "KivCom::BSTR";
    case EKivComKind::Long: return "KivCom::LONG";
    case EKivComKind::Bool: return "KivCom::VARIANT_BOOL";
    default: return "void";
    }
}

std::string GuidInitializer(REFGUID g)
{
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "{0x%08X, 0x%04X, 0x%04X, {0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X}}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Parameter names of a row, filled up with "ArgN" where the list is short.
std::vector<std::string> ParamNames(const SKivComMethod& m)
{
    std::vector<std::string> names;
    auto given = SplitNames(m.paramNames);
    for (size_t i = 0; i < m.paramCount; ++i)
        names.push_back(i < given.size() && !given[i].empty() ? std::string(given[i]) : "Arg" + std::to_string(i + 1));
    return names;
}

} // namespace

const SKivComMethod* CKivComDispatchTable::Find(DISPID id) const
{
    for (const auto& m : m_methods)
        if (m.id == id)
            return &m;
    return nullptr;
}

HRESULT CKivComDispatchTable::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) const
{
    if (!(riid == IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    if (count == 0)
        return S_OK;
    if (!names || !ids)
        return E_POINTER;
    for (UINT i = 0; i < count; ++i)
        ids[i] = DISPID_UNKNOWN;
    const SKivComMethod* found = nullptr;
    if (names[0]) {
        for (const auto& m : m_methods) {
            if (NameEquals(names[0], m.name)) {
                found = &m;
                break;
            }
        }
    }
    if (!found)
        return DISP_E_UNKNOWNNAME;
    ids[0] = found->id;
    HRESULT hr = S_OK;
    auto params = SplitNames(found->paramNames);
    for (UINT i = 1; i < count; ++i) {
        for (size_t p = 0; p < params.size() && p < found->paramCount && names[i]; ++p) {
            if (NameEquals(names[i], params[p])) {
                ids[i] = static_cast<DISPID>(p);
                break;
            }
        }
        if (ids[i] == DISPID_UNKNOWN)
            hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT CKivComDispatchTable::Invoke(void* self, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, UINT* puArgErr) const
{
    if (!(riid == IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    const SKivComMethod* m = Find(id);
    if (!m || !(flags & DISPATCH_METHOD))
        return DISP_E_MEMBERNOTFOUND;
    if (!params)
        return E_INVALIDARG;
    if (params->cNamedArgs != 0)
        return DISP_E_NONAMEDARGS;
    if (params->cArgs != m->paramCount)
        return DISP_E_BADPARAMCOUNT;
    if (params->cArgs && !params->rgvarg)
        return E_INVALIDARG;

    VARIANT args[SKivComMethod::kMaxParams];
    for (auto& a : args)
        VariantInit(&a);
    HRESULT hr = S_OK;
    UINT n = params->cArgs;
    for (UINT i = 0; i < n; ++i) {
        // rgvarg holds the arguments last first.
        UINT src = n - 1 - i;
        hr = VariantChangeType(&args[i], &params->rgvarg[src], 0, VarTypeOf(m->params[i]));
        if (FAILED(hr)) {
            if (puArgErr)
                *puArgErr = src;
            hr = DISP_E_TYPEMISMATCH;
            break;
        }
        // A null BSTR is a valid empty string; keep it as it came.
    }
    if (SUCCEEDED(hr))
        hr = m->call(self, args, result);
    for (UINT i = 0; i < n; ++i)
        VariantClear(&args[i]);
    return hr;
}

std::string CKivComDispatchTable::HostHeader(std::string_view name, REFIID iid, bool dispatchOnly) const
{
    std::string n(name);
    std::string h;
    h += "// Declares " + n + " for host programs. Generated from its dispatch table.\n";
    h += "#pragma once\n\n#include \"platform/com/KivComInterfaces.h\"\n\n";
    h += std::string("// ") + GuidToString(iid) + "\n";
    h += std::string("inline constexpr KivCom::IID ") + (dispatchOnly ? "DIID_" : "IID_") + n + " = " +
         GuidInitializer(iid) + ";\n\n";
    if (dispatchOnly) {
        h += "// " + n + " is called through IDispatch::Invoke with these dispatch ids.\n";
        for (const auto& m : m_methods) {
            auto params = ParamNames(m);
            std::string sig;
            for (size_t i = 0; i < params.size(); ++i)
                sig += std::string(i ? ", " : "") + CppTypeOf(m.params[i]) + " " + params[i];
            h += "inline constexpr KivCom::DISPID DISPID_" + n + "_" + m.name + " = " + std::to_string(m.id) +
                 "; // " + m.name + "(" + sig + ")\n";
        }
        return h;
    }
    h += "class " + n + " : public KivCom::IDispatch {\npublic:\n";
    for (const auto& m : m_methods) {
        auto params = ParamNames(m);
        std::string sig;
        for (size_t i = 0; i < params.size(); ++i)
            sig += std::string(i ? ", " : "") + CppTypeOf(m.params[i]) + " " + params[i];
        if (m.result != EKivComKind::None)
            sig += std::string(params.empty() ? "" : ", ") + CppTypeOf(m.result) + "* Result";
        h += "    // dispatch id " + std::to_string(m.id) + "\n";
        h += std::string("    virtual KivCom::HRESULT ") + m.name + "(" + sig + ") = 0;\n";
    }
    h += "};\n";
    return h;
}

} // namespace KivCom
