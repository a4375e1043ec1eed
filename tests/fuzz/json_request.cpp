// Feeds arbitrary bytes to the browser request reader. Every request that is
// read is written back as an event, which must be a JSON object in valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frontend/session/KivRapidJSON.h"

#include "frontend/session/KivSocketJSON.h"

using KivSystemLib::CKivPtrList;
using KivSystemLib::CKivString;
using KivWebSocketServer::CParamBuildJSON;
using KivWebSocketServer::CParamListJSON;
using KivWebSocketServer::CSocketJSON;

namespace {

class EchoSocket : public CSocketJSON {
public:
    void OnFunctionCall(const CKivString& funcName, const CKivString& sessionId,
                        CParamListJSON& params) override {
        auto* list = new CKivPtrList;
        CParamBuildJSON::AddText(*list, sessionId.GetText());
        for (;;) {
            CKivString text;
            int32_t number = 0;
            bool flag = false;
            if (params.PopString(text)) {
                CParamBuildJSON::AddText(*list, text.GetText());
            } else if (params.PopInt(number)) {
                CParamBuildJSON::AddInt(*list, number);
            } else if (params.PopBool(flag)) {
                CParamBuildJSON::AddBool(*list, flag);
            } else if (!params.DropFront()) {
                break;  // empty; an element of no usable type is dropped
            }
        }
        if (params.GetCount() != 0) std::abort();

        CKivString event = BuildEvent(funcName.GetText(), list);
        if (list->GetCount() != 0) std::abort();
        FreeParamList(list);

        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(event.GetText());
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("EventName") ||
            !doc.HasMember("EventParam")) {
            std::abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EchoSocket socket;
    socket.ReceiveText(reinterpret_cast<const char*>(data), size);
    return 0;
}
