// The call list: find by Call-ID, removal during iteration, the deletion
// list that never holds a call twice, and the end-of-tick reaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/call/CallList.h"
#include "sip/call/fake_call.h"

using namespace KivPhoneSDK;
using KivTest::FakeCall;

namespace {

// The call is heap-allocated and belongs to the test until a list deletes it. The journal must
// outlive the call, because deleting the call writes to it.
FakeCall* NewCall(std::vector<std::string>* journal, const char* name, const char* callId) {
    auto* call = new FakeCall(journal, name, -1);
    call->callId = callId;
    return call;
}

} // namespace

// Two calls share an ID that differs only in case, and a third has an empty ID, so a search for an
// empty string has something it could wrongly match.
TEST(CallList, FindByCallIdIsCaseBlindAndNeverMatchesEmpty) {
    std::vector<std::string> journal;
    CCallList list;
    FakeCall* a = NewCall(&journal, "a", "");
    FakeCall* b = NewCall(&journal, "b", "AbC@Host");
    FakeCall* c = NewCall(&journal, "c", "abc@host");
    list.Append(a);
    list.Append(b);
    list.Append(c);
    EXPECT_EQ(list.FindByCallId("abc@HOST"), b);  // the first of two
    EXPECT_EQ(list.FindByCallId(""), nullptr);
    EXPECT_EQ(list.FindByCallId(nullptr), nullptr);
    EXPECT_EQ(list.FindByCallId("abc@host2"), nullptr);
    EXPECT_EQ(list.GetFirst(), a);
    // Remove detaches the call without deleting it, so the test still owns b and frees it below.
    // The second Remove finds nothing and returns false.
    EXPECT_TRUE(list.Remove(b));
    EXPECT_FALSE(list.Remove(b));
    EXPECT_EQ(list.FindByCallId("ABC@host"), c);
    EXPECT_EQ(list.GetCount(), 2u);
    delete b;
    list.DeleteAll();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.PopFirst(), nullptr);
    // b comes first because it was deleted by hand; DeleteAll then deletes the rest in list order.
    EXPECT_EQ(journal, (std::vector<std::string>{"b deleted", "a deleted", "c deleted"}));
}

TEST(CallList, IterationSurvivesRemovingTheCallJustReturned) {
    std::vector<std::string> journal;
    CCallList list;
    FakeCall* calls[4];
    for (int i = 0; i < 4; ++i) {
        calls[i] = NewCall(&journal, std::to_string(i).c_str(), "");
        list.Append(calls[i]);
    }
    std::vector<CCallObject*> seen;
    list.ResetCursor();
    while (CCallObject* call = list.Next()) {
        seen.push_back(call);
        // Removes two neighbours, each right after Next returned it. The walk must still reach
        // calls[2] and calls[3].
        if (call == calls[1] || call == calls[2]) list.Remove(call);
    }
    EXPECT_EQ(seen, (std::vector<CCallObject*>{calls[0], calls[1], calls[2], calls[3]}));
    EXPECT_EQ(list.GetCount(), 2u);
    // Popping the call under the cursor moves the cursor on.
    list.ResetCursor();
    // The list is now 0 and 3 with the cursor on 0, so popping 0 must leave Next pointing at 3,
    // not at a detached call.
    EXPECT_EQ(list.PopFirst(), calls[0]);
    EXPECT_EQ(list.Next(), calls[3]);
    EXPECT_EQ(list.Next(), nullptr);
    // RemoveAll empties the list without deleting, which is why the loop below can free all four
    // calls.
    list.RemoveAll();
    for (FakeCall* c : calls) delete c;
}

TEST(CallList, DeletionListHoldsACallOnceAndReapsOnlyPendingCalls) {
    std::vector<std::string> journal;
    CCallList pending, deletion;
    FakeCall* cancelled = NewCall(&journal, "cancelled", "1");
    FakeCall* rejected = NewCall(&journal, "rejected", "2");
    FakeCall* elsewhere = NewCall(&journal, "elsewhere", "3");  // no longer pending (taken by a line)
    FakeCall* waiting = NewCall(&journal, "waiting", "4");
    pending.Append(cancelled);
    pending.Append(rejected);
    pending.Append(waiting);

    // Two CANCEL retransmissions, or two ACKs, within one tick.
    EXPECT_TRUE(deletion.AppendOnce(cancelled));
    EXPECT_FALSE(deletion.AppendOnce(cancelled));
    EXPECT_TRUE(deletion.AppendOnce(rejected));
    EXPECT_FALSE(deletion.AppendOnce(rejected));
    EXPECT_TRUE(deletion.AppendOnce(elsewhere));
    EXPECT_FALSE(deletion.AppendOnce(nullptr));
    EXPECT_EQ(deletion.GetCount(), 3u);

    // The deletion list holds three calls but only two are also pending. Those two are removed
    // from pending, aborted and deleted; elsewhere is merely dropped from the list, so the test
    // deletes it.
    deletion.ReapFrom(pending);
    EXPECT_TRUE(deletion.IsEmpty());
    EXPECT_EQ(pending.GetCount(), 1u);
    EXPECT_EQ(pending.GetFirst(), waiting);
    EXPECT_EQ(journal, (std::vector<std::string>{"cancelled aborted", "cancelled deleted", "rejected aborted",
                                                 "rejected deleted"}));
    delete elsewhere;
    pending.DeleteAll();
}
