// The record of one call (who, which direction, when, how long, how it
// ended), reported at most once per Start through OnReport.
#pragma once

#include <cstdint>

#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

class CCallHistory {
public:
    enum Status : int {
        kOutgoing = 0,          // answered or not; the duration tells
        kIncomingAnswered = 1,
        kIncomingMissed = 2,
        kIncomingRejected = 3,
    };

    CCallHistory() = default;
    CCallHistory(const CCallHistory&) = delete;
    CCallHistory& operator=(const CCallHistory&) = delete;
    virtual ~CCallHistory() = default;

    // Outgoing: the caller's display name, user name and dialled number;
    // incoming: the caller's display name, the caller's and the callee's user.
    void Start(const char* text1, const char* text2, const char* text3, bool outgoing);
    void Connected();
    void End();
    void Rejected();

    bool IsOutgoing() const { return outgoing_; }
    bool IsConnected() const { return connected_; }
    bool IsReportPending() const { return reportPending_; }
    int GetStatus() const { return status_; }
    uint64_t GetStartTime() const { return start_; }
    uint64_t GetEndTime() const { return end_; }
    uint64_t GetDuration() const { return duration_; }

protected:
    virtual void OnReport(bool outgoing, const char* text1, const char* text2, const char* text3,
                          uint64_t startTime, uint64_t endTime, uint64_t duration, int status) = 0;
    // Seconds since 1970-01-01 UTC.
    virtual uint64_t Now() const;

private:
    void Report();

    bool outgoing_ = true;
    bool connected_ = false;
    uint64_t start_ = 0, end_ = 0, duration_ = 0;
    CKivString text1_, text2_, text3_;
    int status_ = kOutgoing;
    bool reportPending_ = false;
};

} // namespace KivPhoneSDK
