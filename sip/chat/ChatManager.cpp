#include "sip/chat/ChatManager.h"

#include "platform/KivClock.h"
#include "sip/chat/ContactTable.h"
#include "sip/chat/ServiceSubscribe.h"
#include "sip/message/SipAddress.h"
#include "sip/message/SipIdentifiers.h"
#include "syslib/KivSettings.h"

namespace KivPhoneSDK {
namespace {

using KivSystemLib::CKivSettings;

uint32_t MaxContacts() { return static_cast<uint32_t>(CKivSettings::GetInt("chat.max_contacts", 1000, 1, 100000)); }

} // namespace

CChatManager::CChatManager(CSipServiceHost& host) : host_(host), message_(host) {
    contacts_.InitHashTable(512, false);
    removed_.InitHashTable(512, false);
    tupleId_.Format("t%u%x", CSipIdentifiers::Random32() % 100000, CSipIdentifiers::Random32());
    personId_.Format("p%u%x", CSipIdentifiers::Random32() % 100000, CSipIdentifiers::Random32());
    message_.SetContactLookup([this](const CKivString& user) { return FindContact(user) != nullptr; });
}

CChatManager::~CChatManager() { Stop(); }

bool CChatManager::Setup(const SSipServiceAccount& account) {
    setUp_ = false;
    message_.Reset();
    SSipAddressParts own;
    if (!CSipAddress::Parse(account.ownAddress, own) || own.user.IsEmpty()) return false;
    CKivString host;
    int port = 5060;
    if (!CSipAddress::ParseHostPort(account.server, host, port) || host.IsEmpty()) return false;
    account_ = account;
    serverHost_ = host;
    serverPort_ = port;
    contact_.Format("<sip:%s@%s:%d>", own.user.GetText(), account.localIP.GetText(), account.localPort);
    aor_.Format("sip:%s@%s", own.user.GetText(), account.domain.GetText());
    message_.Setup(account, serverHost_, serverPort_, contact_);
    setUp_ = true;
    return true;
}

std::vector<CChatContact*> CChatManager::Contacts(const Table& table) { return ContactTableValues(table); }

void CChatManager::Put(Table& table, const CKivString& key, CChatContact* contact) { ContactTablePut(table, key, contact); }

CChatContact* CChatManager::FindContact(const CKivString& name) const { return ContactTableFind(contacts_, name); }

CChatContact* CChatManager::FindRemoved(const CKivString& callId) const { return ContactTableFind(removed_, callId); }

bool CChatManager::ChatAddContact(const CKivString& name, bool watch) {
    if (!CServiceRequest::IsValidContactName(name)) return false;
    if (FindContact(name) == nullptr && contacts_.GetCount() >= MaxContacts()) return false;
    auto* c = new CChatContact(name, account_.domain, watch);
    if (c->toText.IsEmpty() || c->requestUri.IsEmpty()) {
        delete c;
        return false;
    }
    const CKivString key = c->key;
    Put(contacts_, key, c);
    if (host_.IsRegistered()) {
        if (CChatContact* added = FindContact(name)) SubscribeContact(*added);
    }
    return true;
}

bool CChatManager::ChatFindContact(const CKivString& name) const { return FindContact(name) != nullptr; }

bool CChatManager::ChatRemoveContact(const CKivString& name) {
    CKivString key = name;
    key.MakeLower();
    auto taken = contacts_.RemoveKey(key);
    if (!taken) return true;
    CChatContact* c = *taken;
    if (!host_.IsRegistered() || !c->watch) {
        // Nothing to end on the server: the contact ends here.
        delete c;
        return true;
    }
    CKivString removalKey = c->out.callId;
    removalKey.MakeLower();
    if (removalKey.IsEmpty()) removalKey.Format("#removed-%u", ++removedSerial_);
    Put(removed_, removalKey, c);
    CChatContact* moved = nullptr;
    if (removed_.Lookup(removalKey, moved)) RemoveContact(*moved);
    return true;
}

bool CChatManager::ChatSubscribeContactAll() {
    for (CChatContact* c : Contacts(contacts_)) SubscribeContact(*c);
    return true;
}

void CChatManager::SubscribeAll(int expires) {
    if (expires == 0) UnsubscribeAll();
    else ChatSubscribeContactAll();
}

void CChatManager::UnsubscribeAll() {
    for (CChatContact* c : Contacts(contacts_)) RemoveContact(*c);
}

bool CChatManager::ChatSetMyStatus(int status) {
    myStatus_ = status;
    for (CChatContact* c : Contacts(contacts_)) {
        if (!c->done) Publish(*c, status);
    }
    return true;
}

void CChatManager::Stop() {
    for (CChatContact* c : Contacts(contacts_)) delete c;
    for (CChatContact* c : Contacts(removed_)) delete c;
    contacts_.RemoveAll();
    removed_.RemoveAll();
    message_.Reset();
    setUp_ = false;
}

void CChatManager::Report(CChatContact& c, int status) {
    if (c.done) return;
    c.status = status;
    if (CKivUserAgentEvents* events = host_.GetServiceEvents()) events->OnChatContactStatus(c.name.GetText(), status);
}

void CChatManager::SubscribeContact(CChatContact& c) {
    c.done = false;
    Subscribe(c, 3600);
}

void CChatManager::RemoveContact(CChatContact& c) {
    c.done = false;
    Subscribe(c, 0);
    Publish(c, 1);
    c.rows[CChatContact::kRowRemoval].Start(CKivString(), CKivString(), 0);
}

bool CChatManager::Subscribe(CChatContact& c, int expires, const CKivString& authorization,
                             const CKivString& proxyAuthorization) {
    if (!c.watch || !setUp_) return true;
    // An unsubscribe is needed while a subscription stands or is being set up.
    if (expires == 0 && !c.subscribed && !c.rows[CChatContact::kRowSubscribe].IsActive()) return true;
    c.removing = expires == 0;
    c.lastExpires = expires;
    SServiceSubscribe req;
    req.event = "presence";
    req.requestUri = c.requestUri;
    req.toText = c.toText;
    req.cseq = c.cseq;
    req.expires = expires;
    req.authorization = authorization;
    req.proxyAuthorization = proxyAuthorization;
    SSipOutgoing out;
    if (!BuildServiceSubscribe(c.out, req, account_, contact_, host_, serverHost_, serverPort_, out)) {
        c.error = kErrSubscribe;
        return false;
    }
    c.lastSubscribeCSeq = c.cseq++;
    c.challenged = !authorization.IsEmpty() || !proxyAuthorization.IsEmpty();
    c.rows[CChatContact::kRowSubscribe].Start(out.text, out.host, out.port);
    host_.SendSIP(out.text.GetText(), out.host.GetText(), out.port);
    return true;
}

bool CChatManager::Publish(CChatContact& c, int status) {
    if (!c.watch || !setUp_) return true;
    if (!c.watcher) {
        c.error = kErrNoWatcher;
        return false;
    }
    CKivString cseq;
    cseq.Format("%d NOTIFY", c.cseq);
    const CKivString& uri = c.in.target.IsEmpty() ? c.requestUri : c.in.target;
    CMessageSIP msg;
    bool ok = CServiceRequest::Start(msg, "NOTIFY", uri, account_.localIP, account_.localPort) &&
              msg.SetFrom(c.in.from) && msg.SetTo(c.in.to) && msg.SetCallId(c.in.callId) && msg.SetCSeq(cseq) &&
              msg.SetContact(contact_);
    const CKivString userAgent = host_.GetUserAgentText();
    if (ok && !userAgent.IsEmpty()) ok = msg.SetUserAgent(userAgent);
    ok = ok && msg.AddRoutes(c.in.routes) && msg.SetEvent("presence") && msg.SetAllow(kSipAllow) &&
         msg.SetSubscriptionState("active;expires=3600") && msg.SetContentType("application/pidf+xml") &&
         msg.SetBody(CPidfBody::Write(aor_, tupleId_, personId_, status));
    const CKivString packet = ok ? msg.ToText() : CKivString();
    if (packet.IsEmpty()) {
        c.error = kErrNotify;
        return false;
    }
    ++c.cseq;
    CKivString host;
    int port = 0;
    CServiceRequest::DialogDestination(c.in.target, c.in.routes, serverHost_, serverPort_, host, port);
    c.rows[CChatContact::kRowNotify].Start(packet, host, port);
    host_.SendSIP(packet.GetText(), host.GetText(), port);
    return true;
}

void CChatManager::Answer(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort, int status,
                          const char* reason, const CKivString& tag) {
    SSipOutgoing out;
    if (CServiceRequest::BuildResponse(request, sourceHost, sourcePort, status, reason, tag, contact_,
                                       host_.GetUserAgentText(), out))
        host_.SendSIP(out.text.GetText(), out.host.GetText(), out.port);
}

bool CChatManager::OnSipRequest(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) {
    if (!setUp_) return false;
    if (request.IsMessage()) {
        message_.OnRequest(request, sourceHost, sourcePort);
        return true;
    }
    if (request.IsNotify()) {
        const CKivString user = CServiceRequest::UserOf(request.GetFrom());
        CChatContact* c = FindContact(user);
        if (c == nullptr || !c->watch || c->out.callId.IsEmpty() || c->out.callId != request.GetCallId())
            return false;
        OnNotify(*c, request, sourceHost, sourcePort);
        return true;
    }
    if (request.IsSubscribe()) {
        if (CServiceRequest::EventPackage(request.GetEvent()) != "presence") {
            Answer(request, sourceHost, sourcePort, 489, "Bad Event", CSipIdentifiers::NewTag());
            return true;
        }
        SSipAddressParts from;
        // A watcher must be one of our contacts, of the account's own domain;
        // anyone else gets no answer at all.
        if (!CSipAddress::Parse(request.GetFrom(), from) || !from.host.EqualsNoCase(account_.domain.GetText()))
            return true;
        CChatContact* c = FindContact(from.user);
        if (c != nullptr && c->watch) OnSubscribe(*c, request, sourceHost, sourcePort);
        return true;
    }
    return false;
}

void CChatManager::OnNotify(CChatContact& c, const CMessageSIP& request, const CKivString& sourceHost,
                            int sourcePort) {
    if (!c.subscribed) {
        // A NOTIFY may overtake the 2xx of its SUBSCRIBE: when it answers our
        // SUBSCRIBE (our From tag as its To tag), it confirms the subscription.
        const CKivString ourTag = CServiceRequest::TagOf(c.out.from);
        if (c.rows[CChatContact::kRowSubscribe].IsActive() && !c.removing && !ourTag.IsEmpty() &&
            ourTag == CServiceRequest::TagOf(request.GetTo())) {
            c.rows[CChatContact::kRowSubscribe].Stop();
            c.subscribed = true;
            c.out.tag = CServiceRequest::TagOf(request.GetFrom());
            // The NOTIFY sets the dialog up: its Record-Route, in order.
            request.GetRecordRoutes(c.out.routes);
        } else {
            // The contact's Call-ID, but not our subscription's dialog.
            Answer(request, sourceHost, sourcePort, 481, "Subscription Does Not Exist", CKivString());
            return;
        }
    }
    Answer(request, sourceHost, sourcePort, 200, "OK", CKivString());
    if (c.out.tag.IsEmpty() && !c.out.from.IsEmpty() &&
        CServiceRequest::TagOf(c.out.from) == CServiceRequest::TagOf(request.GetTo()))
        c.out.tag = CServiceRequest::TagOf(request.GetFrom());
    TakeNotifyTarget(c.out, request);
    if (CServiceRequest::IsTerminated(request.GetSubscriptionState())) {
        c.subscribeBackSet = false;
        c.out.ClearKeepCallId();
        c.watcher = false;
        Report(c, kChatOffline);
        return;
    }
    const CKivString body = request.GetBody();
    if (!body.IsEmpty()) Report(c, CPidfBody::ReadContactState(body));
}

void CChatManager::OnSubscribe(CChatContact& c, const CMessageSIP& request, const CKivString& sourceHost,
                               int sourcePort) {
    if (request.GetExpires() == 0) {
        c.subscribeBackSet = false;
        c.watcher = false;
        Answer(request, sourceHost, sourcePort, 200, "OK", c.in.tag);
        return;
    }
    const CKivString toTag = CServiceRequest::TagOf(request.GetTo());
    c.watcher = true;
    c.in.tag = toTag.IsEmpty() ? CSipIdentifiers::NewTag() : toTag;
    c.in.to = request.GetFrom();
    c.in.from = request.GetTo();
    if (toTag.IsEmpty()) c.in.from += ";tag=" + c.in.tag;
    c.in.callId = request.GetCallId();
    // Our NOTIFYs go to the watcher's Contact along the Record-Route of the
    // SUBSCRIBE that set the dialog up, in its order (this side is the
    // notifier); a refresh may move the Contact, not the route set.
    if (toTag.IsEmpty()) request.GetRecordRoutes(c.in.routes);
    const CKivString target = CServiceRequest::ContactTarget(request);
    if (!target.IsEmpty() || toTag.IsEmpty()) c.in.target = target;
    Answer(request, sourceHost, sourcePort, 202, "Accepted", c.in.tag);
    Publish(c, myStatus_);
    if (request.GetCallId() != c.lastWatcherCallId) {
        c.lastWatcherCallId = request.GetCallId();
        const int64_t now = KivPlatform::ClockNowMs();
        if (!c.subscribeBackSet || now - c.subscribeBackMs > kSubscribeBackMs) {
            c.subscribeBackSet = true;
            c.subscribeBackMs = now;
            if (toTag.IsEmpty()) c.out.ClearKeepCallId();
            Subscribe(c, 3600);
        }
    }
}

bool CChatManager::OnSipResponse(const CMessageSIP& response) {
    if (!setUp_) return false;
    uint32_t number = 0;
    CKivString method;
    if (!response.GetCSeqParts(number, method)) return false;
    if (method.EqualsNoCase("MESSAGE")) return message_.OnResponse(response);
    if (method.EqualsNoCase("NOTIFY")) {
        CChatContact* c = FindContact(CServiceRequest::UserOf(response.GetTo()));
        if (c == nullptr || !c->watch || c->in.callId != response.GetCallId()) return false;
        c->rows[CChatContact::kRowNotify].Stop();
        return true;
    }
    if (!method.EqualsNoCase("SUBSCRIBE")) return false;
    CChatContact* c = FindRemoved(response.GetCallId());
    if (c == nullptr) {
        c = FindContact(CServiceRequest::UserOf(response.GetTo()));
        if (c != nullptr && (c->out.callId.IsEmpty() || c->out.callId != response.GetCallId())) c = nullptr;
    }
    if (c == nullptr || !c->watch || static_cast<int>(number) != c->lastSubscribeCSeq) return false;
    OnSubscribeResponse(*c, response);
    return true;
}

void CChatManager::OnSubscribeResponse(CChatContact& c, const CMessageSIP& response) {
    SRetransRow& row = c.rows[CChatContact::kRowSubscribe];
    const int status = response.GetStatusCode();
    if (status < 200) {
        // A provisional answer only stops the resending.
        row.answered = true;
        return;
    }
    row.Stop();
    c.lastSubscribeCSeq = 0; // the transaction is over: a repeated final answer is not ours
    if (status <= 299) {
        if (response.GetExpires() != 0) {
            c.subscribed = true;
            TakeSubscribeAnswer(c.out, response);
        } else {
            c.out.ClearKeepCallId();
            c.subscribed = false;
        }
        c.challenged = false;
        if (c.removing) c.done = true;
        return;
    }
    if ((status == 401 || status == 407) && (!c.challenged || CServiceRequest::IsStaleChallenge(response))) {
        const bool proxy = status == 407;
        const CKivString credentials =
            AnswerSubscribeChallenge(response, proxy, c.digest, account_, SubscribeRequestUri(c.out, c.requestUri));
        // The challenged request goes again as it was: an unsubscribe stays one.
        if (!credentials.IsEmpty() && Subscribe(c, c.lastExpires, proxy ? CKivString() : credentials,
                                                proxy ? credentials : CKivString()))
            return;
    }
    c.challenged = false;
    c.out.ClearKeepCallId();
    c.subscribed = false;
    if (c.removing) c.done = true;
    else Report(c, kChatUnknown);
}

void CChatManager::TickContact(CChatContact& c) {
    if (!c.watch) return;
    for (int i = 0; i < 3; ++i) {
        SRetransRow& row = c.rows[i];
        switch (row.Tick(CChatContact::kSchedule)) {
        case SRetransRow::kResend: host_.SendSIP(row.packet.GetText(), row.host.GetText(), row.port); break;
        case SRetransRow::kTimeout:
            if (i == CChatContact::kRowSubscribe) {
                c.subscribed = false;
                if (c.removing) c.done = true;
                else Report(c, kChatUnknown);
            } else if (i == CChatContact::kRowRemoval) {
                c.subscribed = false;
                c.done = true;
            }
            break;
        default: break;
        }
    }
    // The refresh comes after the rows have ticked, so that its first
    // retransmission is a whole tick after it was sent.
    if (--c.refresh <= 0 && !c.done) {
        c.refresh = CChatContact::kRefreshTicks;
        if (!c.removing) Subscribe(c, 3600);
    }
}

void CChatManager::OnTick() {
    for (CChatContact* c : Contacts(contacts_)) TickContact(*c);
    for (CChatContact* c : Contacts(removed_)) TickContact(*c);
    message_.Tick();
    auto pos = removed_.BeforeStart();
    CKivString key;
    CChatContact* c = nullptr;
    std::vector<CKivString> finished;
    while (removed_.GetNextAssoc(pos, key, c)) {
        if (c->done) finished.push_back(key);
    }
    for (const CKivString& k : finished) {
        if (auto taken = removed_.RemoveKey(k)) delete *taken;
    }
}

} // namespace KivPhoneSDK
