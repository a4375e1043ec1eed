// The JSON of the gateway's WebSocket protocol as the benchmarks' browsers
// speak it: a call is {"FuncName":..., "FuncParam":[...]}, an event
// {"EventName":..., "EventParam":[...]}.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

namespace HostBench {

// Builds one call: JsonCall("Initialize").Text("Bench").Int(5060).Done().
class JsonCall {
public:
    explicit JsonCall(const char* function) : writer_(buffer_) {
        writer_.StartObject();
        writer_.Key("FuncName");
        writer_.String(function);
        writer_.Key("FuncParam");
        writer_.StartArray();
    }
    JsonCall& Text(const std::string& text) {
        writer_.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
        return *this;
    }
    JsonCall& Int(int value) {
        writer_.Int(value);
        return *this;
    }
    std::string Done() {
        writer_.EndArray();
        writer_.EndObject();
        return buffer_.GetString();
    }

private:
    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

// One event: its name and its parameters as texts (numbers in decimal).
struct GatewayEvent {
    std::string name;
    std::vector<std::string> params;

    // False when text is no event.
    bool Parse(const std::string& text) {
        rapidjson::Document d;
        if (d.Parse(text.c_str(), text.size()).HasParseError() || !d.IsObject()) return false;
        const auto n = d.FindMember("EventName");
        if (n == d.MemberEnd() || !n->value.IsString()) return false;
        name = n->value.GetString();
        params.clear();
        const auto p = d.FindMember("EventParam");
        if (p != d.MemberEnd() && p->value.IsArray()) {
            for (const auto& v : p->value.GetArray()) {
                if (v.IsString()) params.emplace_back(v.GetString(), v.GetStringLength());
                else if (v.IsInt64()) params.push_back(std::to_string(v.GetInt64()));
                else if (v.IsBool()) params.push_back(v.GetBool() ? "true" : "false");
                else params.emplace_back();
            }
        }
        return true;
    }
    // The first parameter that is an SDP, "" when none is.
    std::string Sdp() const {
        for (const std::string& p : params)
            if (p.rfind("v=0", 0) == 0) return p;
        return "";
    }
    // An event that ends the step a browser waits for in failure.
    bool IsError() const { return name == "OnKivErrorMsg"; }
};

} // namespace HostBench
