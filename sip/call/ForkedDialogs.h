// The dialogs of a forked INVITE that a call does not keep. The call keeps
// the dialog of the first 2xx; each further 2xx, with another To tag, set up
// a dialog at another device: it gets its ACK in its own dialog (its Contact
// as remote target, its Record-Route as route set) and that dialog then gets
// a BYE (RFC 3261 13.2.2.4). A retransmission of such a 2xx gets its ACK
// again and no second BYE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sip/message/MessageSIP.h"
#include "sip/message/SIP.h"

namespace KivPhoneSDK {

class CForkedDialogs {
public:
    // Dialogs remembered; a later one replaces the oldest.
    static constexpr size_t kMaxDialogs = 8;

    // What the call's requests carry of its own side.
    struct SLocal {
        CKivString host;       // the SIP socket's address, for the Via
        int port = 0;
        CKivString userAgent;  // empty: no User-Agent
        CKivString from;       // the call's From, with its tag
        CKivString callId;
    };

    // The ACK of a further 2xx, and the BYE of its dialog when it is new
    // (bye empty otherwise). False, with both empty, when the 2xx lacks what
    // its dialog needs (a To tag, a Contact, a CSeq).
    bool OnSuccess(const CMessageSIP& ok, const SLocal& local, SSipOutgoing& ack, SSipOutgoing& bye);
    // The key of the retransmission row of the BYE this response answers;
    // empty when it answers none of these BYEs.
    CKivString ByeKey(const CMessageSIP& response) const;
    void Clear() { dialogs_.clear(); }
    size_t GetCount() const { return dialogs_.size(); }

private:
    struct SDialog {
        CKivString toTag;
        CKivString byeBranch;
    };
    std::vector<SDialog> dialogs_;
};

} // namespace KivPhoneSDK
