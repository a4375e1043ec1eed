/*
 * Specifies CKivString and its static text helpers, mostly with tables of inputs and expected
 * results. Several rules differ from std::string: empty texts are equal to nothing, slices that
 * reach past the end come back empty, and Replace starts over until the pattern is gone. Null
 * pointers are accepted as empty text throughout. The tables include extreme integers and texts
 * inside the string's own buffer, where a simple implementation would overflow or read freed
 * memory.
 */
#include "syslib/KivString.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

using KivSystemLib::AllocZeroed;
using KivSystemLib::CKivString;
using KivSystemLib::FreeAndNull;

namespace {

// An empty text is unequal to everything, itself included, and != is the exact opposite of ==.
// Code that wants to know whether a string is empty must call IsEmpty, since a comparison with ""
// is false for every string.
TEST(KivString, EmptyTextsEqualNothing) {
    CKivString fromNull(nullptr);
    CKivString empty;
    EXPECT_STREQ(fromNull.GetText(), "");
    EXPECT_TRUE(fromNull.IsEmpty());
    EXPECT_EQ(fromNull.GetLength(), 0);

    EXPECT_FALSE(fromNull == empty);
    EXPECT_TRUE(fromNull != empty);
    EXPECT_FALSE(empty == "");
    EXPECT_TRUE(empty != "");
    EXPECT_FALSE(empty == nullptr);
    EXPECT_FALSE(CKivString("a") == "");
    EXPECT_TRUE(CKivString("a") != nullptr);
    EXPECT_FALSE(empty.EqualsNoCase(""));
    EXPECT_FALSE(CKivString::TextEqualsNoCase("", ""));
    EXPECT_FALSE(CKivString::TextEqualsNoCase(nullptr, "a"));

    EXPECT_TRUE(CKivString("abc") == CKivString("abc"));
    EXPECT_FALSE(CKivString("abc") != "abc");
    EXPECT_FALSE(CKivString("abc") == "ABC");
    EXPECT_TRUE(CKivString("abc") != "abd");
    EXPECT_TRUE(CKivString("aBc").EqualsNoCase("AbC"));
    EXPECT_FALSE(CKivString("aBc").EqualsNoCase("AbCd"));
}

TEST(KivString, CopyAssignAndAppend) {
    CKivString a("hello");
    CKivString b(a);
    // Changing the copy must not show in the original, whichever way the buffers are held.
    b += " world";
    EXPECT_STREQ(a.GetText(), "hello");
    EXPECT_STREQ(b.GetText(), "hello world");

    a = b;
    EXPECT_STREQ(a.GetText(), "hello world");
    const CKivString& alias = a;
    a = alias;
    EXPECT_STREQ(a.GetText(), "hello world");
    // The cast makes the argument a const char* so that the overload for C strings is chosen.
    a = static_cast<const char*>(nullptr);
    EXPECT_STREQ(a.GetText(), "");

    // Assigning or appending a text that lies inside the string's own buffer.
    CKivString self("abcdef");
    // The source starts two bytes into the buffer being replaced, so it has to be copied before
    // that buffer is released or overwritten. The append below has the same need.
    self = self.GetText() + 2;
    EXPECT_STREQ(self.GetText(), "cdef");
    self += self.GetText();
    EXPECT_STREQ(self.GetText(), "cdefcdef");

    // Appending nothing keeps the very same buffer.
    const char* before = b.GetText();
    b += "";
    b += static_cast<const char*>(nullptr);
    EXPECT_EQ(b.GetText(), before);

    EXPECT_STREQ((CKivString("ab") + CKivString("cd")).GetText(), "abcd");
    EXPECT_STREQ(("ab" + CKivString("cd")).GetText(), "abcd");
    EXPECT_STREQ((CKivString("ab") + "cd").GetText(), "abcd");
    EXPECT_STREQ((CKivString("ab") + static_cast<const char*>(nullptr)).GetText(), "ab");
    EXPECT_STREQ((static_cast<const char*>(nullptr) + CKivString()).GetText(), "");
}

// Copying ends at n bytes or at the first zero byte, whichever comes first: "ab\0cd" with n = 5
// gives "ab". A count of zero or less, or a null buffer, leaves an empty string and not the old
// content.
TEST(KivString, AssignTakesAtMostNBytes) {
    struct Case {
        const char* buf;
        int n;
        const char* want;
    } cases[] = {
        {"abcdef", 3, "abc"}, {"abcdef", 6, "abcdef"}, {"ab\0cd", 5, "ab"},
        {"abc", 0, ""},       {"abc", -5, ""},         {nullptr, 4, ""},
    };
    for (const Case& c : cases) {
        CKivString s("old");
        s.Assign(c.buf, c.n);
        EXPECT_STREQ(s.GetText(), c.want) << c.n;
    }
    // Only n bytes are read: a buffer without a terminator is fine.
    const char raw[3] = {'x', 'y', 'z'};
    CKivString s;
    s.Assign(raw, 3);
    EXPECT_STREQ(s.GetText(), "xyz");
}

// The start index is inclusive, so searching "abcb" for "b" from 3 still finds the last character,
// while 4 is the length and finds nothing. Negative and huge starts, and empty or null patterns,
// give -1.
TEST(KivString, FindAndGetAt) {
    struct Case {
        const char* text;
        const char* pattern;
        int start;
        int want;
    } cases[] = {
        {"abcb", "b", 0, 1},   {"abcb", "b", 2, 3},       {"abcb", "b", 3, 3},
        {"abcb", "b", 4, -1},  {"abcb", "b", -1, -1},     {"abcb", "", 0, -1},
        {"abcb", nullptr, 0, -1}, {"", "a", 0, -1},       {nullptr, "a", 0, -1},
        {"abcb", "cb", 0, 2},  {"abcb", "x", 0, -1},      {"abcb", "abcbx", 0, -1},
        {"abcb", "b", 2147483647, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CKivString(c.text).Find(c.pattern, c.start), c.want)
            << (c.text ? c.text : "(null)") << " / " << (c.pattern ? c.pattern : "(null)") << " @" << c.start;
    }

    CKivString abc("abc");
    EXPECT_EQ(abc.GetAt(0), 'a');
    EXPECT_EQ(abc.GetAt(2), 'c');
    EXPECT_EQ(abc.GetAt(3), 0);
    // Index 3 above is the terminator. Everything beyond it, and any negative index, must give 0
    // without touching memory outside the text.
    EXPECT_EQ(abc.GetAt(4), 0);
    EXPECT_EQ(abc.GetAt(-1), 0);
    EXPECT_EQ(CKivString().GetAt(0), 0);
}

TEST(KivString, NoCaseSearch) {
    // "Content-" is eight characters long, so the match begins at index 8.
    EXPECT_EQ(CKivString::TextFindNoCase("Content-TYPE: x", "type"), 8);
    EXPECT_EQ(CKivString::TextFindNoCase("abc", "ABC"), 0);
    EXPECT_EQ(CKivString::TextFindNoCase("abc", "abcd"), -1);
    EXPECT_EQ(CKivString::TextFindNoCase("abc", ""), -1);
    EXPECT_EQ(CKivString::TextFindNoCase(nullptr, "a"), -1);
    // Only ASCII letters fold: 0xC4 and 0xE4 stay distinct.
    EXPECT_EQ(CKivString::TextFindNoCase("x\xC4y", "\xE4"), -1);
    EXPECT_TRUE(CKivString("Via: SIP/2.0/UDP").ContainsNoCase("sip/2.0"));
    EXPECT_FALSE(CKivString("Via").ContainsNoCase(""));
    EXPECT_FALSE(CKivString().ContainsNoCase("a"));
}

// A range must lie wholly inside the text and have a positive count. Otherwise Mid gives an empty
// string and Delete changes nothing: start 2 with count 10 does not return the tail of "abcdef".
TEST(KivString, SlicesAnswerEmptyInsteadOfClamping) {
    struct Case {
        const char* text;
        int start;
        int count;
        const char* mid;
        const char* afterDelete;
    } cases[] = {
        {"abcdef", 0, 6, "abcdef", ""},
        {"abcdef", 2, 10, "", "abcdef"},
        {"abcdef", 2, 4, "cdef", "ab"},
        {"abcdef", 1, 2, "bc", "adef"},
        {"abcdef", 5, 1, "f", "abcde"},
        {"abcdef", 6, 1, "", "abcdef"},
        {"abcdef", -1, 2, "", "abcdef"},
        {"abcdef", 0, 0, "", "abcdef"},
        {"abcdef", 0, -3, "", "abcdef"},
        {"abcdef", 1, 2147483647, "", "abcdef"},
        {"abcdef", 2147483647, 2147483647, "", "abcdef"},
        {"", 0, 1, "", ""},
    };
    for (const Case& c : cases) {
        // Start plus count would overflow an int in the rows with 2147483647, so the range check
        // has to do without that sum.
        CKivString s(c.text);
        EXPECT_STREQ(s.Mid(c.start, c.count).GetText(), c.mid) << c.start << "," << c.count;
        s.Delete(c.start, c.count);
        EXPECT_STREQ(s.GetText(), c.afterDelete) << c.start << "," << c.count;
    }
    // Left follows the same rule: asking for 10 of 3 characters gives nothing, not the whole text.
    EXPECT_STREQ(CKivString("abc").Left(10).GetText(), "");
    EXPECT_STREQ(CKivString("abc").Left(3).GetText(), "abc");
    EXPECT_STREQ(CKivString("abc").Left(2).GetText(), "ab");
    EXPECT_STREQ(CKivString("abc").Left(0).GetText(), "");
}

TEST(KivString, CaseMapping) {
    // The bytes 0xC4 and 0xE4 must pass through unchanged in both directions, since only ASCII
    // letters are mapped and the result must not depend on the locale.
    CKivString s("MiXeD 123 \xC4\xE4 zZ");
    s.MakeLower();
    EXPECT_STREQ(s.GetText(), "mixed 123 \xC4\xE4 zz");
    s.MakeUpper();
    EXPECT_STREQ(s.GetText(), "MIXED 123 \xC4\xE4 ZZ");
}

// The rule as first described: find the leftmost occurrence from the start of
// the current text, replace it, repeat until none is left.
std::string ReplaceReference(std::string text, const std::string& pattern, const std::string& rep) {
    for (;;) {
        // The search restarts at the beginning because a replacement can form a new match with the
        // text around it. With a replacement that contains the pattern this loop would never end,
        // so callers must not pass one.
        const size_t hit = text.find(pattern);
        if (hit == std::string::npos || text.empty()) return text;
        text = text.substr(0, hit) + rep + text.substr(hit + pattern.size());
    }
}

// In "abb", replacing "ab" by "a" gives "ab", which matches again and ends as "a". Likewise "aabb"
// shrinks to "ab" and then to nothing. A null replacement counts as empty, and an empty or null
// pattern leaves the text alone.
TEST(KivString, ReplaceRepeatsUntilThePatternIsGone) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* rep;
        const char* want;
    } cases[] = {
        {"abb", "ab", "a", "a"},
        {"alice@example.com@x", "@", "%40", "alice%40example.com%40x"},
        {"a;b;c", ";", "%3B", "a%3Bb%3Bc"},
        {"k=v", "=", "%3D", "k%3Dv"},
        {"aabb", "ab", "", ""},
        {"xaabby", "ab", nullptr, "xy"},
        {"abc", "abc", "", ""},
        {"abc", "x", "y", "abc"},
        {"abc", "", "y", "abc"},
        {"abc", nullptr, "y", "abc"},
        {"", "a", "b", ""},
        {"abcabc", "abc", "abc", "abcabc"}, // a pattern replaced by itself
    };
    for (const Case& c : cases) {
        CKivString s(c.text);
        s.Replace(c.pattern, c.rep);
        EXPECT_STREQ(s.GetText(), c.want) << c.text << " " << (c.pattern ? c.pattern : "(null)");
    }
}

