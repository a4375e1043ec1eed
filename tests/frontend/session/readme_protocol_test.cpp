// The protocol tables of README.md against the gateway itself, so that they
// cannot drift from it. Functions: the same names in the order of the
// session's dispatch table, and for each the parameters its handler takes,
// shown by dispatching exactly the documented parameters plus one more of
// each type and finding that one left over. Events: the same names, in the
// order of the session's event writers, each with the types its writer adds.
// Each function's parameter names: a parameter of the wrong type, and a
// missing last parameter, get the error naming it. Error codes and close
// codes: the README's tables against the gateway's own tables.
#include "frontend/session/KivBuildJSON.h"
#include "frontend/session/KivParamListJSON.h"
#include "frontend/session/KivRequestErrors.h"
#include "frontend/session/KivWebSocketPhone.h"
#include "frontend/wss/KivWebSocketMain.h"
#include "sip/core/UserAgentErrors.h"
#include "syslib/worker_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace KivWebSocketServer;
using KivSystemLib::CKivString;

namespace {

// A name and its parameters' types ("text", "int" or "bool"), in order.
struct Row {
    std::string name;
    std::vector<std::string> types;
    std::vector<std::string> names;  // the parameters' names
    bool lastOptional = false;       // the last parameter may be left out
};

std::string Join(const std::vector<std::string>& words, const char* separator = ",") {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : separator) + w;
    return s;
}

std::string Describe(const Row& r) { return r.name + "(" + Join(r.types) + ")"; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rows of the table under the README heading: each row's first cell is
// `Name`, its second "none" or a list of "`name` type" items.
std::vector<Row> ReadmeTable(const std::string& readme, const std::string& heading) {
    std::vector<Row> rows;
    size_t at = readme.find("\n" + heading + "\n");
    if (at == std::string::npos) return rows;
    const size_t next = readme.find("\n#", at + 1);
    std::istringstream section(readme.substr(at, next == std::string::npos ? std::string::npos : next - at));
    for (std::string line; std::getline(section, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        const size_t nameEnd = line.find('`', 3);
        const size_t cellEnd = line.find(" | ", nameEnd);
        const size_t paramsEnd = line.find(" | ", cellEnd + 3);
        if (nameEnd == std::string::npos || cellEnd == std::string::npos || paramsEnd == std::string::npos) continue;
        Row row{line.substr(3, nameEnd - 3), {}};
        const std::string params = line.substr(cellEnd + 3, paramsEnd - cellEnd - 3);
        // Each item: `name` type, optionally followed by a remark in brackets.
        for (size_t p = params.find('`'); p != std::string::npos; p = params.find('`', p)) {
            const size_t close = params.find('`', p + 1);
            if (close == std::string::npos) break;
            const size_t typeEnd = params.find_first_of(" ,", close + 2);
            row.types.push_back(params.substr(close + 2, typeEnd == std::string::npos ? std::string::npos
                                                                                       : typeEnd - close - 2));
            row.names.push_back(params.substr(p + 1, close - p - 1));
            p = close + 1;
        }
        if (row.types.empty() && params != "none") row.types.push_back("unreadable: " + params);
        const size_t lastItem = params.rfind('`');
        row.lastOptional = lastItem != std::string::npos && params.find("(optional", lastItem) != std::string::npos;
        rows.push_back(row);
    }
    return rows;
}

// The names of the session's dispatch table, in order, from its source.
std::vector<std::string> DispatchNames(const std::string& source) {
    std::vector<std::string> names;
    const size_t begin = source.find("kFunctions[] = {");
    const size_t end = source.find("\n};", begin);
    if (begin == std::string::npos || end == std::string::npos) return names;
    for (size_t p = source.find("{\"", begin); p < end; p = source.find("{\"", p + 2)) {
        const size_t close = source.find('"', p + 2);
        names.push_back(source.substr(p + 2, close - p - 2));
    }
    return names;
}

// Every event the session writes, from its source: each writer chain
// "EventWriter(*this).Int(..).Text(..)....Send("Name")".
std::vector<Row> WrittenEvents(const std::string& source) {
    std::vector<Row> events;
    const std::string start = "EventWriter(*this)", send = ".Send(";
    for (size_t p = source.find(start); p != std::string::npos; p = source.find(start, p + 1)) {
        const size_t s = source.find(send, p);
        if (s == std::string::npos) break;
        std::string chain;
        for (char ch : source.substr(p, s - p))
            if (ch != ' ' && ch != '\n') chain += ch;
        const size_t quote = source.find('"', s);
        Row row{source.substr(quote + 1, source.find('"', quote + 1) - quote - 1), {}};
        for (size_t c = chain.find(").", 0); c != std::string::npos; c = chain.find(").", c + 2)) {
            const std::string call = chain.substr(c + 2, chain.find('(', c + 2) - c - 2);
            row.types.push_back(call == "Text" ? "text" : call == "Bool" ? "bool" : "int");  // Int, UInt64
        }
        events.push_back(row);
    }
    return events;
}

class DiscardingSession : public CKivWebSocketPhone {
public:
    DiscardingSession() : CKivWebSocketPhone(nullptr, "127.0.0.1", 50000) {}
    bool SendText(const CKivString&) override { return true; }
};

// Keeps every event text the session writes.
class RecordingSession : public CKivWebSocketPhone {
public:
    RecordingSession() : CKivWebSocketPhone(nullptr, "127.0.0.1", 50000) {}
    bool SendText(const CKivString& text) override {
        texts.push_back(text.GetText());
        return true;
    }
    std::vector<std::string> texts;
};

// The JSON text of OnKivErrorMsg (function, message, code), as the session writes it.
std::string ErrorEvent(const std::string& function, const std::string& message, int code) {
    auto* list = new KivSystemLib::CKivPtrList();
    CParamBuildJSON::AddText(*list, function.c_str());
    CParamBuildJSON::AddText(*list, message.c_str());
    CParamBuildJSON::AddInt(*list, code);
    const std::string text = CBuildJSON::BuildEvent("OnKivErrorMsg", list).GetText();
    CBuildJSON::FreeParamList(list);
    return text;
}

void AddValue(CParamListJSON& params, const std::string& type) {
    if (type == "text") params.AddText("");
    else if (type == "int") params.AddInt(0);
    else params.AddBool(false);
}

// The cells of each row of the first table after heading whose first cell is
// a number ("| 52 | ... |"), trimmed.
std::vector<std::vector<std::string>> NumberedRows(const std::string& readme, const std::string& heading) {
    std::vector<std::vector<std::string>> rows;
    size_t at = readme.find("\n" + heading + "\n");
    if (at == std::string::npos) return rows;
    const size_t next = readme.find("\n#", at + 1);
    std::istringstream section(readme.substr(at, next == std::string::npos ? std::string::npos : next - at));
    for (std::string line; std::getline(section, line);) {
        const auto digit = [&](size_t i) { return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); };
        if (line.rfind("| ", 0) != 0 || !(digit(2) || (line[2] == '-' && digit(3)))) continue;
        std::vector<std::string> cells;
        for (size_t p = 1; p < line.size();) {
            size_t end = line.find(" | ", p);
            if (end == std::string::npos) end = line.rfind(" |");
            if (end == std::string::npos || end < p) break;
            std::string cell = line.substr(p, end - p);
            while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
            cells.push_back(cell);
            p = end + 3;
        }
        rows.push_back(cells);
    }
    return rows;
}

// A cell's text between its double quotes; "" when it has none.
std::string Quoted(const std::string& cell) {
    const size_t open = cell.find('"');
    const size_t close = cell.rfind('"');
    return open == std::string::npos || close <= open ? std::string() : cell.substr(open + 1, close - open - 1);
}

const std::string kReadme = ReadFile(KIV_SOURCE_DIR "/README.md");
const std::string kSession = ReadFile(KIV_SOURCE_DIR "/frontend/session/KivWebSocketPhone.cpp");

} // namespace

