// Instant messages and typing notices over SIP MESSAGE: sending with
// retransmission on the one-second tick and one digest answer per challenge,
// the outcome of every message as an event, and received messages answered
// and reported once even when the sender repeats them.
#pragma once
#include <deque>
#include <functional>

#include "sip/chat/ServiceRequest.h"
#include "sip/chat/SipServiceHost.h"
#include "sip/digest/DigestAuth.h"
#include "sip/message/MessageSIP.h"
#include "syslib/KivStringHash.h"

namespace KivPhoneSDK {

class CChatMessage {
public:
    enum Kind : int { kKindText = 101, kKindHtml = 102, kKindTyping = 103 };
    // Sent at once and again 1, 3, 5, 9 and 13 ticks later; fails at tick 14.
    static constexpr int kSchedule[] = {0, 2, 4, 8, 12, -1};
    static constexpr int kReceivedLifetime = 120;

    explicit CChatMessage(CSipServiceHost& host);
    ~CChatMessage();
    CChatMessage(const CChatMessage&) = delete;
    CChatMessage& operator=(const CChatMessage&) = delete;

    // Takes the account's texts and starts afresh: a new From tag and Call-ID
    // at the next send, no pending or remembered messages. serverHost and
    // serverPort are where MESSAGEs go; contact is the Contact of answers.
    void Setup(const SSipServiceAccount& account, const CKivString& serverHost, int serverPort,
               const CKivString& contact);
    // Forgets the identity, the pending messages and the received ones.
    void Reset();
    // Tells whether a user name is one of the manager's contacts.
    void SetContactLookup(std::function<bool(const CKivString&)> isContact) { isContact_ = std::move(isContact); }

    // type 101 sends text/plain, any other text/html. False when nothing was
    // sent: no set-up, a bad contact name, an over-long text or a build failure.
    bool SendText(const CKivString& contact, const CKivString& text, int type, int userValue);
    bool SendTyping(const CKivString& contact, int userValue);

    // A response to a MESSAGE; true when it answered one of ours.
    bool OnResponse(const CMessageSIP& response);
    // A received MESSAGE: always answered 200, reported once.
    void OnRequest(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort);
    void Tick();

    int GetPendingCount() const { return static_cast<int>(pending_.GetCount()); }
    const CKivString& GetCallId() const { return callId_; }
    const CKivString& GetFrom() const { return from_; }

private:
    struct SPending {
        int cseq = 0;
        SRetransRow row;
        int userValue = 0;
        int kind = kKindText;
        CKivString text;
        CKivString contact;
        bool challenged = false; // this MESSAGE already carries credentials
    };

    bool Send(const CKivString& contact, const CKivString& authorization, const CKivString& proxyAuthorization,
              const CKivString& text, int kind, int userValue, bool challenged);
    void Finish(SPending* record, int status, const char* reason);
    void ClearPending();
    void Remember(const CKivString& key);

    CSipServiceHost& host_;
    SSipServiceAccount account_;
    CKivString serverHost_;
    int serverPort_ = 0;
    CKivString contact_;
    bool setUp_ = false;
    int cseq_ = 1;
    CKivString callId_;
    CKivString from_;
    KivSystemLib::CKivStringHash<SPending*> pending_; // by CSeq number
    KivSystemLib::CKivStringHash<int> received_;      // "cseq-callid" -> tick of arrival
    std::deque<std::pair<CKivString, long long>> receivedOrder_;
    long long ticks_ = 0;
    CDigestAuth digest_;
    std::function<bool(const CKivString&)> isContact_;
};

} // namespace KivPhoneSDK
