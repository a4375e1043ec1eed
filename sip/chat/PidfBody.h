// PIDF presence documents: the state a contact's NOTIFY body reports, and the
// document that publishes the account's own status to its watchers.
#pragma once
#include "syslib/KivString.h"

namespace KivPhoneSDK {
using KivSystemLib::CKivString;

// States of a chat contact as reported to the user.
enum ChatContactState : int {
    kChatOnline = 0,
    kChatOffline = 1,
    kChatAway = 2,
    kChatOnThePhone = 3,
    kChatBusy = 4,
    kChatUnknown = 5,
};

class CPidfBody {
public:
    // The state a NOTIFY body names, read case-blind; the first match wins:
    // busy, away, on the phone, closed; anything else is online.
    static int ReadContactState(const CKivString& body);
    // The rpid activity and basic status published for an own status value
    // (1 unknown/closed, 2 away, 3 on-the-phone, 4 busy, others unknown/open).
    static void MapOwnStatus(int status, const char*& activity, const char*& basic);
    // The document published for the own status. entity is the account's
    // address of record; the ids name the tuple and the person element. Values
    // are XML-escaped so that an account name cannot break the document.
    static CKivString Write(const CKivString& entity, const CKivString& tupleId, const CKivString& personId,
                            int ownStatus);
    // text with &, <, >, ' and " written as XML entities.
    static CKivString EscapeXml(const CKivString& text);
};

} // namespace KivPhoneSDK
