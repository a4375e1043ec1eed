// What the user agent's bookkeeping (line table, call lists, tick) needs of
// a call object. The call object itself implements it; tests use fakes.
#pragma once

#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

class CCallObject {
public:
    CCallObject() = default;
    CCallObject(const CCallObject&) = delete;
    CCallObject& operator=(const CCallObject&) = delete;
    virtual ~CCallObject() = default;

    // The line the call is bound to; -1 for an idle call of no line.
    virtual int GetLine() const = 0;
    // Empty while the call has none.
    virtual const CKivString& GetCallId() const = 0;
    // 0 while no dialog is under way.
    virtual int GetDialogState() const = 0;
    virtual bool IsMediaConnected() const = 0;
    // Ends whatever the call has under way (an idle call sends nothing).
    virtual void Abort() = 0;
    // The call's one-second step (retransmissions and time-outs).
    virtual void OnSecondStep() = 0;
};

// Makes call objects for the line table: line -1 gives an idle call.
class CCallFactory {
public:
    virtual CCallObject* CreateCall(int line) = 0;

protected:
    ~CCallFactory() = default;
};

} // namespace KivPhoneSDK