TEST(ReadmeProtocol, FunctionTableListsTheDispatchedFunctionsInOrder) {
    const std::vector<Row> rows = ReadmeTable(kReadme, "### Functions");
    std::vector<std::string> documented;
    for (const Row& r : rows) documented.push_back(r.name);
    const std::vector<std::string> dispatched = DispatchNames(kSession);
    ASSERT_EQ(dispatched.size(), 46u);
    EXPECT_EQ(Join(documented, "\n"), Join(dispatched, "\n"));
}

TEST(ReadmeProtocol, EachFunctionTakesTheDocumentedParameters) {
    const std::vector<Row> rows = ReadmeTable(kReadme, "### Functions");
    ASSERT_FALSE(rows.empty());
    KivTest::TestWorker worker;
    ASSERT_TRUE(worker.StartThread());
    worker.Run([&] {
        DiscardingSession session;
        // Harmless values: empty texts and SDPs are refused before anything
        // reaches the network, and the user agent is never initialised.
        for (const Row& r : rows) {
            for (const char* extra : {"text", "int", "bool"}) {
                CParamListJSON params;
                std::vector<std::string> types = r.types;
                types.push_back(extra);
                for (const std::string& t : types) {
                    if (t == "text") params.AddText("");
                    else if (t == "int") params.AddInt(0);
                    else if (t == "bool") params.AddBool(false);
                    else ADD_FAILURE() << Describe(r) << ": unknown type " << t;
                }
                session.DispatchFunction(CKivString(r.name.c_str()), params);
                // All documented parameters taken, the extra one left.
                EXPECT_EQ(params.GetCount(), 1u) << Describe(r) << " + " << extra;
                params.RemoveAll();
            }
        }
    });
}

TEST(ReadmeProtocol, EventTableListsEveryWrittenEventWithItsTypes) {
    std::vector<std::string> documented, written;
    for (const Row& r : ReadmeTable(kReadme, "### Events")) documented.push_back(Describe(r));
    for (const Row& r : WrittenEvents(kSession)) written.push_back(Describe(r));
    ASSERT_EQ(written.size(), 55u);
    EXPECT_EQ(Join(documented, "\n"), Join(written, "\n"));
}

