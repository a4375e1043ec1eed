// The identifiers, stream labels and time stamps written into a recording
// body. The default source draws ids and labels from one process-wide counter
// (atomic, so session threads may build bodies at the same time) and the
// time from the local clock; tests derive from it to fix every value.
#pragma once

#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

class CRecordingIdSource {
public:
    virtual ~CRecordingIdSource() = default;

    // A fresh id: the counter's decimal value, then in hexadecimal the
    // millisecond tick count, a random value and the seconds since 1970,
    // then "==". The counter advances by one.
    virtual CKivString NewId();
    // A fresh stream label: the counter's decimal value; the counter
    // advances by one.
    virtual CKivString NewLabel();
    // The local time as "YYYY-MM-DDTHH:MM:SS" (no zone); empty when the
    // clock cannot be read.
    virtual CKivString LocalTime();

    // The shared source used when none is given.
    static CRecordingIdSource& Default();
    // Post-increments the process-wide counter; a counter standing at 0 is
    // first seeded with a random value.
    static int NextCounter();
};

} // namespace KivPhoneSDK
