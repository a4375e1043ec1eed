// PIDF and typing-notice documents: what a received body reports and the
// exact documents we send.
#include <gtest/gtest.h>

#include "sip/chat/IsComposingBody.h"
#include "sip/chat/PidfBody.h"

namespace KivPhoneSDK {
namespace {

TEST(PidfBody, ReadsTheContactStateFirstMatchWins) {
    struct Case {
        const char* name;
        const char* body;
        int state;
    } cases[] = {
        {"plain open", "<presence><tuple><status><basic>open</basic></status></tuple></presence>", kChatOnline},
        {"closed", "<tuple><status><basic>closed</basic></status></tuple>", kChatOffline},
        {"closed upper case", "<BASIC>CLOSED</BASIC>", kChatOffline},
        {"away", "<rpid:activities><rpid:away/></rpid:activities>", kChatAway},
        {"on the phone", "<rpid:on-the-phone/>", kChatOnThePhone},
        {"busy", "<rpid:busy/>", kChatBusy},
        {"busy beats away", "<rpid:away/><rpid:busy/>", kChatBusy},
        {"away beats on the phone", "<rpid:on-the-phone/><rpid:away/>", kChatAway},
        {"activity beats closed", "<basic>closed</basic><rpid:on-the-phone/>", kChatOnThePhone},
        {"other prefix is not read", "<r:busy/>", kChatOnline},
        {"spaced basic is not read", "<basic> closed </basic>", kChatOnline},
        {"empty", "", kChatOnline},
        {"garbage", "\x01\xff<<<>>>", kChatOnline},
    };
    for (const Case& c : cases) EXPECT_EQ(CPidfBody::ReadContactState(c.body), c.state) << c.name;
}

TEST(PidfBody, WritesTheOwnStatusDocument) {
    struct Case {
        int status;
        const char* activity;
        const char* basic;
    } cases[] = {{1, "unknown", "closed"}, {2, "away", "open"},    {3, "on-the-phone", "open"},
                 {4, "busy", "open"},      {0, "unknown", "open"}, {99, "unknown", "open"}};
    for (const Case& c : cases) {
        const std::string expected =
            std::string("<?xml version='1.0' encoding='UTF-8'?><presence xmlns='urn:ietf:params:xml:ns:pidf' "
                        "xmlns:dm='urn:ietf:params:xml:ns:pidf:data-model' "
                        "xmlns:rpid='urn:ietf:params:xml:ns:pidf:rpid' xmlns:c='urn:ietf:params:xml:ns:pidf:cipid' "
                        "entity='sip:1001@example.com'><tuple id='t1a'><status><basic>") +
            c.basic + "</basic></status></tuple><dm:person id='p2b'><rpid:activities><rpid:" + c.activity +
            "/></rpid:activities></dm:person></presence>";
        EXPECT_EQ(CPidfBody::Write("sip:1001@example.com", "t1a", "p2b", c.status).GetText(), expected)
            << c.status;
    }
}

TEST(PidfBody, EscapesTheEntitySoItCannotBreakTheDocument) {
    const CKivString doc = CPidfBody::Write("sip:a'b<c>&\"d@x", "t", "p", 2);
    EXPECT_NE(doc.Find("entity='sip:a&apos;b&lt;c&gt;&amp;&quot;d@x'"), -1);
    // What a watcher reads back is the published activity, not an injected one.
    EXPECT_EQ(CPidfBody::ReadContactState(doc), kChatAway);
}

TEST(IsComposingBody, ActiveDocumentIsExact) {
    EXPECT_STREQ(CIsComposingBody::WriteActive().GetText(),
                 "<?xml version='1.0' encoding='UTF-8'?>\n"
                 "<isComposing xmlns='urn:ietf:params:xml:ns:im-iscomposing'\n"
                 "  xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\n"
                 "    <state>active</state>\n"
                 "    <contenttype>text/html</contenttype>\n"
                 "    <refresh>10</refresh>\n"
                 "\r</isComposing>");
    EXPECT_EQ(CIsComposingBody::Read(CIsComposingBody::WriteActive()), CIsComposingBody::kActive);
}

TEST(IsComposingBody, ReadsTheStateWithCase) {
    struct Case {
        const char* body;
        int state;
    } cases[] = {
        {"<isComposing><state>active</state></isComposing>", CIsComposingBody::kActive},
        {"<isComposing><state>idle</state></isComposing>", CIsComposingBody::kIdle},
        {"<state>idle</state><state>active</state>", CIsComposingBody::kActive},
        {"<state>Active</state>", CIsComposingBody::kNone},
        {"<STATE>idle</STATE>", CIsComposingBody::kNone},
        {"<state> active </state>", CIsComposingBody::kNone},
        {"", CIsComposingBody::kNone},
    };
    for (const Case& c : cases) EXPECT_EQ(CIsComposingBody::Read(c.body), c.state) << c.body;
}

} // namespace
} // namespace KivPhoneSDK
