#include "frontend/session/KivSocketJSON.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using KivSystemLib::CKivString;
using KivWebSocketServer::CParamListJSON;
using KivWebSocketServer::CSocketJSON;

namespace {

// Empties a parameter queue into a readable form: s'text', i<number>, b<flag>,
// o for an element of no usable type, separated by blanks. Each element is
// taken with the only Pop* that fits it.
std::string Drain(CParamListJSON& params) {
    std::string out;
    for (;;) {
        CKivString text;
        int32_t number = 0;
        bool flag = false;
        std::string item;
        if (params.PopString(text)) {
            item = std::string("s'") + text.GetText() + "'";
        } else if (params.PopInt(number)) {
            item = "i" + std::to_string(number);
        } else if (params.PopBool(flag)) {
            item = flag ? "btrue" : "bfalse";
        } else if (params.DropFront()) {
            item = "o";
        } else {
            break;
        }
        out += out.empty() ? item : " " + item;
    }
    return out;
}

// What the recording socket notes for a text that is not one JSON object.
constexpr const char* kUnreadable = "(unreadable)";

// Records every OnFunctionCall and every unreadable text; the handler consumes the whole queue.
class RecordingSocket : public CSocketJSON {
public:
    struct Call {
        std::string funcName;
        std::string sessionId;
        std::string params;
        uint64_t leftAfterDrain;
    };

    void OnFunctionCall(const CKivString& funcName, const CKivString& sessionId,
                        CParamListJSON& params) override {
        std::string drained = Drain(params);
        calls.push_back({funcName.GetText(), sessionId.GetText(), drained, params.GetCount()});
    }
    void OnUnreadableRequest() override { calls.push_back({kUnreadable, "", "", 0}); }

    // Feeds text through a heap copy without a terminating zero, so that any
    // read past length shows up under AddressSanitizer.
    void Receive(const std::string& text) {
        std::vector<char> bytes(text.begin(), text.end());
        ReceiveText(bytes.data(), bytes.size());
    }

    std::vector<Call> calls;
};

struct ReaderCase {
    const char* label;
    std::string text;
    const char* funcName; // "" when missing, kUnreadable when the text is no JSON object
    const char* params;   // as Drain renders them
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.label; }

class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, GivesExactNameAndQueue) {
    const ReaderCase& c = GetParam();
    RecordingSocket socket;
    socket.Receive(c.text);
    ASSERT_EQ(socket.calls.size(), 1u) << "OnFunctionCall or OnUnreadableRequest runs once for every text";
    EXPECT_EQ(socket.calls[0].funcName, c.funcName);
    EXPECT_EQ(socket.calls[0].params, c.params);
    EXPECT_EQ(socket.calls[0].leftAfterDrain, 0u) << "every element keeps its place";
}