TEST(ReadmeProtocol, AnUnusableParameterGetsTheErrorNamingIt) {
    const std::vector<Row> rows = ReadmeTable(kReadme, "### Functions");
    ASSERT_FALSE(rows.empty());
    KivTest::TestWorker worker;
    ASSERT_TRUE(worker.StartThread());
    worker.Run([&] {
        for (const Row& r : rows) {
            ASSERT_EQ(r.names.size(), r.types.size()) << r.name;
            // Each parameter of the wrong type in turn: a text where an int
            // or a bool goes, an int where a text goes.
            for (size_t i = 0; i < r.types.size(); ++i) {
                RecordingSession session;
                CParamListJSON params;
                for (size_t k = 0; k < r.types.size(); ++k) AddValue(params, k == i ? (r.types[k] == "text" ? "int" : "text") : r.types[k]);
                session.DispatchFunction(CKivString(r.name.c_str()), params);
                EXPECT_EQ(Join(session.texts, "\n"),
                          ErrorEvent(r.name, "Parameter of the wrong type: " + r.names[i], kErrWrongTypeParameter))
                    << Describe(r) << " with parameter " << i << " of the wrong type";
                params.RemoveAll();
            }
            // The last parameter left out.
            if (r.types.empty()) continue;
            RecordingSession session;
            CParamListJSON params;
            for (size_t k = 0; k + 1 < r.types.size(); ++k) AddValue(params, r.types[k]);
            session.DispatchFunction(CKivString(r.name.c_str()), params);
            const std::string missing = ErrorEvent(r.name, "Missing parameter: " + r.names.back(), kErrMissingParameter);
            const std::string all = Join(session.texts, "\n");
            if (r.lastOptional)
                EXPECT_EQ(all.find("Missing parameter"), std::string::npos) << Describe(r) << ": " << all;
            else
                EXPECT_EQ(all, missing) << Describe(r) << " without its last parameter";
            params.RemoveAll();
        }
        RecordingSession session;
        CParamListJSON none;
        session.DispatchFunction(CKivString("NoSuchFunction"), none);
        session.OnUnreadableRequest();
        EXPECT_EQ(Join(session.texts, "\n"),
                  ErrorEvent("NoSuchFunction", "Unknown function", kErrUnknownFunction) + "\n" +
                      ErrorEvent("", "Request is not a JSON object", kErrRequestUnreadable));
    });
}

// The README's error codes: every request error with its text (the
// parameter's name written `name`), every user-agent code with the user
// agent's text, and every other text one that the session bridge sends.
TEST(ReadmeProtocol, ErrorCodeTableHasTheGatewaysCodesAndTexts) {
    const auto rows = NumberedRows(kReadme, "### Error codes");
    ASSERT_FALSE(rows.empty());
    const std::string bridge = ReadFile(KIV_SOURCE_DIR "/webrtc/session/KivPhoneMainWebRTC.cpp");
    std::vector<std::string> requestRows;
    for (const auto& cells : rows) {
        ASSERT_GE(cells.size(), 3u) << Join(cells, "|");
        const int code = std::stoi(cells[0]);
        std::string text = Quoted(cells[1]);
        ASSERT_FALSE(text.empty()) << Join(cells, "|");
        const std::string request = GetRequestErrorText(code);
        if (!request.empty()) {
            requestRows.push_back(cells[0]);
            const std::string expected = request.back() == ' ' ? request + "`name`" : request;
            EXPECT_EQ(text, expected) << "code " << code;
            continue;
        }
        if (text == KivPhoneSDK::GetUserAgentErrorText(code)) continue;
        // A bridge text, in the README with a `placeholder` for what follows.
        const size_t placeholder = text.find('`');
        if (placeholder != std::string::npos) text = text.substr(0, placeholder);
        EXPECT_NE(bridge.find("\"" + text), std::string::npos) << "code " << code << ": \"" << text << "\"";
        EXPECT_TRUE(code == 14 || code == -1) << "the bridge's codes are 14 and -1, not " << code;
    }
    std::vector<std::string> expected;
    for (const SRequestError& e : kRequestErrors) expected.push_back(std::to_string(e.code));
    EXPECT_EQ(Join(requestRows), Join(expected));
}

// The README's close codes with a reason are exactly the gateway's.
TEST(ReadmeProtocol, CloseCodeTableHasTheGatewaysCloseReasons) {
    std::vector<std::string> documented, closes;
    for (const auto& cells : NumberedRows(kReadme, "### Close codes")) {
        ASSERT_GE(cells.size(), 3u) << Join(cells, "|");
        const std::string reason = Quoted(cells[1]);
        if (!reason.empty()) documented.push_back(cells[0] + " " + reason);
    }
    for (const auto& c : KivWebSocketServer::kCloseReasons)
        closes.push_back(std::to_string(c.status) + " " + c.reason);
    ASSERT_EQ(closes.size(), 4u);
    EXPECT_EQ(Join(documented, "\n"), Join(closes, "\n"));
}
