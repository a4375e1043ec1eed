#include "frontend/session/KivSocketJSON.h"

#include <climits>
#include <cstring>

#include "frontend/session/KivRapidJSON.h"

namespace KivWebSocketServer {

using KivSystemLib::CKivString;

namespace {

// The value of the first member called name, or null; the lookup is exact
// and answers the first of duplicate names.
const rapidjson::Value* FirstMember(const rapidjson::Value& object, const char* name) {
    return object.HasMember(name) ? &object[name] : nullptr;
}

} // namespace

bool CSocketJSON::SendText(const CKivString&) { return false; }

void CSocketJSON::OnFunctionCall(const CKivString&, const CKivString&, CParamListJSON&) {}

void CSocketJSON::OnUnreadableRequest() {}

void CSocketJSON::ReceiveText(const char* bytes, size_t length) {
    CKivString funcName;
    CKivString sessionId;
    CParamListJSON params;
    bool readable = false;
    if (bytes != nullptr) {
        const void* zero = std::memchr(bytes, 0, length);
        size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : length;
        if (n <= static_cast<size_t>(INT_MAX - 1)) {
            CKivString text;
            text.Assign(bytes, static_cast<int>(n));
            readable = ParseRequest(text.GetText(), funcName, sessionId, params);
        }
    }
    if (readable)
        OnFunctionCall(funcName, sessionId, params);
    else
        OnUnreadableRequest();
    params.RemoveAll();
}

bool CSocketJSON::ParseRequest(const char* text, CKivString& funcName, CKivString& sessionId,
                               CParamListJSON& params) {
    if (text == nullptr) return false;
    // The iterative parser keeps its nesting on the heap, so a deeply nested
    // text cannot overflow the session thread's stack.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text);
    if (doc.HasParseError() || !doc.IsObject()) return false;

    const rapidjson::Value* name = FirstMember(doc, "FuncName");
    if (name != nullptr && name->IsString()) funcName = name->GetString();
    const rapidjson::Value* session = FirstMember(doc, "SessionId");
    if (session != nullptr && session->IsString()) sessionId = session->GetString();
    const rapidjson::Value* param = FirstMember(doc, "FuncParam");
    if (param != nullptr && param->IsArray()) {
        for (const auto& element : param->GetArray()) {
            if (element.IsString()) {
                params.AddText(element.GetString()); // cut at its first zero character
            } else if (element.IsInt()) {
                // Only integers written without fraction or exponent are ints here.
                params.AddInt(element.GetInt());
            } else if (element.IsBool()) {
                params.AddBool(element.GetBool());
            } else {
                params.AddOther();
            }
        }
    }
    return true;
}

} // namespace KivWebSocketServer
