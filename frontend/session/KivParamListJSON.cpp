#include "frontend/session/KivParamListJSON.h"

namespace KivWebSocketServer {

using KivSystemLib::CKivString;

CParamParseJSON::CParamParseJSON(const char* text) : type_(kTypeText), text_(text) {}
CParamParseJSON::CParamParseJSON(int32_t number) : type_(kTypeInt), number_(number) {}
CParamParseJSON::CParamParseJSON(bool flag) : type_(kTypeBool), flag_(flag) {}

CParamListJSON::~CParamListJSON() { RemoveAll(); }

void CParamListJSON::AddText(const char* text) { list_.AddTail(new CParamParseJSON(text)); }
void CParamListJSON::AddInt(int32_t number) { list_.AddTail(new CParamParseJSON(number)); }
void CParamListJSON::AddBool(bool flag) { list_.AddTail(new CParamParseJSON(flag)); }

CParamParseJSON* CParamListJSON::Front(int type) const {
    const KivSystemLib::CKivPtrList::Node* head = list_.GetHead();
    if (head == nullptr) return nullptr;
    auto* param = static_cast<CParamParseJSON*>(head->data);
    return param->GetType() == type ? param : nullptr;
}

void CParamListJSON::FreeFront() { delete static_cast<CParamParseJSON*>(list_.RemoveHead()); }

bool CParamListJSON::PopString(CKivString& text) {
    CParamParseJSON* param = Front(CParamParseJSON::kTypeText);
    if (param == nullptr) return false;
    text = param->GetText();
    FreeFront();
    return true;
}

bool CParamListJSON::PopInt(int32_t& number) {
    CParamParseJSON* param = Front(CParamParseJSON::kTypeInt);
    if (param == nullptr) return false;
    number = param->GetInt();
    FreeFront();
    return true;
}

bool CParamListJSON::PopBool(bool& flag) {
    CParamParseJSON* param = Front(CParamParseJSON::kTypeBool);
    if (param == nullptr) return false;
    flag = param->GetBool();
    FreeFront();
    return true;
}

void CParamListJSON::RemoveAll() {
    while (list_.GetHead() != nullptr) FreeFront();
}

} // namespace KivWebSocketServer