TEST(KivString, ReplaceMatchesTheRestartingLoopOnRandomTexts) {
    // The fixed seed yields the same sequence on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    const char* patterns[] = {"a", "ab", "ba", "aa", "aba", "abab", "bb"};
    const char* reps[] = {"", "b", "a", "bb", "ba", "bba", "c"};
    // Three letters and at most eleven characters make matches, and matches formed by
    // replacements, frequent.
    auto randomText = [&](size_t n) {
        std::string t;
        for (size_t i = 0; i < n; ++i) t.push_back("abc"[rng() % 3]);
        return t;
    };
    for (int i = 0; i < 3000; ++i) {
        const std::string text = randomText(rng() % 12);
        const std::string pattern = patterns[rng() % 7];
        const std::string rep = reps[rng() % 7];
        // The reference loop does not end when the replacement holds the pattern; the next test
        // covers that case.
        if (rep.find(pattern) != std::string::npos || text.empty()) continue;
        CKivString s(text.c_str());
        s.Replace(pattern.c_str(), rep.c_str());
        ASSERT_EQ(std::string(s.GetText()), ReplaceReference(text, pattern, rep))
            << text << " " << pattern << "->" << rep;
    }
}

// Repeating until the pattern is gone would never finish here, so the text is passed over once and
// inserted text is not searched again: each "a" of "aaa" becomes "xa" exactly once.
TEST(KivString, ReplaceWhoseReplacementHoldsThePatternMakesOnePass) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* rep;
        const char* want;
    } cases[] = {
        {"a@b@c", "@", "@@", "a@@b@@c"},
        {"aaa", "a", "xa", "xaxaxa"},
        {"abab", "ab", "aab", "aabaab"},
    };
    for (const Case& c : cases) {
        CKivString s(c.text);
        s.Replace(c.pattern, c.rep);
        EXPECT_STREQ(s.GetText(), c.want) << c.text;
    }
}

