#include "frontend/session/KivBuildJSON.h"

#include <cstring>
#include <string>

#include "frontend/session/KivRapidJSON.h"

namespace KivWebSocketServer {

using KivSystemLib::CKivPtrList;
using KivSystemLib::CKivString;

CParamBuildJSON::CParamBuildJSON(const char* text) : type_(kTypeText) {
    value_.text = nullptr;
    if (text != nullptr) {
        size_t n = std::strlen(text);
        value_.text = static_cast<char*>(KivSystemLib::AllocZeroed(n));
        if (value_.text != nullptr) std::memcpy(value_.text, text, n);
    }
}

CParamBuildJSON::CParamBuildJSON(int type, uint64_t number) : type_(type) {
    if (type_ == kTypeText) {
        value_.text = nullptr; // a text is only ever made from a text
    } else {
        value_.number = number;
    }
}

CParamBuildJSON::~CParamBuildJSON() {
    if (type_ == kTypeText) KivSystemLib::FreeAndNull(value_.text);
}

void CParamBuildJSON::AddText(CKivPtrList& list, const char* text) {
    list.AddTail(new CParamBuildJSON(text));
}
void CParamBuildJSON::AddInt(CKivPtrList& list, int32_t number) {
    list.AddTail(new CParamBuildJSON(kTypeInt, static_cast<uint64_t>(static_cast<int64_t>(number))));
}
void CParamBuildJSON::AddUInt(CKivPtrList& list, uint32_t number) {
    list.AddTail(new CParamBuildJSON(kTypeUInt, number));
}
void CParamBuildJSON::AddUInt64(CKivPtrList& list, uint64_t number) {
    list.AddTail(new CParamBuildJSON(kTypeUInt64, number));
}
void CParamBuildJSON::AddBool(CKivPtrList& list, bool flag) {
    list.AddTail(new CParamBuildJSON(kTypeBool, flag ? 1 : 0));
}

namespace {

// Copies text into out with each invalid UTF-8 sequence replaced by U+FFFD:
// one replacement for every maximal prefix of a well-formed sequence, and one
// for every byte that cannot start one (overlong forms, surrogates and values
// above U+10FFFF are invalid).
void AppendValidUtf8(const char* text, std::string& out) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t n = std::strlen(text);
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the next byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0; // no overlong forms
            if (b == 0xED) hi = 0x9F; // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90; // no overlong forms
            if (b == 0xF4) hi = 0x8F; // nothing above U+10FFFF
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t j = i + 1;
        int got = 0;
        while (got < need && j < n && s[j] >= lo && s[j] <= hi) {
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(text + i, j - i);
        } else {
            out += kReplacement; // the byte at j (if any) starts afresh
        }
        i = j;
    }
}

template <typename Writer>
void WriteText(Writer& writer, const char* text) {
    std::string valid;
    if (text != nullptr) AppendValidUtf8(text, valid);
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

} // namespace

CKivString CBuildJSON::BuildEvent(const char* name, CKivPtrList* params) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    writer.StartObject();
    writer.Key("EventName");
    WriteText(writer, name);
    if (params != nullptr && params->GetCount() != 0) {
        writer.Key("EventParam");
        writer.StartArray();
        while (params->GetHead() != nullptr) {
            auto* param = static_cast<CParamBuildJSON*>(params->RemoveHead());
            if (param == nullptr) continue; // an empty slot: nothing to write
            uint64_t number = param->GetNumber();
            switch (param->GetType()) {
            case CParamBuildJSON::kTypeText:
                WriteText(writer, param->GetText());
                break;
            case CParamBuildJSON::kTypeInt:
                writer.Int(static_cast<int32_t>(static_cast<uint32_t>(number)));
                break;
            case CParamBuildJSON::kTypeUInt:
                writer.Uint(static_cast<uint32_t>(number));
                break;
            case CParamBuildJSON::kTypeUInt64:
                writer.Uint64(number);
                break;
            case CParamBuildJSON::kTypeBool:
                writer.Bool(number != 0);
                break;
            default:
                break; // unknown type: dropped
            }
            delete param;
        }
        writer.EndArray();
    }
    writer.EndObject();
    return CKivString(buffer.GetString());
}

void CBuildJSON::FreeParamList(CKivPtrList* params) {
    if (params == nullptr) return;
    while (params->GetHead() != nullptr) delete static_cast<CParamBuildJSON*>(params->RemoveHead());
    delete params;
}

} // namespace KivWebSocketServer
