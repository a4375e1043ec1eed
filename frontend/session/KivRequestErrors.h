// The errors of requests that the session cannot run: each reaches the
// browser as OnKivErrorMsg (function, text, code). The codes lie above the
// user agent's own; a text that ends in ": " is followed by the name of the
// parameter.
#pragma once

#include <cstddef>

#include "frontend/session/KivParamListJSON.h"

namespace KivWebSocketServer {

struct SRequestError {
    int code;
    const char* text;
};

constexpr int kErrRequestUnreadable = 50;  // the message is not one JSON object; no function named
constexpr int kErrUnknownFunction = 51;    // no such function, or no FuncName text
constexpr int kErrMissingParameter = 52;
constexpr int kErrWrongTypeParameter = 53;
constexpr int kErrParameterOutOfRange = 54;
constexpr int kErrEmptyParameter = 55;

inline constexpr SRequestError kRequestErrors[] = {
    {kErrRequestUnreadable, "Request is not a JSON object"},
    {kErrUnknownFunction, "Unknown function"},
    {kErrMissingParameter, "Missing parameter: "},
    {kErrWrongTypeParameter, "Parameter of the wrong type: "},
    {kErrParameterOutOfRange, "Parameter out of range: "},
    {kErrEmptyParameter, "Empty parameter: "},
};

// The text of a request error code; "" for a code that is none.
const char* GetRequestErrorText(int code);

// The code of a parameter failure; 0 for Failure::None.
int RequestErrorCode(CParamListJSON::Failure failure);

} // namespace KivWebSocketServer
