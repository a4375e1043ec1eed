#include "sip/chat/ServiceSubscribe.h"

#include "sip/message/SipIdentifiers.h"

namespace KivPhoneSDK {

CKivString BuildServiceSubscribe(SSubscriptionRecord& record, const SServiceSubscribe& req,
                                 const SSipServiceAccount& account, const CKivString& contact,
                                 CSipServiceHost& host) {
    if (record.callId.IsEmpty()) record.callId = CSipIdentifiers::NewCallId() + "@" + account.localIP;
    if (record.from.IsEmpty() || record.tag.IsEmpty()) {
        if (record.from.IsEmpty()) record.from = account.ownAddress + ";tag=" + CSipIdentifiers::NewTag();
        record.to = req.toText;
    } else {
        record.to = req.toText + ";tag=" + record.tag;
    }
    CKivString cseq;
    cseq.Format("%d SUBSCRIBE", req.cseq);
    CMessageSIP msg;
    bool ok = CServiceRequest::Start(msg, "SUBSCRIBE", req.requestUri, account.localIP, account.localPort) &&
              msg.SetFrom(record.from) && msg.SetTo(record.to) && msg.SetCallId(record.callId) &&
              msg.SetCSeq(cseq) && msg.SetContact(contact);
    const CKivString userAgent = host.GetUserAgentText();
    if (ok && !userAgent.IsEmpty()) ok = msg.SetUserAgent(userAgent);
    ok = ok && msg.AddRoutes(record.routes) && msg.SetExpires(req.expires) && msg.SetEvent(req.event) &&
         msg.SetAllow(kServiceAllow);
    if (ok && req.expires != 0) ok = msg.SetAccept(kServiceAccept);
    if (ok && !req.proxyAuthorization.IsEmpty()) ok = msg.SetProxyAuthorization(req.proxyAuthorization);
    else if (ok && !req.authorization.IsEmpty()) ok = msg.SetAuthorization(req.authorization);
    return ok ? msg.ToText() : CKivString();
}

CKivString AnswerSubscribeChallenge(const CMessageSIP& response, bool proxy, CDigestAuth& digest,
                                    const SSipServiceAccount& account, const CKivString& requestUri) {
    SDigestChallenge challenge;
    const bool read = proxy ? response.GetProxyAuthenticate(challenge) : response.GetWwwAuthenticate(challenge);
    SDigestResponse answer;
    CKivString credentials;
    if (read && digest.Compute(account.login, account.password, "SUBSCRIBE", requestUri, challenge.realm,
                               challenge.qop, challenge.nonce, challenge.opaque, answer))
        credentials = CDigestAuth::MakeCredentialsText(account.login, challenge.realm, challenge.nonce, requestUri,
                                                       answer.cnonce, answer.nonceCount, challenge.opaque,
                                                       challenge.qop, answer.response);
    return credentials;
}

} // namespace KivPhoneSDK
