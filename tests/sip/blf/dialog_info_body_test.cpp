// The busy-lamp state read from dialog-info and PIDF NOTIFY bodies.
#include <gtest/gtest.h>

#include "sip/blf/DialogInfoBody.h"

namespace KivPhoneSDK {
namespace {

// Only the opening tag is kept here. Dialogs adds the children and the closing tag, so the text is
// not well-formed XML until it has passed through there.
constexpr const char* kHead = "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
                              "version=\"3\" state=\"full\" entity=\"sip:1002@example.com\">";

std::string Dialogs(const std::string& inner) { return std::string(kHead) + inner + "</dialog-info>"; }
// Takes the inner markup, not a bare state word, so a row can vary the state element itself: its
// case, its attributes or the blanks around its value.
std::string Dialog(const std::string& state) {
    return "<dialog id=\"d1\" direction=\"initiator\">" + state + "</dialog>";
}

// The rows pin an order of precedence as well as single values. A live dialog outweighs an ended
// one wherever it stands: terminated followed by confirmed gives kLampBusy, not the kLampIdle of
// the first. A note outweighs the dialogs, so Ready above a confirmed dialog gives kLampIdle. The
// last rows break off inside a tag or value, where the reader must settle for kLampUnknown.
TEST(DialogInfoBody, ReadsDialogStates) {
    struct Case {
        const char* name;
        // An owned string, since most rows are put together at run time and c_str() needs storage
        // that lasts through the loop.
        std::string body;
        int state;
    } cases[] = {
        {"no dialog", Dialogs(""), kLampUnknown},
        {"terminated", Dialogs(Dialog("<state>terminated</state>")), kLampIdle},
        {"early", Dialogs(Dialog("<state>early</state>")), kLampBusy},
        {"confirmed", Dialogs(Dialog("<state>confirmed</state>")), kLampBusy},
        {"unknown", Dialogs(Dialog("<state>unknown</state>")), kLampUnavailable},
        {"trying is not a named state", Dialogs(Dialog("<state>trying</state>")), kLampUnknown},
        {"upper case", Dialogs(Dialog("<STATE>CONFIRMED</STATE>")), kLampBusy},
        {"attributes on state", Dialogs(Dialog("<state event=\"remote-bye\" code=\"200\">terminated</state>")),
         kLampIdle},
        {"attributes on a busy state", Dialogs(Dialog("<state event=\"replaced\">confirmed</state>")), kLampBusy},
        {"blanks around the value", Dialogs(Dialog("<state>\n  early \n</state>")), kLampBusy},
        {"ended dialog listed first, live one after",
         Dialogs(Dialog("<state>terminated</state>") + Dialog("<state>confirmed</state>")), kLampBusy},
        {"ringing dialog after an ended one",
         Dialogs(Dialog("<state>terminated</state>") + Dialog("<state>early</state>")), kLampBusy},
        {"a longer element name is not a state", Dialogs("<statement>confirmed</statement>"), kLampUnknown},
        {"empty state element", Dialogs("<state/><x>confirmed</state>"), kLampUnknown},
        {"note on the phone wins", Dialogs("<note>On the Phone</note>" + Dialog("<state>terminated</state>")),
         kLampBusy},
        {"note ready", Dialogs("<note>Ready</note>" + Dialog("<state>confirmed</state>")), kLampIdle},
        {"note unavailable", Dialogs("<note>unavailable</note>"), kLampUnavailable},
        {"pidf closed under dialog", "<basic>closed</basic>", kLampUnavailable},
        {"unterminated start tag", "<state", kLampUnknown},
        {"unterminated value", "<state>confirmed", kLampUnknown},
        {"empty", "", kLampUnknown},
    };
    // The event stays "dialog" for the whole table, so the pidf row shows that a basic element is
    // read under that event too.
    for (const Case& c : cases) EXPECT_EQ(CDialogInfoBody::Read(c.body.c_str(), "dialog"), c.state) << c.name;
}

// The event argument picks the reading rules. Its case does not matter and parameters after a
// semicolon are allowed, as Presence and presence;id=7 show. A lone confirmed state gives
// kLampIdle under presence but kLampBusy under dialog;sla. Within presence bodies a ready note
// beats busy, an on-the-phone note beats open, and away beats closed.
TEST(DialogInfoBody, ReadsPresenceBodiesWhenTheEventIsPresence) {
    struct Case {
        const char* name;
        const char* event;
        const char* body;
        int state;
    } cases[] = {
        {"open", "presence", "<basic>open</basic>", kLampIdle},
        {"closed", "presence", "<basic>closed</basic>", kLampUnavailable},
        {"busy", "presence", "<rpid:busy/>", kLampBusy},
        {"away counts as idle", "presence", "<rpid:away/><basic>closed</basic>", kLampIdle},
        {"on the phone", "Presence", "<rpid:on-the-phone/>", kLampBusy},
        {"note on the phone", "presence;id=7", "<note>on the phone</note><basic>open</basic>", kLampBusy},
        {"note ready beats busy", "presence", "<note>ready</note><rpid:busy/>", kLampIdle},
        {"dialog states are not read", "presence", "<state>confirmed</state>", kLampIdle},
        {"other event reads dialog", "dialog;sla", "<state>confirmed</state>", kLampBusy},
    };
    for (const Case& c : cases) EXPECT_EQ(CDialogInfoBody::Read(c.body, c.event), c.state) << c.name;
}

} // namespace
} // namespace KivPhoneSDK
