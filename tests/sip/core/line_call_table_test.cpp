// The line table over fake calls: records made when a line is first named,
// replacing and taking off calls, find by Call-ID, stepping, headers and
// clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sip/call/fake_call.h"
#include "sip/core/LineCallTable.h"

using namespace KivPhoneSDK;
using KivTest::FakeCall;
using KivTest::FakeCallFactory;

namespace {

class LineCallTableTest : public ::testing::Test {
protected:
    FakeCall* Call(int line) { return static_cast<FakeCall*>(table.GetCall(line)); }

    std::vector<std::string> journal;
    FakeCallFactory factory{&journal};
    CLineCallTable table{&factory};
};

} // namespace

TEST_F(LineCallTableTest, NamingALineFirstCreatesItsRecordWithAnIdleCall) {
    EXPECT_EQ(table.GetLineCount(), 0u);
    EXPECT_EQ(table.Find(5), nullptr);
    EXPECT_FALSE(table.IsLineBusy(5));  // creates it
    EXPECT_EQ(table.GetLineCount(), 1u);
    FakeCall* idle = Call(5);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->GetLine(), -1);
    EXPECT_FALSE(table.GetMediaFlag(5));
    // Each naming operation creates the record of a new line.
    EXPECT_FALSE(table.GetMediaFlag(6));
    table.SetMediaFlag(7, true);
    table.RemoveAllHeaders(8, 0);
    table.GetCall(-3);  // a negative line is a key like any other
    EXPECT_EQ(table.GetLineCount(), 5u);
    EXPECT_TRUE(table.GetMediaFlag(7));
    EXPECT_EQ(Call(5), idle);  // found again, not made again
    EXPECT_EQ(factory.made, 5);
    EXPECT_TRUE(journal.empty());
    EXPECT_FALSE(table.AnyConnected());
}

TEST_F(LineCallTableTest, NewAndPutCallReplaceTheOldCallAndTakeOffKeepsIt) {
    FakeCall* idle = Call(0);
    CCallObject* dialled = table.NewCall(0);
    ASSERT_NE(dialled, nullptr);
    EXPECT_EQ(dialled->GetLine(), 0);
    EXPECT_EQ(Call(0), dialled);
    EXPECT_EQ(journal, (std::vector<std::string>{"idle1 aborted", "idle1 deleted"}));
    (void)idle;

    static_cast<FakeCall*>(dialled)->dialogState = 3;
    EXPECT_TRUE(table.IsLineBusy(0));

    // An accepted call comes from the pending list.
    journal.clear();
    auto* accepted = new FakeCall(&journal, "accepted", 0);
    EXPECT_TRUE(table.PutCall(0, accepted));
    EXPECT_EQ(journal, (std::vector<std::string>{"call2 aborted", "call2 deleted"}));
    EXPECT_TRUE(table.PutCall(0, accepted));  // the same call again: kept, not deleted
    EXPECT_FALSE(table.PutCall(0, nullptr));
    EXPECT_EQ(Call(0), accepted);
    EXPECT_EQ(journal.size(), 2u);

    // Take-off stores a new idle call and leaves the old one to its other owner.
    journal.clear();
    table.TakeCallOff(0);
    EXPECT_NE(Call(0), accepted);
    EXPECT_EQ(Call(0)->GetLine(), -1);
    EXPECT_TRUE(journal.empty());
    delete accepted;
    // Take-off of a line never named creates nothing.
    table.TakeCallOff(9);
    EXPECT_EQ(table.Find(9), nullptr);
}

TEST_F(LineCallTableTest, FindByCallIdIsCaseBlindAndNeverMatchesEmpty) {
    Call(0)->callId = "";
    static_cast<FakeCall*>(table.NewCall(1))->callId = "a84b4c76e66710@pc33.example.com";
    static_cast<FakeCall*>(table.NewCall(2))->callId = "other@host";
    EXPECT_EQ(table.FindByCallId("A84B4C76E66710@PC33.example.COM"), Call(1));
    EXPECT_EQ(table.FindByCallId("other@host"), Call(2));
    EXPECT_EQ(table.FindByCallId(""), nullptr);
    EXPECT_EQ(table.FindByCallId(nullptr), nullptr);
    EXPECT_EQ(table.FindByCallId("a84b4c76e66710"), nullptr);
}

TEST_F(LineCallTableTest, AnyConnectedAndStepsReachEveryLine) {
    Call(0);
    Call(1);
    EXPECT_FALSE(table.AnyConnected());
    Call(1)->mediaConnected = true;
    EXPECT_TRUE(table.AnyConnected());
    // A step that names a new line and replaces its own line's call.
    Call(0)->onStep = [&] {
        table.GetCall(40);
        table.NewCall(1);
    };
    journal.clear();
    table.TickAll();
    EXPECT_EQ(table.GetLineCount(), 3u);
    std::vector<std::string> steps;
    for (const std::string& e : journal)
        if (e.find(" step") != std::string::npos) steps.push_back(e);
    // Line 0 and line 1 stepped once each (line 1's new call, or its old
    // one, depending on table order); the line named during the step is not.
    EXPECT_EQ(steps.size(), 2u);
}

TEST_F(LineCallTableTest, HeaderStoresBelongToTheirLine) {
    EXPECT_TRUE(table.AddHeader(0, 0, "X-Account", "7"));
    EXPECT_TRUE(table.AddHeader(0, 0, "X-Tag", "a"));
    EXPECT_TRUE(table.AddHeader(1, 0, "X-Account", "8"));
    EXPECT_FALSE(table.AddHeader(0, 10, "X-Bad", "index"));
    EXPECT_FALSE(table.AddHeader(0, 0, "Via", "not allowed"));
    table.RemoveHeader(0, 0, "x-tag");
    CKivStringList names, values;
    ASSERT_TRUE(table.GetHeaders(0, 0, names, values));
    ASSERT_EQ(names.GetCount(), 1u);
    EXPECT_STREQ(names.GetHead()->text.GetText(), "X-Account");
    EXPECT_STREQ(values.GetHead()->text.GetText(), "7");
    table.RemoveAllHeaders(1, 0);
    CKivStringList n2, v2;
    EXPECT_FALSE(table.GetHeaders(1, 0, n2, v2));
}

TEST_F(LineCallTableTest, ClearDeletesCallsWithoutAbortingThem) {
    table.NewCall(0);
    table.NewCall(1);
    table.SetMediaFlag(1, true);
    table.AddHeader(1, 2, "X-A", "b");
    journal.clear();
    table.Clear();
    EXPECT_EQ(table.GetLineCount(), 0u);
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal, (std::vector<std::string>{"call2 deleted", "call4 deleted"}));
    // Lines named after a clear start afresh.
    EXPECT_FALSE(table.GetMediaFlag(1));
    CKivStringList n, v;
    EXPECT_FALSE(table.GetHeaders(1, 2, n, v));
}
