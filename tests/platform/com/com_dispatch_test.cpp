// The table-driven IDispatch: name lookup, argument order and coercion, the
// COM error answers, and the host header generated from the same table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/com/KivComBstr.h"
#include "platform/com/KivComDispatchTable.h"
#include "platform/com/KivComVariant.h"

using namespace KivCom;

namespace {

// The table takes its argument kinds from these signatures, so a changed parameter type here also
// changes the coercion, the row test and the expected header text.
class ICalc : public IDispatch {
public:
    virtual HRESULT Join(BSTR Left, LONG Times, VARIANT_BOOL Upper, BSTR* Result) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Fail(LONG Code) = 0;
};

// The tests keep this object on the stack, so the reference count is a constant 1 and Release
// deletes nothing.
class CCalc final : public ICalc {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT* n) override { return KivComNoTypeInfoCount(n); }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** p) override { return KivComNoTypeInfo(p); }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        return Table().GetIDsOfNames(riid, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT* argErr) override
    {
        // The rows are built from ICalc member pointers, so the object is handed over as an ICalc
        // pointer rather than as CCalc or IDispatch.
        return Table().Invoke(static_cast<ICalc*>(this), id, riid, flags, params, result, argErr);
    }

    HRESULT Join(BSTR Left, LONG Times, VARIANT_BOOL Upper, BSTR* Result) override
    {
        std::string s;
        // A Times of zero or less skips the loop and gives an empty string with S_OK.
        for (LONG i = 0; i < Times; ++i)
            s += Utf8FromBstr(Left);
        // Any nonzero value counts as true. Only the ASCII letters a to z change, so the bytes of
        // multi-byte UTF-8 characters pass through untouched.
        if (Upper)
            for (char& c : s)
                c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        *Result = BstrFromUtf8(s);
        // Result now holds a new string that belongs to the caller. A late bound call gets it in
        // the result VARIANT, which the caller must clear.
        return S_OK;
    }
    HRESULT Reset() override
    {
        ++resets;
        return S_OK;
    }
    // The code is or-ed into the low bits of a failure value: 0x42 gives 0x80040042.
    HRESULT Fail(LONG Code) override { return static_cast<HRESULT>(0x80040000u | static_cast<ULONG>(Code)); }

    // Built on the first call and shared by every CCalc, so the rows must not depend on one
    // object's state.
    static const CKivComDispatchTable& Table()
    {
        // The ids leave a gap on purpose of the tests: 3 lies between used ids and must be
        // unknown. The name list covers the inputs in declaration order and leaves out Result,
        // which is not an argument to a late bound caller.
        static const SKivComMethod methods[] = {
            KivComMethod<&ICalc::Join>("Join", 1, "Left,Times,Upper"),
            KivComMethod<&ICalc::Reset>("Reset", 2),
            KivComMethod<&ICalc::Fail>("Fail", 7, "Code"),
        };
        static const CKivComDispatchTable table(methods);
        return table;
    }
    // Counts the calls that really reached Reset, which has no result to check.
    int resets = 0;
};

VARIANT Long(LONG v)
{
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_I4;
    r.lVal = v;
    return r;
}
// The VARIANT owns a newly allocated string. Here SArgs frees it, so a test that passes one to
// SArgs must not clear it as well.
VARIANT Text(const char16_t* t)
{
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_BSTR;
    r.bstrVal = SysAllocString(t);
    return r;
}
VARIANT Bool(bool b)
{
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1, so a C++ bool cannot simply be stored.
    r.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return r;
}

// Arguments given first to last; stored last first as Invoke expects.
struct SArgs {
    // Copies through reverse iterators: {a, b, c} is stored as c, b, a, which puts the first
    // argument at the highest index.
    explicit SArgs(std::vector<VARIANT> firstToLast) : v(firstToLast.rbegin(), firstToLast.rend()) {}
    // Frees the strings held by value. An entry marked VT_BYREF only points at a string, and
    // VariantClear leaves that string to its owner.
    ~SArgs()
    {
        for (auto& a : v)
            VariantClear(&a);
    }
    // The result points into v, so it is valid only while this object lives and v is not resized.
    // With no arguments the pointer is null and the count 0.
    DISPPARAMS Params() { return DISPPARAMS{v.empty() ? nullptr : v.data(), nullptr, static_cast<UINT>(v.size()), 0}; }
    std::vector<VARIANT> v;
};

} // namespace

