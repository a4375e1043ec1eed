// What the user-agent core hands to the parts that own SIP dialogs and
// subscriptions. The core screens every received datagram and routes it; the
// parts below do the rest of the work.
//
// CCallSIPHandler is implemented by the call object next to CCallObject (the
// core finds it on a line's or pending call's object by cross-casting). The
// core calls it only for requests and responses that belong to the call:
//  - in-dialog requests (BYE, re-INVITE, INFO, REFER, NOTIFY, ACK) only when
//    their Call-ID and both tags equal the dialog's;
//  - responses only when the call itself sent the request (its Via branch and
//    CSeq), so an unanswered incoming call never sees a response;
//  - CANCEL only while the call's INVITE is still unanswered, and only when
//    Call-ID, From tag and the INVITE's branch all match.
// The core answers 481 for in-dialog requests that match no dialog, and
// raises OnIncomingCallEnded itself whenever it ends a pending call.
//
// CSipServiceSink is the chat-and-presence manager and the busy-lamp
// manager: they own SUBSCRIBE, their NOTIFYs, MESSAGE and the responses to
// what they sent.
#pragma once

#include <cstdint>

#include "sip/message/MessageSIP.h"
#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

class CCallSIPHandler {
public:
    // Dialog identity: the call's Call-ID, its own tag (To of requests that
    // reach it) and the far end's tag (From of requests that reach it).
    virtual CKivString GetDialogCallId() const = 0;
    virtual CKivString GetLocalTag() const = 0;
    virtual CKivString GetRemoteTag() const = 0;
    // The Via branch of the INVITE that created the call (incoming calls).
    virtual CKivString GetInviteBranch() const = 0;
    // True when this call sent the request that a response with this top-Via
    // branch and CSeq answers.
    virtual bool OwnsTransaction(const CKivString& branch, uint32_t cseqNumber, const CKivString& method) const = 0;

    // A new incoming call: the account it answers for.
    virtual void ResetForCall(const CKivString& localHost, int localPort, const CKivString& server,
                              const CKivString& login, const CKivString& password) = 0;
    // Any request with a pending call's Call-ID, before the core screens it:
    // false stops the core from handling it further.
    virtual bool ValidateRequest(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) = 0;
    // An INVITE (first, retransmitted or in-dialog).
    virtual void OnInvite(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) = 0;
    virtual void OnAck(const CMessageSIP& request) = 0;
    // A CANCEL of the pending INVITE: the call answers it 200 and the INVITE
    // 487.
    virtual void OnCancel(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) = 0;
    // BYE, INFO, REFER and NOTIFY of an established dialog; the call answers.
    virtual void OnInDialogRequest(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) = 0;
    // A pending call that the core ends (the caller's BYE, or no answer in
    // time): the call answers its INVITE with status and reason and stops
    // ringing.
    virtual void EndPending(int status, const char* reason) = 0;
    // A response to a request the call sent.
    virtual void OnResponse(const CMessageSIP& response) = 0;

protected:
    ~CCallSIPHandler() = default;
};

class CSipServiceSink {
public:
    // Each answers true when it took the message.
    virtual bool OnSipRequest(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) = 0;
    virtual bool OnSipResponse(const CMessageSIP& response) = 0;
    // The core's one-second tick.
    virtual void OnTick() = 0;
    // The account is (re-)registered: subscribe every contact anew.
    virtual void SubscribeAll(int expires) = 0;
    // The user agent stops.
    virtual void Stop() = 0;

protected:
    ~CSipServiceSink() = default;
};

} // namespace KivPhoneSDK