const ReaderCase kReaderCases[] = {
    {"plain", R"({"FuncName": "HoldCall", "FuncParam": [1]})", "HoldCall", "i1"},
    {"line_two", R"({"FuncName": "HoldCall", "FuncParam": [2]})", "HoldCall", "i2"},
    {"minus_one", R"({"FuncName": "HoldCall", "FuncParam": [-1]})", "HoldCall", "i-1"},
    {"text_one", R"({"FuncName": "HoldCall", "FuncParam": ["1"]})", "HoldCall", "s'1'"},
    {"null_kept_in_place", R"({"FuncName": "HoldCall", "FuncParam": [null, 1]})", "HoldCall", "o i1"},
    {"dtmf_two", R"({"FuncName": "DigitDTMF", "FuncParam": [0, "5"]})", "DigitDTMF", "i0 s'5'"},
    {"dtmf_bool", R"({"FuncName": "DigitDTMF", "FuncParam": [0, "5", true]})", "DigitDTMF", "i0 s'5' btrue"},
    {"fraction_exponent_no_int", R"({"FuncName":"X","FuncParam":[1.0, 5e0, 1e3, -0.0, 1E-2, 7]})", "X", "o o o o o i7"},
    {"minus_zero_is_int", R"({"FuncName":"X","FuncParam":[-0]})", "X", "i0"},
    {"int32_bounds", R"({"FuncName":"X","FuncParam":[2147483647, 2147483648, -2147483648, -2147483649]})",
     "X", "i2147483647 o i-2147483648 o"},
    {"beyond_64_bits_no_int", R"({"FuncName":"X","FuncParam":[18446744073709551616, 123456789012345678901234567890, 3]})",
     "X", "o o i3"},
    {"mixed_types_in_order", R"({"FuncName":"X","FuncParam":["a", true, false, {}, [], null, {"b":1}, [1], 7, "b"]})",
     "X", "s'a' btrue bfalse o o o o o i7 s'b'"},
    {"duplicate_names_first_counts",
     R"({"FuncName":"A","FuncParam":[1],"FuncName":"B","FuncParam":[2],"SessionId":1})", "A", "i1"},
    {"duplicate_first_not_string", R"({"FuncName":1,"FuncName":"B"})", "", ""},
    {"nul_inside_strings_cuts", R"({"FuncName":"Hold\u0000Call","FuncParam":["a\u0000b", "\u0000"]})", "Hold",
     "s'a' s''"},
    {"escapes_decoded", R"({"FuncName":"X","FuncParam":["\"\\\/\n\u00e9\ud83d\ude00"]})", "X",
     "s'\"\\/\n\xC3\xA9\xF0\x9F\x98\x80'"},
    {"bytes_above_127_as_they_are", "{\"FuncName\":\"X\",\"FuncParam\":[\"\xFF\xC3(\xED\xA0\x80\"]}", "X",
     "s'\xFF\xC3(\xED\xA0\x80'"},
    {"white_space_around", " \r\n\t{\"FuncName\":\"X\"} \n\t ", "X", ""},
    {"other_members_ignored", R"({"a":[1],"FuncName":"X","b":{"FuncName":"Y"}})", "X", ""},
    {"member_names_case_sensitive", R"({"funcname":"HoldCall","FUNCPARAM":[1]})", "", ""},
    {"function_name_kept_as_is", R"({"FuncName":"holdcall","FuncParam":[1]})", "holdcall", "i1"},
    {"missing_func_name", R"({"FuncParam":[1, "a"]})", "", "i1 s'a'"},
    {"func_name_not_string", R"({"FuncName":["HoldCall"],"FuncParam":[1]})", "", "i1"},
    {"func_name_null", R"({"FuncName":null})", "", ""},
    {"func_param_not_array", R"({"FuncName":"X","FuncParam":1})", "X", ""},
    {"func_param_object", R"({"FuncName":"X","FuncParam":{"0":1}})", "X", ""},
    {"func_param_text", R"({"FuncName":"X","FuncParam":"1"})", "X", ""},
    {"empty_object", "{}", "", ""},
    // Refused texts: not one JSON object.
    {"second_value_after_object", R"({"FuncName":"HoldCall","FuncParam":[1]} {"FuncName":"X"})", kUnreadable, ""},
    {"number_after_object", R"({"FuncName":"HoldCall","FuncParam":[1]} 1)", kUnreadable, ""},
    {"root_array", R"([{"FuncName":"HoldCall","FuncParam":[1]}])", kUnreadable, ""},
    {"root_string", R"("HoldCall")", kUnreadable, ""},
    {"root_number", "1", kUnreadable, ""},
    {"root_null", "null", kUnreadable, ""},
    {"block_comment", R"({"FuncName":"HoldCall" /* c */, "FuncParam":[1]})", kUnreadable, ""},
    {"line_comment", "// c\n{\"FuncName\":\"HoldCall\",\"FuncParam\":[1]}", kUnreadable, ""},
    {"trailing_comma_object", R"({"FuncName":"HoldCall","FuncParam":[1],})", kUnreadable, ""},
    {"trailing_comma_array", R"({"FuncName":"HoldCall","FuncParam":[1,]})", kUnreadable, ""},
    {"single_quotes", R"({'FuncName':'HoldCall'})", kUnreadable, ""},
    {"leading_zero", R"({"FuncName":"HoldCall","FuncParam":[01]})", kUnreadable, ""},
    {"nan", R"({"FuncName":"HoldCall","FuncParam":[NaN]})", kUnreadable, ""},
    {"infinity", R"({"FuncName":"HoldCall","FuncParam":[-Infinity]})", kUnreadable, ""},
    {"number_too_big_for_double", R"({"FuncName":"HoldCall","FuncParam":[1e400]})", kUnreadable, ""},
    {"raw_control_character_in_string", "{\"FuncName\":\"Hold\nCall\"}", kUnreadable, ""},
    {"bad_escape", R"({"FuncName":"Hold\qCall"})", kUnreadable, ""},
    {"lone_surrogate_escape", R"({"FuncName":"\ud800"})", kUnreadable, ""},
    {"unterminated", R"({"FuncName":"HoldCall","FuncParam":[1])", kUnreadable, ""},
    {"empty_text", "", kUnreadable, ""},
    {"only_white_space", " \n ", kUnreadable, ""},
};

INSTANTIATE_TEST_SUITE_P(Requests, ReaderTable, ::testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SocketJSON, SessionIdIsReadWhenItIsAString) {
    RecordingSocket socket;
    socket.Receive(R"({"SessionId":"s-1","FuncName":"X","SessionId":"s-2"})");
    socket.Receive(R"({"SessionId":7,"FuncName":"X"})");
    socket.Receive(R"({"SessionId":"s-3"} x)");
    ASSERT_EQ(socket.calls.size(), 3u);
    EXPECT_EQ(socket.calls[0].sessionId, "s-1");
    EXPECT_EQ(socket.calls[1].sessionId, "");
    EXPECT_EQ(socket.calls[2].sessionId, "");
}