// There is one overload for a single character and one for a text. Both take out every occurrence,
// and a null text changes nothing.
TEST(KivString, Remove) {
    CKivString s("a b  c ");
    s.Remove(' ');
    EXPECT_STREQ(s.GetText(), "abc");
    s.Remove("bc");
    EXPECT_STREQ(s.GetText(), "a");
    s.Remove(static_cast<const char*>(nullptr));
    EXPECT_STREQ(s.GetText(), "a");
    CKivString empty;
    empty.Remove('a');
    EXPECT_STREQ(empty.GetText(), "");
}

TEST(KivString, FormatIsBoundedAndTruncates) {
    CKivString s;
    s.Format("%s:%d;%05u", "host", -7, 42u);
    EXPECT_STREQ(s.GetText(), "host:-7;00042");

    // Formatting from the string's own text.
    s.Format("<%s>", s.GetText());
    EXPECT_STREQ(s.GetText(), "<host:-7;00042>");

    const std::string big(70000, 'x');
    s.Format("%s", big.c_str());
    // Output is cut at 63999 characters. The two calls below check the border: 63999 characters
    // just fit, and 63998 stay as they are.
    EXPECT_EQ(s.GetLength(), 63999);
    s.Format("%s", std::string(63999, 'y').c_str());
    EXPECT_EQ(s.GetLength(), 63999);
    s.Format("%s", std::string(63998, 'y').c_str());
    EXPECT_EQ(s.GetLength(), 63998);
    s.Format("%s", "");
    EXPECT_STREQ(s.GetText(), "");
}

