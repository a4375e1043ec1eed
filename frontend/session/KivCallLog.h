// The log lines of one session's calls: each call's start, answer and end
// with its line, direction, other party, SIP final code and duration. Kept
// by the session, on its thread, from the user agent's events; the end
// comes with the call's history record, which every call gets once. (An
// incoming call refused or given up before its answer has no line; the SIP
// layer logs the final code it sent.)
#pragma once

#include <cstdint>
#include <string>

namespace KivWebSocketServer {

class CKivCallLog {
public:
    void OutgoingStarted(int line, const char* dialled);
    void IncomingStarted(const char* caller, const char* callee);
    void Answered(int line, bool outgoing);
    // The final answer of an outgoing call that failed.
    void Failed(int line, int status, const char* reason);
    // The call's history record: its end. status: the history's (answered,
    // missed, rejected); duration in seconds.
    void Ended(bool outgoing, const char* party, uint64_t duration, int status);

private:
    struct SCall {
        bool active = false;
        bool outgoing = true;
        std::string party;
        int code = 0;
        std::string reason;
    };

    SCall lines_[2];
    std::string incomingParty_;  // the incoming call not yet answered
};

} // namespace KivWebSocketServer
