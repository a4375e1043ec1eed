// The busy-lamp state named by a NOTIFY body: a dialog-info document (RFC
// 4235), or a PIDF document when the server answers with presence.
#pragma once
#include "syslib/KivString.h"

namespace KivPhoneSDK {
using KivSystemLib::CKivString;

enum BusyLampState : int {
    kLampIdle = 0,
    kLampUnavailable = 1,
    kLampBusy = 2,
    kLampUnknown = 3,
};

class CDialogInfoBody {
public:
    // The state for a body received with the given Event value ("presence"
    // reads it as PIDF; anything else as dialog-info). Matching is case-blind
    // and ignores spaces inside notes; <state> elements may carry attributes.
    // Any early or confirmed dialog makes the extension busy, whatever other
    // dialogs of the document say.
    static int Read(const CKivString& body, const CKivString& event);
    // True when some <state ...>value</state> element of the lower-cased
    // document holds value (blanks around it ignored).
    static bool HasState(const CKivString& lowerBody, const char* value);
};

} // namespace KivPhoneSDK