// Leading white space and one sign are skipped, then digits are read up to the first other
// character. A minus sign negates modulo 2^32, so "-1" gives 4294967295 and "-4294967295" gives 1.
// Values too large stay at 4294967295 and do not wrap to a small number.
TEST(KivString, ToUIntReadsLikeUnsignedConversionWithSaturation) {
    struct Case {
        const char* text;
        unsigned int want;
    } cases[] = {
        {"  42abc", 42u},
        {"-1", 4294967295u},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"99999999999999999999", 4294967295u},
        {"abc", 0u},
        {"", 0u},
        {nullptr, 0u},
        {"+17", 17u},
        {"-4294967295", 1u},
        {"\t\r\n 7", 7u},
        {"0005060", 5060u},
        {"- 5", 0u},
        {"-", 0u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CKivString::TextToUInt(c.text), c.want) << (c.text ? c.text : "(null)");
        EXPECT_EQ(CKivString(c.text).ToUInt(), c.want);
    }
}

TEST(KivString, ViewEqualsNoCaseComparesOnlyTheViewedBytes) {
    // The first view covers just the 12 characters before the semicolon and has no terminator
    // there, so comparing up to a zero byte would read ";lr" as well and fail.
    const char record[] = "record-route;lr";
    struct Case {
        std::string_view a, b;
        bool want;
    } cases[] = {
        {std::string_view(record, 12), "Record-Route", true},
        {"SHA-256", "sha-256", true},
        {"sha-256", "sha-2560", false},
        {"sha-25x", "sha-256", false},
        {"", "", false},
        {"", "a", false},
        {"\xC4", "\xE4", false},  // only ASCII letters fold
    };
    for (const Case& c : cases) EXPECT_EQ(CKivString::ViewEqualsNoCase(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// The suffix is cut repeatedly, but not when it begins at position 0, so a text is never stripped
// down to nothing: "abcabc" loses one "abc" and keeps the other. The return value tells whether
// anything was cut.
TEST(KivString, StripSuffixNeverCutsAtPositionZero) {
    struct Case {
        const char* text;
        const char* suffix;
        bool cut;
        const char* want;
    } cases[] = {
        {"x\r\n\r\n", "\r\n", true, "x"},
        {"ab", "ab", false, "ab"},
        {"abcabc", "abc", true, "abc"},
        {"xabcabc", "abc", true, "x"},
        {"abc", "abcd", false, "abc"},
        {"abc", "", false, "abc"},
        {"abc", nullptr, false, "abc"},
        {"abc", "x", false, "abc"},
        {"", "a", false, ""},
    };
    for (const Case& c : cases) {
        CKivString s(c.text);
        EXPECT_EQ(s.StripSuffix(c.suffix), c.cut) << c.text;
        EXPECT_STREQ(s.GetText(), c.want) << c.text;
    }
}

// Unlike StripSuffix, this may consume the whole text: "abab" without its "ab" prefixes is empty.
// A partial repeat stays, so "abcab" ends as "ab".
TEST(KivString, StripPrefixCutsEveryLeadingRepeat) {
    struct Case {
        const char* text;
        const char* prefix;
        bool cut;
        const char* want;
    } cases[] = {
        {"abab", "ab", true, ""},
        {"abcabcx", "abc", true, "x"},
        {"abcab", "abc", true, "ab"},
        {"ab", "abc", false, "ab"},
        {"ab", "", false, "ab"},
        {"ab", nullptr, false, "ab"},
        {"xab", "ab", false, "xab"},
        {"", "a", false, ""},
    };
    for (const Case& c : cases) {
        CKivString s(c.text);
        EXPECT_EQ(s.StripPrefix(c.prefix), c.cut) << c.text;
        EXPECT_STREQ(s.GetText(), c.want) << c.text;
    }
}

TEST(KivString, TextHelpers) {
    EXPECT_TRUE(CKivString::IsTextEmpty(nullptr));
    EXPECT_TRUE(CKivString::IsTextEmpty(""));
    // White space is content: a single blank does not count as empty.
    EXPECT_FALSE(CKivString::IsTextEmpty(" "));
    EXPECT_EQ(CKivString::TextLength(nullptr), 0);
    EXPECT_EQ(CKivString::TextLength("abc"), 3);
}

TEST(KivString, AllocZeroed) {
    unsigned char* p = static_cast<unsigned char*>(AllocZeroed(7));
    ASSERT_NE(p, nullptr);
    // The loop reads eight bytes although seven were requested, because the allocation includes
    // one extra zero byte that can end a text filling the whole request.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], 0) << i;
    // The pointer is cleared along with the release, so the caller's variable does not dangle.
    FreeAndNull(p);
    EXPECT_EQ(p, nullptr);
    // Adding the extra byte to SIZE_MAX would wrap to 0, so the request must fail and not return a
    // tiny block.
    EXPECT_EQ(AllocZeroed(SIZE_MAX), nullptr);
}

} // namespace
