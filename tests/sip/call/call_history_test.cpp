// The call record's statuses and single report, and the ring and busy tone
// hooks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sip/call/CallHistory.h"
#include "sip/call/ToneHooks.h"

using namespace KivPhoneSDK;

namespace {

// Replaces the clock by a number that the test moves and turns each report into one line. "out
// Alice/alice/200 1010-1070 d60 s0" holds the direction, the three texts given to Start, the start
// and end times, the duration and the status.
class RecordingHistory : public CCallHistory {
public:
    uint64_t now = 1000;
    std::vector<std::string> reports;

protected:
    uint64_t Now() const override { return now; }
    void OnReport(bool outgoing, const char* t1, const char* t2, const char* t3, uint64_t start, uint64_t end,
                  uint64_t duration, int status) override {
        reports.push_back(std::string(outgoing ? "out" : "in") + " " + t1 + "/" + t2 + "/" + t3 + " " +
                          std::to_string(start) + "-" + std::to_string(end) + " d" + std::to_string(duration) +
                          " s" + std::to_string(status));
    }
};

} // namespace

// The duration counts from Connected, not from Start: connecting at 1010 and ending at 1070 gives
// 60. A call that never connects is reported with its start time as its end and a duration of 0,
// however late End comes. Outgoing calls get status 0, answered or not; incoming ones get 1 when
// answered, 2 when not and 3 when rejected.
TEST(CallHistory, EachKindOfCallIsReportedOnceWithItsStatus) {
    struct Case {
        const char* what;
        std::function<void(RecordingHistory&)> run;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"outgoing answered",
         [](RecordingHistory& h) {
             h.Start("Alice", "alice", "200", true);
             h.now = 1010;
             h.Connected();
             h.now = 1070;
             h.End();
         },
         {"out Alice/alice/200 1010-1070 d60 s0"}},
        {"outgoing unanswered",
         [](RecordingHistory& h) {
             h.Start("Alice", "alice", "200", true);
             h.now = 1030;
             h.End();
         },
         {"out Alice/alice/200 1000-1000 d0 s0"}},
        {"incoming answered",
         [](RecordingHistory& h) {
             h.Start("Bob", "bob", "alice", false);
             h.now = 1005;
             h.Connected();
             h.now = 1025;
             h.End();
         },
         {"in Bob/bob/alice 1005-1025 d20 s1"}},
        {"incoming never answered",
         [](RecordingHistory& h) {
             h.Start("Bob", "bob", "alice", false);
             h.now = 1040;
             h.End();
         },
         {"in Bob/bob/alice 1000-1000 d0 s2"}},
        {"incoming rejected",
         [](RecordingHistory& h) {
             h.Start("Bob", "bob", "alice", false);
             h.Rejected();
         },
         {"in Bob/bob/alice 1000-1000 d0 s3"}},
        {"ended twice, then rejected",
         [](RecordingHistory& h) {
             // The first End uses up the report. The second End and the Rejected find nothing
             // pending, so the status stays 2 and does not turn into 3.
             h.Start("", "carol", "alice", false);
             h.End();
             h.End();
             h.Rejected();
         },
         {"in /carol/alice 1000-1000 d0 s2"}},
        {"never started", [](RecordingHistory& h) { h.End(); }, {}},
        {"a reused record reports each call",
         [](RecordingHistory& h) {
             h.Start("A", "a", "1", true);
             h.Connected();
             h.now = 1100;
             h.End();
             // The next call on the same object is not answered: no duration
             // carried over from the previous one.
             h.Start("A", "a", "2", true);
             // Has no effect on the report: the second call started when the clock stood at 1100,
             // and without an answer that is also its end.
             h.now = 1200;
             h.End();
         },
         {"out A/a/1 1000-1100 d100 s0", "out A/a/2 1100-1100 d0 s0"}},
        {"clock set back during the call",
         [](RecordingHistory& h) {
             h.Start("A", "a", "1", true);
             h.Connected();
             // The times are unsigned, so 900 - 1000 would wrap round to a huge duration. It is
             // held at 0 instead, while the end time is reported as the clock gave it.
             h.now = 900;
             h.End();
         },
         {"out A/a/1 1000-900 d0 s0"}},
    };
    for (const Case& c : cases) {
        // A new record for each row, so that a pending report cannot pass from one row to the
        // next.
        RecordingHistory h;
        c.run(h);
        EXPECT_EQ(h.reports, c.want) << c.what;
        EXPECT_FALSE(h.IsReportPending()) << c.what;
    }
}

namespace {

// Joins both sets of hooks in one object with one list, so the order of ring and busy changes is
// checked along with their number.
class RecordingTones : public CDialRing, public CBusyRing {
public:
    std::vector<std::string> got;

protected:
    void OnRingToneStarted() override { got.push_back("ring on"); }
    void OnRingToneEnded() override { got.push_back("ring off"); }
    void OnBusyToneStarted() override { got.push_back("busy on"); }
    void OnBusyToneEnded() override { got.push_back("busy off"); }
};

} // namespace

// The hooks report changes, not responses. Seven provisional answers make only three ring changes,
// and the first four final answers start the busy tone once.
TEST(ToneHooks, ProvisionalAndFinalResponsesDriveTheTones) {
    RecordingTones t;
    for (int status : {100, 180, 181, 182, 183, 199, 180}) t.OnProvisional(status, "x");
    t.Stop(0);  // busy tone off: nothing
    t.OnFinal(0, 404, "Not Found", "");
    t.OnFinal(0, 486, "Busy Here", "");
    t.OnFinal(0, 480, "Temporarily Unavailable", "");  // already on
    t.OnFinal(0, 486, "Busy Here", "");
    EXPECT_TRUE(t.IsBusyToneOn());
    t.Stop(0);
    // A second Stop finds the tone already off and adds nothing to the list.
    t.Stop(0);
    // After a Stop the tone can start afresh, and a 480 is enough for that.
    t.OnFinal(1, 480, "Temporarily Unavailable", "");
    const std::vector<std::string> want = {"ring on", "ring off", "ring on", "busy on", "busy off", "busy on"};
    EXPECT_EQ(t.got, want);
}