TEST(ComDispatch, GetIDsOfNamesIsCaseBlind)
{
    CCalc calc;
    struct Case {
        // The first name is the method and the rest are its parameters. A parameter's id is its
        // zero-based place in the declaration, so for Join, Left is 0, Times 1 and Upper 2,
        // whatever order they are asked in.
        std::vector<const char16_t*> names;
        HRESULT hr;
        std::vector<DISPID> ids;
    } cases[] = {
        {{u"Join"}, S_OK, {1}},
        {{u"jOIN"}, S_OK, {1}},
        {{u"reset"}, S_OK, {2}},
        {{u"FAIL"}, S_OK, {7}},
        {{u"Joi"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"Join2"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u""}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"join", u"upper", u"LEFT"}, S_OK, {1, 2, 0}},
        {{u"join", u"upper", u"nope"}, DISP_E_UNKNOWNNAME, {1, 2, DISPID_UNKNOWN}},
        {{u"nope", u"Left"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
    };
    for (const auto& c : cases) {
        std::vector<LPOLESTR> names;
        for (auto* n : c.names)
            names.push_back(const_cast<LPOLESTR>(n));
        // 99 is none of the expected ids, so an entry that the lookup fails to write shows up in
        // the comparison. Unknown names must be written as DISPID_UNKNOWN too.
        std::vector<DISPID> ids(names.size(), 99);
        SCOPED_TRACE(Utf8FromOleString(names[0]));
        EXPECT_EQ(calc.GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), LOCALE_USER_DEFAULT,
                                     ids.data()),
                  c.hr);
        EXPECT_EQ(ids, c.ids);
    }
    LPOLESTR name = const_cast<LPOLESTR>(u"Join");
    DISPID id = 0;
    // The interface id is a reserved argument and must be IID_NULL. Even a name that exists is
    // refused with another one.
    EXPECT_EQ(calc.GetIDsOfNames(IID_IDispatch, &name, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
}

TEST(ComDispatch, InvokeCoercesPositionalArgumentsInOrder)
{
    CCalc calc;
    // Texts and numbers in place of the declared kinds are coerced.
    SArgs args({Text(u"ab"), Text(u"3"), Long(1)});
    DISPPARAMS p = args.Params();
    VARIANT result;
    VariantInit(&result);
    // Traced through Join: "3" becomes the LONG 3 and the number 1 becomes a true VARIANT_BOOL, so
    // "ab" is repeated three times and put in capitals.
    ASSERT_EQ(calc.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, &result, nullptr, nullptr), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(Utf8FromBstr(result.bstrVal), "ABABAB");
    // The result string is the caller's to free, and clearing also makes the VARIANT ready for the
    // next call.
    VariantClear(&result);

    // A reference argument is read through; the caller's string stays its own.
    BSTR mine = SysAllocString(u"x");
    VARIANT ref;
    VariantInit(&ref);
    // The VARIANT holds the address of the BSTR variable, not the string, so mine must stay in
    // place until the call is over.
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &mine;
    SArgs byRef({ref, Long(2), Bool(false)});
    // p still points at the first argument list, so it has to be filled again from the new one
    // before the next call.
    p = byRef.Params();
    // Script hosts often set both flags because their syntax cannot tell a method call from a
    // property read. The pair must work like DISPATCH_METHOD alone.
    ASSERT_EQ(calc.Invoke(1, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &p, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(Utf8FromBstr(result.bstrVal), "xx");
    EXPECT_EQ(Utf8FromBstr(mine), "x");
    VariantClear(&result);
    SysFreeString(mine);

    // No result wanted: the returned string is freed, not leaked.
    SArgs again({Text(u"q"), Long(1), Bool(true)});
    p = again.Params();
    EXPECT_EQ(calc.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), S_OK);

    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(calc.Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(calc.resets, 1);
    // The VARIANT was cleared above and Reset returns no value, so it must still be empty.
    EXPECT_EQ(result.vt, VT_EMPTY);

    // The method's own failure comes back as it is.
    SArgs code({Long(0x42)});
    p = code.Params();
    EXPECT_EQ(calc.Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), MakeHr(0x80040042u));
}

TEST(ComDispatch, InvokeErrors)
{
    CCalc calc;
    // Stands for parameter 0 in the named argument case. It is declared outside the loop so that
    // its address stays valid for the call.
    DISPID named = 0;
    struct Case {
        const char* name;
        DISPID id;
        IID iid;
        WORD flags;
        std::vector<VARIANT> args;  // first to last
        bool namedArg;
        HRESULT hr;
        // 99 means that argErr must be left alone. Only a type mismatch sets it: with three
        // arguments to Join, Times sits at index 1 and Upper at index 0.
        UINT argErr;
    } cases[] = {
        {"unknown id", 3, IID_NULL, DISPATCH_METHOD, {}, false, DISP_E_MEMBERNOTFOUND, 99},
        {"property put", 2, IID_NULL, DISPATCH_PROPERTYPUT, {}, false, DISP_E_MEMBERNOTFOUND, 99},
        {"wrong iid", 2, IID_IDispatch, DISPATCH_METHOD, {}, false, DISP_E_UNKNOWNINTERFACE, 99},
        {"named argument", 7, IID_NULL, DISPATCH_METHOD, {Long(1)}, true, DISP_E_NONAMEDARGS, 99},
        {"too few", 1, IID_NULL, DISPATCH_METHOD, {Text(u"a"), Long(1)}, false, DISP_E_BADPARAMCOUNT, 99},
        {"too many", 2, IID_NULL, DISPATCH_METHOD, {Long(1)}, false, DISP_E_BADPARAMCOUNT, 99},
        // The index names the argument in rgvarg, which holds them last first.
        // A number for the BSTR converts ("1"); "x" for the LONG does not.
        {"number then bad long", 1, IID_NULL, DISPATCH_METHOD, {Long(1), Text(u"x"), Bool(true)}, false,
         DISP_E_TYPEMISMATCH, 1},
        {"text for long", 1, IID_NULL, DISPATCH_METHOD, {Text(u"a"), Text(u"many"), Bool(true)}, false,
         DISP_E_TYPEMISMATCH, 1},
        {"overflow for long", 1, IID_NULL, DISPATCH_METHOD, {Text(u"a"), Text(u"9999999999"), Bool(true)}, false,
         DISP_E_TYPEMISMATCH, 1},
        {"text for bool", 1, IID_NULL, DISPATCH_METHOD, {Text(u"a"), Long(1), Text(u"maybe")}, false,
         DISP_E_TYPEMISMATCH, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This frees the strings of the case when the loop body ends, so a case can be run only
        // once.
        SArgs args(c.args);
        DISPPARAMS p = args.Params();
        // The count and the id array must be set together, since a count of 1 with no array would
        // describe a malformed call instead of a named argument.
        if (c.namedArg) {
            p.cNamedArgs = 1;
            p.rgdispidNamedArgs = &named;
        }
        VARIANT result;
        VariantInit(&result);
        UINT argErr = 99;
        EXPECT_EQ(calc.Invoke(c.id, c.iid, 0, c.flags, &p, &result, nullptr, &argErr), c.hr);
        EXPECT_EQ(argErr, c.argErr);
        // A failed call must leave nothing in the result that the caller would have to free.
        EXPECT_EQ(result.vt, VT_EMPTY);
    }
    EXPECT_EQ(calc.Invoke(2, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    // Claims one argument but has no array to read it from. The call must be refused before
    // anything is read through the null pointer.
    DISPPARAMS missing{nullptr, nullptr, 1, 0};
    EXPECT_EQ(calc.Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &missing, nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST(ComDispatch, RowsTakeKindsFromTheSignature)
{
    auto rows = CCalc::Table().Methods();
    ASSERT_EQ(rows.size(), 3u);
    // Rows keep the order of the methods array. Join has four C++ parameters but counts 3, because
    // the trailing BSTR pointer is taken as the result.
    EXPECT_EQ(rows[0].paramCount, 3);
    EXPECT_EQ(rows[0].params[0], EKivComKind::Bstr);
    EXPECT_EQ(rows[0].params[1], EKivComKind::Long);
    EXPECT_EQ(rows[0].params[2], EKivComKind::Bool);
    EXPECT_EQ(rows[0].result, EKivComKind::Bstr);
    EXPECT_EQ(rows[1].paramCount, 0);
    EXPECT_EQ(rows[1].result, EKivComKind::None);
    EXPECT_EQ(rows[2].params[0], EKivComKind::Long);
}

TEST(ComDispatch, HostHeaderDeclaresTheInterface)
{
    const IID iid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // The text is compared character by character, so a change of spacing or wording in the
    // generator has to be made here as well.
    EXPECT_EQ(CCalc::Table().HostHeader("ICalc", iid, false),
              "// Declares ICalc for host programs. Generated from its dispatch table.\n"
              "#pragma once\n\n"
              "#include \"platform/com/KivComInterfaces.h\"\n\n"
              "// {12345678-9ABC-DEF0-0123-456789ABCDEF}\n"
              "inline constexpr KivCom::IID IID_ICalc = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, "
              "0x89, 0xAB, 0xCD, 0xEF}};\n\n"
              "class ICalc : public KivCom::IDispatch {\n"
              "public:\n"
              "    // dispatch id 1\n"
              "    virtual KivCom::HRESULT Join(KivCom::BSTR Left, KivCom::LONG Times, KivCom::VARIANT_BOOL Upper, "
              "KivCom::BSTR* Result) = 0;\n"
              "    // dispatch id 2\n"
              "    virtual KivCom::HRESULT Reset() = 0;\n"
              "    // dispatch id 7\n"
              "    virtual KivCom::HRESULT Fail(KivCom::LONG Code) = 0;\n"
              "};\n");

    // With true as the last argument, the header holds only constants. The name starts with an
    // underscore, so DIID_ and DISPID_ are followed by a second one.
    std::string events = CCalc::Table().HostHeader("_ICalcEvents", iid, true);
    EXPECT_NE(events.find("inline constexpr KivCom::IID DIID__ICalcEvents = {0x12345678,"), std::string::npos);
    EXPECT_NE(events.find("inline constexpr KivCom::DISPID DISPID__ICalcEvents_Fail = 7; // Fail(KivCom::LONG Code)\n"),
              std::string::npos);
    EXPECT_EQ(events.find("class "), std::string::npos);
}

#ifdef KIV_CXX_COMPILER
// The generated header is real C++: a host can implement and call the
// interface it declares.
TEST(ComDispatch, HostHeaderCompiles)
{
    const IID iid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kiv-com-header-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the compiler reads it.
    std::ofstream(d + "/ICalc.h") << CCalc::Table().HostHeader("ICalc", iid, false);
    std::ofstream(d + "/ICalcEvents.h") << CCalc::Table().HostHeader("_ICalcEvents", iid, true);
    // The two headers are included together to show that their declarations do not clash. The
    // asserts check the constants at compile time, and Call checks the parameter types of Join.
    std::ofstream(d + "/host.cpp") << R"(#include "ICalc.h"
#include "ICalcEvents.h"
#include <type_traits>
static_assert(std::is_abstract_v<ICalc>);
static_assert(std::is_base_of_v<KivCom::IDispatch, ICalc>);
static_assert(IID_ICalc.Data1 == 0x12345678 && DISPID__ICalcEvents_Fail == 7);
KivCom::HRESULT Call(ICalc* c, KivCom::BSTR* out) { return c->Join(nullptr, 2, -1, out); }
)";
    // Checking the syntax alone needs no library to link with. The source directory is on the
    // include path because ICalc.h includes platform/com/KivComInterfaces.h, while the two
    // generated headers are found beside host.cpp.
    std::string cmd = std::string(KIV_CXX_COMPILER) + " -std=c++20 -fsyntax-only -I" KIV_SOURCE_DIR " " + d +
                      "/host.cpp";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::system(("rm -rf '" + d + "'").c_str());
}
#endif
