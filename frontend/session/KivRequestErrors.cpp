/*
 * Turns the reason a parameter could not be used into an error code, and a code into its text, for
 * the session's error event; a value without an entry gives 0 or "".
 */
#include "frontend/session/KivRequestErrors.h"

namespace KivWebSocketServer {

const char* GetRequestErrorText(int code) {
    for (const SRequestError& e : kRequestErrors)
        if (e.code == code) return e.text;
    return "";
}

int RequestErrorCode(CParamListJSON::Failure failure) {
    switch (failure) {
    case CParamListJSON::Failure::Missing: return kErrMissingParameter;
    case CParamListJSON::Failure::WrongType: return kErrWrongTypeParameter;
    case CParamListJSON::Failure::OutOfRange: return kErrParameterOutOfRange;
    case CParamListJSON::Failure::Empty: return kErrEmptyParameter;
    case CParamListJSON::Failure::None: break;
    }
    return 0;
}

} // namespace KivWebSocketServer
