// Dispatcher errors: failures of worker threads and sockets, carried to the
// host's thread through the event window (KivEventWindowUI.h) with FuncName
// "DispatcherFunc".
#pragma once

#include "syslib/KivString.h"

namespace KivSystemLib {

constexpr int kSocketErrBindAddress = 1001;   // "Unable to bind socket addr or IP"
constexpr int kSocketErrAddressInUse = 1002;  // port in use
constexpr int kSocketErrGeneral = 1003;       // "General socket or network failure"
constexpr int kDispatcherErrAttach = 2001;    // raised by nothing
constexpr int kDispatcherErrSelect = 2002;    // a socket could not be watched
constexpr int kDispatcherErrTimer = 2003;     // a timer could not be set or re-armed
constexpr int kDispatcherErrWait = 2004;      // no room for another registration
constexpr int kDispatcherErrProcess = 2005;   // the wait of a worker thread failed

// Posts the error to the current event window; dropped when there is none.
// Any thread.
void PostDispatcherError(int code);
// The fixed text of a code; "Unknown dispatcher Error Code: <code>" otherwise.
CKivString GetDispatcherErrorText(int code);

} // namespace KivSystemLib
