#include "frontend/session/KivParamListJSON.h"

namespace KivWebSocketServer {

using KivSystemLib::CKivString;

CParamParseJSON::CParamParseJSON(const char* text) : type_(kTypeText), text_(text) {}
CParamParseJSON::CParamParseJSON(int32_t number) : type_(kTypeInt), number_(number) {}
CParamParseJSON::CParamParseJSON(bool flag) : type_(kTypeBool), flag_(flag) {}
CParamParseJSON* CParamParseJSON::Other() { return new CParamParseJSON(); }

CParamListJSON::~CParamListJSON() { RemoveAll(); }

void CParamListJSON::AddText(const char* text) { list_.AddTail(new CParamParseJSON(text)); }
void CParamListJSON::AddInt(int32_t number) { list_.AddTail(new CParamParseJSON(number)); }
void CParamListJSON::AddBool(bool flag) { list_.AddTail(new CParamParseJSON(flag)); }
void CParamListJSON::AddOther() { list_.AddTail(CParamParseJSON::Other()); }

void CParamListJSON::Record(Failure why, int index) {
    if (failure_ != Failure::None) return;
    failure_ = why;
    failedIndex_ = index;
}

CParamParseJSON* CParamListJSON::Front(int type) {
    const KivSystemLib::CKivPtrList::Node* head = list_.GetHead();
    if (head == nullptr) {
        Record(Failure::Missing, taken_);
        return nullptr;
    }
    auto* param = static_cast<CParamParseJSON*>(head->data);
    if (param->GetType() == type) return param;
    Record(Failure::WrongType, taken_);
    return nullptr;
}

void CParamListJSON::FreeFront() {
    delete static_cast<CParamParseJSON*>(list_.RemoveHead());
    ++taken_;
}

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

bool CParamListJSON::PopOptionalString(CKivString& text) { return list_.GetHead() != nullptr && PopString(text); }

bool CParamListJSON::PopOptionalInt(int32_t& number) { return list_.GetHead() != nullptr && PopInt(number); }

void CParamListJSON::RefuseLast(Failure why) { Record(why, taken_ - 1); }

bool CParamListJSON::DropFront() {
    if (list_.GetHead() == nullptr) return false;
    FreeFront();
    return true;
}

void CParamListJSON::RemoveAll() {
    while (list_.GetHead() != nullptr) {
        delete static_cast<CParamParseJSON*>(list_.RemoveHead());
    }
}

} // namespace KivWebSocketServer
