// One event text of the browser session written out for comparison.
#pragma once

#include <rapidjson/document.h>

#include <string>

namespace KivSessionTest {

// "Name(s:text,i:-3,u:7,b:true)" from an event text; "" when it is not one.
inline std::string DescribeEvent(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("EventName") || !d["EventName"].IsString()) return "";
    auto member = d.MemberBegin();
    if (std::string(member->name.GetString()) != "EventName") return "";
    std::string s = std::string(d["EventName"].GetString()) + "(";
    if (d.HasMember("EventParam")) {
        bool first = true;
        for (const auto& v : d["EventParam"].GetArray()) {
            s += first ? "" : ",";
            first = false;
            if (v.IsString()) s += "s:" + std::string(v.GetString(), v.GetStringLength());
            else if (v.IsBool()) s += std::string("b:") + (v.GetBool() ? "true" : "false");
            else if (v.IsInt()) s += "i:" + std::to_string(v.GetInt());
            else if (v.IsUint64()) s += "u:" + std::to_string(v.GetUint64());
            else s += "?";
        }
    }
    return s + ")";
}

} // namespace KivSessionTest
