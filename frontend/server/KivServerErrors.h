// The server's error codes and their texts, which reach the host with every
// error that the server core reports.
#pragma once

#include "syslib/KivString.h"

namespace KivWebRTC {

using KivSystemLib::CKivString;

constexpr int kServerErrNotInitialized = 10;
constexpr int kServerErrSrtp = 12;
constexpr int kServerErrListen = 13;
constexpr int kServerErrParameter = 14;
constexpr int kServerErrNameServiceError = 15;
constexpr int kServerErrNameServiceNoReply = 16;
constexpr int kServerErrNameServiceTag = 17;
constexpr int kServerErrNoWindow = 24;

// The text of a server error code; "Unknown Error Code: <code>" for a code
// without a text of its own.
CKivString GetServerErrorText(int code);

} // namespace KivWebRTC
