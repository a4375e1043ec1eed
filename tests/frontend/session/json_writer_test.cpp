/*
 * Checks, byte for byte, the event text that CBuildJSON::BuildEvent makes from a name and a list
 * of CParamBuildJSON elements. The Add* functions append typed elements to a CKivPtrList, and
 * BuildEvent writes them in that order and leaves the list empty. The list object itself stays
 * with the caller, who keeps it on the stack or hands it to FreeParamList. The tests cover layout,
 * number ranges, unknown types, escaping and the repair of invalid UTF-8.
 */
#include "frontend/session/KivBuildJSON.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

using KivSystemLib::CKivPtrList;
using KivSystemLib::CKivString;
using KivWebSocketServer::CBuildJSON;
using KivWebSocketServer::CParamBuildJSON;

namespace {

// Returns a copy, as the pointer from GetText belongs to a local object that is gone after the
// return. Both arguments may be null.
std::string Build(const char* name, CKivPtrList* params) {
    CKivString text = CBuildJSON::BuildEvent(name, params);
    return text.GetText();
}

TEST(BuildJSON, HungupCallIsSixLines) {
    CKivPtrList params;
    CParamBuildJSON::AddInt(params, 1);
    // The whole text is compared, so the indent of four blanks, the line breaks and the lack of a
    // final line break are all fixed here.
    EXPECT_EQ(Build("OnHungupCall", &params),
              "{\n"
              "    \"EventName\": \"OnHungupCall\",\n"
              "    \"EventParam\": [\n"
              "        1\n"
              "    ]\n"
              "}");
    EXPECT_EQ(params.GetCount(), 0u) << "the writer empties the list";
}

// An empty list and a null one give the same text: the member is left out and not written as an
// empty array.
TEST(BuildJSON, EventWithoutParametersHasNoEventParam) {
    const std::string expected = "{\n    \"EventName\": \"OnInitialized\"\n}";
    CKivPtrList empty;
    EXPECT_EQ(Build("OnInitialized", &empty), expected);
    EXPECT_EQ(Build("OnInitialized", nullptr), expected);
}

TEST(BuildJSON, EveryParameterTypeInOrder) {
    CKivPtrList params;
    CParamBuildJSON::AddText(params, "text");
    CParamBuildJSON::AddText(params, nullptr);
    CParamBuildJSON::AddText(params, "");
    CParamBuildJSON::AddInt(params, -5);
    CParamBuildJSON::AddInt(params, std::numeric_limits<int32_t>::min());
    CParamBuildJSON::AddInt(params, std::numeric_limits<int32_t>::max());
    // 4294967295 would come out as -1 if it passed through an int32_t on the way.
    CParamBuildJSON::AddUInt(params, std::numeric_limits<uint32_t>::max());
    CParamBuildJSON::AddUInt64(params, std::numeric_limits<uint64_t>::max());
    CParamBuildJSON::AddUInt64(params, 0);
    // Neither element leaves a gap or a null between the 0 and the true in the expected text, yet
    // both must leave the list, as the count of 0 at the end shows.
    params.AddTail(new CParamBuildJSON(9, 77)); // unknown type: dropped
    params.AddTail(new CParamBuildJSON(0, 78));
    CParamBuildJSON::AddBool(params, true);
    CParamBuildJSON::AddBool(params, false);
    EXPECT_EQ(Build("OnAddCallHistory", &params),
              "{\n"
              "    \"EventName\": \"OnAddCallHistory\",\n"
              "    \"EventParam\": [\n"
              "        \"text\",\n"
              "        \"\",\n"
              "        \"\",\n"
              "        -5,\n"
              "        -2147483648,\n"
              "        2147483647,\n"
              "        4294967295,\n"
              "        18446744073709551615,\n"
              "        0,\n"
              "        true,\n"
              "        false\n"
              "    ]\n"
              "}");
    EXPECT_EQ(params.GetCount(), 0u);
}

// The array is written as soon as the list has entries, even when none of them can be written.
// That differs from an empty list, which gives no EventParam at all.
TEST(BuildJSON, OnlyUnknownTypesOrEmptySlotsGiveAnEmptyArray) {
    CKivPtrList params;
    params.AddTail(new CParamBuildJSON(6, 1));
    params.AddTail(nullptr);
    EXPECT_EQ(Build("E", &params), "{\n    \"EventName\": \"E\",\n    \"EventParam\": []\n}");
}

TEST(BuildJSON, TextParameterIsACopy) {
    char buffer[] = "before";
    CKivPtrList params;
    CParamBuildJSON::AddText(params, buffer);
    // Changed after adding and before writing: if the element kept only the pointer, the text
    // would read "Xefore".
    buffer[0] = 'X';
    EXPECT_EQ(Build("E", &params), "{\n    \"EventName\": \"E\",\n    \"EventParam\": [\n        \"before\"\n    ]\n}");
}

// Both texts end at their first zero byte, so a zero inside a text can't be a case here.
struct EscapeCase {
    const char* label;
    const char* text;
    const char* json; // the string as written, without its quotes
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.label; }

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, TextIsWrittenAsExpected) {
    const EscapeCase& c = GetParam();
    CKivPtrList params;
    CParamBuildJSON::AddText(params, c.text);
    EXPECT_EQ(Build("E", &params),
              std::string("{\n    \"EventName\": \"E\",\n    \"EventParam\": [\n        \"") + c.json + "\"\n    ]\n}");
}

