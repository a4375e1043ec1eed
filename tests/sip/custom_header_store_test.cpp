// The store of application headers and Refer-To URI headers.
#include <gtest/gtest.h>

#include <string>

#include "sip/message/CustomHeaderStore.h"

namespace KivPhoneSDK {
namespace {

// Every entry is followed by a bar, so an empty string still shows and an empty list gives "".
std::string Join(const CKivStringList& list) {
    std::string out;
    for (auto* n = list.GetHead(); n != nullptr; n = n->next) out += std::string(n->text.GetText()) + "|";
    return out;
}

TEST(CustomHeaderStore, KeepsOrderAndRemovesFirstMatch) {
    CCustomHeaderStore store;
    CKivStringList names, values;
    EXPECT_FALSE(store.Get(3, names, values));
    ASSERT_TRUE(store.Add(3, "X-A", "1"));
    ASSERT_TRUE(store.Add(3, "X-B", "2"));
    ASSERT_TRUE(store.Add(3, "X-A", "3"));
    ASSERT_TRUE(store.Get(3, names, values));
    EXPECT_EQ(Join(names), "X-A|X-B|X-A|");
    EXPECT_EQ(Join(values), "1|2|3|");

    store.Remove(3, "x-a"); // first of the two, without regard to case
    store.Remove(3, "");    // matches nothing
    // Emptied so that the comparison sees only what the second Get delivers.
    names.RemoveAll();
    values.RemoveAll();
    ASSERT_TRUE(store.Get(3, names, values));
    EXPECT_EQ(Join(names), "X-B|X-A|");
    // The value "1" went with its name, so the two lists still pair up by position.
    EXPECT_EQ(Join(values), "2|3|");

    store.RemoveAll(3);
    EXPECT_FALSE(store.Get(3, names, values));
    store.Remove(4, "X-A"); // absent slot: nothing happens
}

TEST(CustomHeaderStore, RefusesIndexOutsideTheStore) {
    CCustomHeaderStore store;
    CKivStringList names, values;
    // Valid slots are 0 to 9, so -1 and 10 are the nearest misses. The smallest int is written as
    // a subtraction because 2147483648 does not fit in an int.
    for (int index : {-1, 10, 1000000, -2147483647 - 1}) {
        EXPECT_FALSE(store.Add(index, "X-A", "1")) << index;
        EXPECT_FALSE(store.Get(index, names, values)) << index;
        store.Remove(index, "X-A");
        store.RemoveAll(index);
    }
    EXPECT_TRUE(store.Add(0, "X-A", "1"));
    EXPECT_TRUE(store.Add(9, "X-A", "1"));
}

TEST(CustomHeaderStore, RefusesInjectionAndManagedHeaders) {
    CCustomHeaderStore store;
    // Case is ignored, and the single letters are SIP's compact header names, such as v for Via.
    // The last entries are not valid header names at all.
    const char* refused[] = {"Via", "from", "TO", "Call-ID", "CSeq", "Contact", "Max-Forwards", "Content-Length",
                             "content-type", "Route", "Record-Route", "Authorization", "Proxy-Authorization",
                             "v", "f", "t", "i", "m", "l", "c", "X-A\r\nVia", "X A", "X:A", "", "X-\"A\""};
    for (const char* name : refused) EXPECT_FALSE(store.Add(0, name, "1")) << name;
    // A line break in the value would begin a header of its own.
    EXPECT_FALSE(store.Add(0, "X-A", "1\r\nVia: SIP/2.0/UDP evil"));
    EXPECT_FALSE(store.Add(0, "X-A", "1\n"));
    CKivStringList names, values;
    // None of the refused calls left an entry behind.
    EXPECT_FALSE(store.Get(0, names, values));
    EXPECT_TRUE(store.Add(0, "P-Asserted-Identity", "<sip:a@b>"));
    // Punctuation allowed in a SIP token passes, and a value may be empty.
    EXPECT_TRUE(store.Add(0, "X-Token.1_~!", ""));

    // URI headers may take any name; they are percent-encoded when written.
    CCustomHeaderStore uri(CCustomHeaderStore::Kind::UriHeaders);
    EXPECT_TRUE(uri.Add(0, "Call-ID", "x@y"));
    EXPECT_TRUE(uri.Add(0, "X Y", "a b"));
    // Even here a value with a line break and an empty name are refused.
    EXPECT_FALSE(uri.Add(0, "X", "a\r\nb"));
    EXPECT_FALSE(uri.Add(0, "", "a"));
}

} // namespace
} // namespace KivPhoneSDK
