// A call's retransmission table: the 2, 4, 6, 10, 14 resend schedule with
// its time-out at 16, restarts, keyed rows, a full table and slots that
// change the table while it steps.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sip/call/Tick.h"

using KivPhoneSDK::CTick;

namespace {

class RecordingTick : public CTick {
public:
    struct Fire {
        uint64_t tick;
        std::string what;  // "resend" or "timeout"
        int row;
        std::string text, address;
        int port;
        bool operator==(const Fire& o) const {
            return tick == o.tick && what == o.what && row == o.row && text == o.text && address == o.address &&
                   port == o.port;
        }
    };
    std::vector<Fire> fires;
    std::function<void(int row)> onTimeOut;

    // Tick numbers (counted from now) at which row fired, by kind.
    std::vector<uint64_t> TicksOf(int row, const std::string& what, uint64_t from) const {
        std::vector<uint64_t> out;
        for (const Fire& f : fires)
            if (f.row == row && f.what == what) out.push_back(f.tick - from);
        return out;
    }
    void Steps(int n) {
        for (int i = 0; i < n; ++i) Tick();
    }

protected:
    void OnRetransmit(int row, const char* text, const char* address, int port) override {
        fires.push_back({GetTickCount(), "resend", row, text, address, port});
    }
    void OnTimeOut(int row, const char* text, const char* address, int port) override {
        fires.push_back({GetTickCount(), "timeout", row, text, address, port});
        if (onTimeOut) onTimeOut(row);
    }
};

const std::vector<uint64_t> kResends = {2, 4, 6, 10, 14};
const std::vector<uint64_t> kTimeOut = {16};

} // namespace

TEST(TickTable, StoredRowResendsAtTwoFourSixTenFourteenAndTimesOutAtSixteen) {
    RecordingTick t;
    t.Steps(3);  // stored at a counter other than 0
    const uint64_t c = t.GetTickCount();
    ASSERT_TRUE(t.SetRow(3, "INVITE sip:200@pbx SIP/2.0", "10.0.0.1", 5060));
    ASSERT_TRUE(t.AddRow("cseq-7", "INFO sip:200@pbx SIP/2.0", "10.0.0.2", 5070));
    t.Steps(30);
    EXPECT_EQ(t.TicksOf(3, "resend", c), kResends);
    EXPECT_EQ(t.TicksOf(3, "timeout", c), kTimeOut);
    EXPECT_EQ(t.TicksOf(10, "resend", c), kResends);
    EXPECT_EQ(t.TicksOf(10, "timeout", c), kTimeOut);
    // Every firing carries the stored message, address and port.
    const RecordingTick::Fire first = {c + 2, "resend", 3, "INVITE sip:200@pbx SIP/2.0", "10.0.0.1", 5060};
    EXPECT_EQ(t.fires.front(), first);
    EXPECT_EQ(t.fires.size(), 12u);
    EXPECT_FALSE(t.IsRowInUse(3));
    EXPECT_FALSE(t.IsRowInUse(10));
}

TEST(TickTable, StoringARowAgainRestartsItsSchedule) {
    RecordingTick t;
    ASSERT_TRUE(t.SetRow(0, "BYE 1", "10.0.0.1", 5060));
    t.Steps(7);  // resent at 2, 4 and 6
    const uint64_t c = t.GetTickCount();
    ASSERT_TRUE(t.SetRow(0, "BYE 2", "10.0.0.3", 5062));
    t.fires.clear();
    t.Steps(20);
    EXPECT_EQ(t.TicksOf(0, "resend", c), kResends);
    EXPECT_EQ(t.TicksOf(0, "timeout", c), kTimeOut);
    for (const auto& f : t.fires) EXPECT_EQ(f.text, "BYE 2");
}

TEST(TickTable, ClearingStopsARowAndKeyedRowsAreFoundCaseBlind) {
    RecordingTick t;
    ASSERT_TRUE(t.SetRow(1, "a", "h", 1));
    ASSERT_TRUE(t.SetRow(2, "b", "h", 1));
    ASSERT_TRUE(t.AddRow("Key-A", "c", "h", 1));
    ASSERT_TRUE(t.AddRow("key-b", "d", "h", 1));
    t.ClearRow(1);
    t.ClearRowByKey("KEY-a");
    t.ClearRowByKey("");  // matches nothing
    EXPECT_FALSE(t.IsRowInUse(1));
    EXPECT_TRUE(t.IsRowInUse(2));
    EXPECT_FALSE(t.IsRowInUse(10));
    EXPECT_TRUE(t.IsRowInUse(11));
    t.Steps(16);
    EXPECT_TRUE(t.TicksOf(1, "resend", 0).empty());
    EXPECT_TRUE(t.TicksOf(10, "resend", 0).empty());
    EXPECT_EQ(t.TicksOf(2, "timeout", 0), kTimeOut);
    EXPECT_EQ(t.TicksOf(11, "timeout", 0), kTimeOut);

    // The freed keyed row is the lowest free one and is taken first again.
    ASSERT_TRUE(t.AddRow("k", "e", "h", 1));
    EXPECT_TRUE(t.IsRowInUse(10));
    t.ClearAll();
    for (int row = 0; row < CTick::kRowCount; ++row) EXPECT_FALSE(t.IsRowInUse(row)) << row;
    t.ClearRowByKey("k");  // its key went with ClearAll: nothing to find
}

TEST(TickTable, FullKeyedRowsStoreNothingAndRowNumbersOutsideAreRefused) {
    RecordingTick t;
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(t.AddRow(("k" + std::to_string(i)).c_str(), "m", "h", 1)) << i;
    EXPECT_FALSE(t.AddRow("k30", "m", "h", 1));
    EXPECT_FALSE(t.IsRowInUse(40));
    for (int row : {-1, 10, 39, 49, 50}) EXPECT_FALSE(t.SetRow(row, "m", "h", 1)) << row;
    t.ClearRow(-1);  // ignored
    t.ClearRow(50);
    t.Steps(2);
    EXPECT_EQ(t.fires.size(), 30u);
    t.ClearRowByKey("K5");
    EXPECT_TRUE(t.AddRow("again", "m", "h", 1));
    EXPECT_TRUE(t.IsRowInUse(15));
}

TEST(TickTable, ATimeOutSlotMayStoreItsRowAgain) {
    RecordingTick t;
    int restarts = 0;
    t.onTimeOut = [&](int row) {
        if (restarts++ == 0) t.SetRow(row, "again", "h", 2);
    };
    ASSERT_TRUE(t.SetRow(4, "first", "h", 1));
    t.Steps(32);
    EXPECT_EQ(t.TicksOf(4, "timeout", 0), (std::vector<uint64_t>{16, 32}));
    EXPECT_EQ(t.TicksOf(4, "resend", 0), (std::vector<uint64_t>{2, 4, 6, 10, 14, 18, 20, 22, 26, 30}));
}