const EscapeCase kEscapeCases[] = {
    {"quote", "say \"hi\"", "say \\\"hi\\\""},
    {"reverse_solidus", "a\\b", "a\\\\b"},
    {"solidus_left_alone", "sip:a/b</c>", "sip:a/b</c>"},
    {"short_escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
    {"other_controls", "\x01\x1F\x0B", "\\u0001\\u001F\\u000B"},
    {"delete_passes", "\x7F", "\x7F"},
    {"sdp_lines", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n", "v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\n"},
    {"two_byte", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"highest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"lowest_non_ascii", "\xC2\x80", "\xC2\x80"},
    // Invalid UTF-8: one U+FFFD for each maximal part of a sequence.
    {"lone_continuation", "a\x80z", "a\xEF\xBF\xBDz"},
    {"invalid_lead_bytes", "\xFF\xFE\xF5\xC0\xC1", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong_slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong_three_byte", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong_four_byte", "\xF0\x8F\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"above_u10ffff", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"truncated_at_end", "ab\xF0\x9F\x98", "ab\xEF\xBF\xBD"},
    {"truncated_before_ascii", "\xE2\x82x", "\xEF\xBF\xBDx"},
    {"truncated_before_lead", "\xC3\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
    {"truncated_before_quote", "\xC3\"", "\xEF\xBF\xBD\\\""},
};

// Labels end up in the test names, so they must be unique and free of blanks and punctuation other
// than underscores.
INSTANTIATE_TEST_SUITE_P(Texts, EscapeTable, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(BuildJSON, EventNameIsEscapedToo) {
    EXPECT_EQ(Build("a\"b\xFF", nullptr), "{\n    \"EventName\": \"a\\\"b\xEF\xBF\xBD\"\n}");
    // A null name is written as an empty string, so EventName is present even then.
    EXPECT_EQ(Build(nullptr, nullptr), "{\n    \"EventName\": \"\"\n}");
}

// LeakSanitizer fails this test when a parameter, its text or the list leaks.
TEST(BuildJSON, FreeParamListFreesWhatIsLeft) {
    // Created with new because FreeParamList deletes the list as well as its elements; the pointer
    // must not be used afterwards.
    auto* params = new CKivPtrList;
    CParamBuildJSON::AddText(*params, "left over");
    CParamBuildJSON::AddUInt64(*params, 1);
    CBuildJSON::FreeParamList(params);
    CBuildJSON::FreeParamList(nullptr);

    auto* emptied = new CKivPtrList;
    CParamBuildJSON::AddText(*emptied, "sent");
    // BuildEvent takes the elements but doesn't delete the list, so the FreeParamList call after
    // it is still needed.
    CBuildJSON::BuildEvent("E", emptied);
    CBuildJSON::FreeParamList(emptied);
}

} // namespace