TEST(SocketJSON, TextIsCutAtItsFirstZeroByteAndReadNoFurtherThanLength) {
    RecordingSocket socket;
    socket.Receive(std::string("{\"FuncName\":\"A\"}\0{garbage", 26));
    socket.Receive(std::string("{\"FuncName\":\"B\"\0}", 18));
    // Only the first length bytes count, even when more follow in memory.
    const char text[] = "{\"FuncName\":\"C\"} trailing";
    socket.ReceiveText(text, 16);
    socket.ReceiveText(nullptr, 0);
    ASSERT_EQ(socket.calls.size(), 4u);
    EXPECT_EQ(socket.calls[0].funcName, "A");
    EXPECT_EQ(socket.calls[1].funcName, kUnreadable);
    EXPECT_EQ(socket.calls[2].funcName, "C");
    EXPECT_EQ(socket.calls[3].funcName, kUnreadable);
}

// A handler that takes only the first parameter; the rest must be freed after
// it returns (LeakSanitizer fails the test otherwise) and not reach the next call.
class PartialSocket : public CSocketJSON {
public:
    void OnFunctionCall(const CKivString&, const CKivString&, CParamListJSON& params) override {
        counts.push_back(params.GetCount());
        int32_t line = -1;
        params.PopInt(line);
    }
    std::vector<uint64_t> counts;
};

TEST(SocketJSON, ParametersLeftByTheHandlerAreFreed) {
    PartialSocket socket;
    const std::string first = R"({"FuncName":"X","FuncParam":[1,"two",true,"four"]})";
    const std::string second = R"({"FuncName":"X","FuncParam":[5]})";
    socket.ReceiveText(first.data(), first.size());
    socket.ReceiveText(second.data(), second.size());
    EXPECT_EQ(socket.counts, (std::vector<uint64_t>{4, 1}));
}

TEST(SocketJSON, DefaultOperationsDoNothing) {
    CSocketJSON socket;
    const std::string text = R"({"FuncName":"HoldCall","FuncParam":[1,"a"]})";
    socket.ReceiveText(text.data(), text.size());
    EXPECT_FALSE(socket.SendText(CKivString("text")));
}

TEST(ParamListJSON, PopTakesTheFrontOnlyWhenItHasTheType) {
    CParamListJSON params;
    CKivString text("unchanged");
    int32_t number = 42;
    bool flag = true;
    EXPECT_FALSE(params.PopString(text));
    EXPECT_FALSE(params.PopInt(number));
    EXPECT_FALSE(params.PopBool(flag));
    EXPECT_STREQ(text.GetText(), "unchanged");
    EXPECT_EQ(number, 42);
    EXPECT_TRUE(flag);

    params.AddInt(0);
    params.AddText("5");
    params.AddBool(false);
    params.AddInt(-7);

    EXPECT_FALSE(params.PopString(text));
    EXPECT_FALSE(params.PopBool(flag));
    EXPECT_EQ(params.GetCount(), 4u);
    EXPECT_STREQ(text.GetText(), "unchanged");
    EXPECT_TRUE(params.PopInt(number));
    EXPECT_EQ(number, 0);

    EXPECT_FALSE(params.PopInt(number));
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(params.PopString(text));
    EXPECT_STREQ(text.GetText(), "5");

    EXPECT_TRUE(params.PopBool(flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(params.GetCount(), 1u);

    params.RemoveAll();
    EXPECT_EQ(params.GetCount(), 0u);
    EXPECT_FALSE(params.PopInt(number));
    EXPECT_EQ(number, 0);

    params.AddText(nullptr);
    EXPECT_TRUE(params.PopString(text));
    EXPECT_STREQ(text.GetText(), "");
}

// Deeply nested texts must neither overflow the stack nor leak, whether they
// are cut off, complete but not an object, or hidden inside a parameter.
TEST(SocketJSON, DeeplyNestedTextsAreRefusedOrSkipped) {
    const size_t kMiB = 1 << 20;
    RecordingSocket socket;
    socket.Receive(std::string(kMiB, '['));
    socket.Receive(std::string(kMiB / 2, '[') + std::string(kMiB / 2, ']'));
    std::string objects;
    for (size_t i = 0; i < kMiB / 8; ++i) objects += "{\"a\": ";
    socket.Receive(objects);
    socket.Receive(R"({"FuncName":"X","FuncParam":[)" + std::string(kMiB / 2, '[') +
                   std::string(kMiB / 2, ']') + R"(, 1]})");
    ASSERT_EQ(socket.calls.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(socket.calls[i].funcName, kUnreadable) << i;
        EXPECT_EQ(socket.calls[i].params, "") << i;
    }
    EXPECT_EQ(socket.calls[3].funcName, "X");
    EXPECT_EQ(socket.calls[3].params, "o i1");
}

} // namespace
