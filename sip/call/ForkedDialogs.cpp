#include "sip/call/ForkedDialogs.h"

#include "sip/message/SipAddress.h"

namespace KivPhoneSDK {
namespace {

// The URI of a route or contact entry, without its angle brackets.
CKivString RouteUri(const CKivString& entry) {
    int start = entry.Find("<");
    start = start < 0 ? 0 : start + 1;
    int end = entry.Find(">", start);
    if (end < 0) end = entry.GetLength();
    return end > start ? entry.Mid(start, end - start) : CKivString();
}

// One request of the dialog the 2xx set up: Request-URI, Route and
// destination after the route set (loose routing; a strict first router
// becomes the Request-URI and the Contact goes to the end), From, To,
// Call-ID, CSeq and Via.
bool BuildInDialog(const CMessageSIP& ok, const CForkedDialogs::SLocal& local, const char* method,
                   const CKivString& cseq, const CKivString& branch, SSipOutgoing& out) {
    out = SSipOutgoing();
    const CKivString contact = ok.GetContact();
    if (contact.IsEmpty()) return false;
    CKivStringList recorded, routes;
    ok.GetRecordRoutes(recorded);
    // The caller's route set is the Record-Route in reverse order.
    for (auto* n = recorded.GetTail(); n != nullptr; n = n->prev) routes.AddTail(n->text.GetText());
    CKivString target = CSipAddress::ToPlainSipUri(contact);
    CKivString hop = contact;
    if (routes.GetHead() != nullptr) {
        hop = routes.GetHead()->text;
        CKivString first = RouteUri(routes.GetHead()->text);
        first.MakeLower();
        if (first.Find(";lr") < 0) {
            target = RouteUri(routes.GetHead()->text);
            CKivStringList rest;
            for (auto* n = routes.GetHead()->next; n != nullptr; n = n->next) rest.AddTail(n->text.GetText());
            rest.AddTail(contact.GetText());
            routes.Copy(rest);
        }
    }
    if (target.IsEmpty() || !CSipAddress::ParseHostPort(hop, out.host, out.port)) return false;
    CMessageSIP msg;
    if (!msg.Create() || !msg.SetMethod(method) || !msg.SetRequestUri(target)) return false;
    if (!local.userAgent.IsEmpty() && !msg.SetUserAgent(local.userAgent)) return false;
    if (routes.GetCount() > 0 && !msg.AddRoutes(routes)) return false;
    if (!msg.SetFrom(local.from) || !msg.SetTo(ok.GetTo()) || !msg.SetCallId(local.callId)) return false;
    if (!msg.SetCSeq(cseq) || !msg.AddVia("2.0", "UDP", local.host, local.port, branch)) return false;
    if (!msg.SetMaxForwards("70")) return false;
    out.text = msg.ToText();
    msg.ReleaseMessage();
    return !out.text.IsEmpty();
}

} // namespace

bool CForkedDialogs::OnSuccess(const CMessageSIP& ok, const SLocal& local, SSipOutgoing& ack, SSipOutgoing& bye) {
    ack = SSipOutgoing();
    bye = SSipOutgoing();
    const CKivString tag = ok.GetToTag();
    uint32_t number = 0;
    CKivString method;
    if (tag.IsEmpty() || !ok.GetCSeqParts(number, method) || number == UINT32_MAX) return false;
    CKivString cseq;
    cseq.Format("%u ACK", number);
    if (!BuildInDialog(ok, local, "ACK", cseq, CSIP::NewBranch(), ack)) return false;
    for (const SDialog& d : dialogs_)
        if (d.toTag == tag) return true;  // a retransmission: its BYE went already
    SDialog dialog;
    dialog.toTag = tag;
    dialog.byeBranch = CSIP::NewBranch();
    cseq.Format("%u BYE", number + 1);
    if (!BuildInDialog(ok, local, "BYE", cseq, dialog.byeBranch, bye)) {
        bye = SSipOutgoing();
        return true;
    }
    if (dialogs_.size() >= kMaxDialogs) dialogs_.erase(dialogs_.begin());
    dialogs_.push_back(dialog);
    return true;
}

CKivString CForkedDialogs::ByeKey(const CMessageSIP& response) const {
    const CKivString branch = response.GetTopViaBranch();
    const CKivString tag = response.GetToTag();
    for (const SDialog& d : dialogs_)
        if (!branch.IsEmpty() && d.byeBranch == branch && d.toTag == tag) return "forked-bye-" + tag;
    return CKivString();
}

} // namespace KivPhoneSDK
