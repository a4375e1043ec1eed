#include "frontend/session/KivCallLog.h"

#include "platform/KivLog.h"

namespace KivWebSocketServer {

namespace {

const char* Direction(bool outgoing) { return outgoing ? "outgoing to" : "incoming from"; }

// The history's status of an incoming call (sip/call/CallHistory.h).
const char* IncomingOutcome(int status) {
    switch (status) {
    case 2: return "missed";
    case 3: return "rejected";
    default: return "not answered";
    }
}

} // namespace

void CKivCallLog::OutgoingStarted(int line, const char* dialled) {
    if (line < 0 || line > 1) return;
    lines_[line] = SCall{true, true, dialled ? dialled : "", 0, ""};
    KIV_LOG_INFO("call on line %d started: outgoing to %s", line, lines_[line].party.c_str());
}

void CKivCallLog::IncomingStarted(const char* caller, const char* callee) {
    incomingParty_ = caller ? caller : "";
    KIV_LOG_INFO("call started: incoming from %s to %s", incomingParty_.c_str(), callee ? callee : "");
}

void CKivCallLog::Answered(int line, bool outgoing) {
    if (line < 0 || line > 1) return;
    SCall& call = lines_[line];
    if (!outgoing) call = SCall{true, false, incomingParty_, 0, ""};
    call.active = true;
    call.code = 200;
    call.reason = "OK";
    KIV_LOG_INFO("call on line %d answered: %s %s, SIP 200", line, Direction(call.outgoing), call.party.c_str());
}

void CKivCallLog::Failed(int line, int status, const char* reason) {
    if (line < 0 || line > 1) return;
    lines_[line].code = status;
    lines_[line].reason = reason ? reason : "";
}

void CKivCallLog::Ended(bool outgoing, const char* party, uint64_t duration, int status) {
    const std::string who = party ? party : "";
    int line = -1;
    for (int i = 0; i < 2 && line < 0; ++i) {
        if (lines_[i].active && lines_[i].outgoing == outgoing && lines_[i].party == who) line = i;
    }
    for (int i = 0; i < 2 && line < 0; ++i) {
        if (lines_[i].active && lines_[i].outgoing == outgoing) line = i;
    }
    const unsigned long long seconds = duration;
    if (line < 0) {
        if (outgoing) {
            KIV_LOG_INFO("call ended: outgoing to %s, duration %llu s", who.c_str(), seconds);
        } else {
            KIV_LOG_INFO("call ended: incoming from %s, %s", who.c_str(), IncomingOutcome(status));
        }
        return;
    }
    const SCall call = lines_[line];
    lines_[line] = SCall{};
    if (call.code == 0) {
        KIV_LOG_INFO("call on line %d ended: %s %s, no final answer, duration %llu s", line,
                     Direction(call.outgoing), call.party.c_str(), seconds);
    } else {
        KIV_LOG_INFO("call on line %d ended: %s %s, SIP %d %s, duration %llu s", line, Direction(call.outgoing),
                     call.party.c_str(), call.code, call.reason.c_str(), seconds);
    }
}

} // namespace KivWebSocketServer
