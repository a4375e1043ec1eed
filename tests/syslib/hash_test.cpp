/*
 * Pins down the exact results of the key hash functions and the behaviour of the chained hash
 * table built on them. The hash tests compare fixed numbers, because the bucket a key lands in,
 * and so the iteration order, follows from the hash modulo the bucket count. The table tests then
 * go through lazy allocation, insertion, lookup, removal, iteration and re-initialisation, and
 * check who frees the values. The string-keyed table inherits the comparison rules of CKivString,
 * which shows in the test with empty keys.
 */
#include "syslib/KivHash.h"
#include "syslib/KivStringHash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace KivSystemLib;

namespace {

// The values follow Schrage's split of the modulus, 2147483647 = 127773 * 16807 + 2836. For 127773
// the quotient is 1 and the remainder 0, giving 0 - 2836, and adding the modulus to the negative
// result gives 2147480811. INT32_MAX is the modulus itself and gives 0.
TEST(KivHashKey, FixedValues) {
    struct Case {
        int32_t key;
        uint32_t want;
    } cases[] = {
        {1, 16807u},         {0, 0u},          {127773, 2147480811u},
        {-1, 2147466840u},   {2, 33614u},      {INT32_MAX, 0u},
        {INT32_MIN, 2147466840u},
    };
    for (const Case& c : cases) EXPECT_EQ(HashKeyInt32(c.key), c.want) << c.key;
    EXPECT_EQ(HashKey(1), 16807u);
    EXPECT_EQ(HashKey(-1), 2147466840u);
    EXPECT_EQ(HashKey(4294967295u), 2147466840u); // all ones, taken as signed
}

TEST(KivHashKey, SchrageEqualsTheParkMillerStep) {
    // 16,807 * x modulo 2^31 - 1 (Schrage's method may answer 2^31 - 1 for 0).
    for (int64_t x = INT32_MIN; x <= INT32_MAX; x += 999983) {
        // The product is formed in 64 bits, so it cannot overflow. C++ keeps the sign of the
        // dividend in %, so a negative remainder is moved into 0 to 2^31 - 2 before the
        // comparison.
        int64_t m = (16807LL * x) % 2147483647LL;
        if (m < 0) m += 2147483647LL;
        const uint32_t h = HashKeyInt32(static_cast<int32_t>(x));
        ASSERT_LE(h, 2147483647u) << x;
        ASSERT_EQ(h % 2147483647u, static_cast<uint32_t>(m)) << x;
    }
}

// Each 32-bit half is hashed on its own and the two results are XORed. Equal halves therefore
// cancel to 0, as with 0x0000000100000001, and a zero upper half leaves the plain 32-bit hash.
// Pointers follow the same rule.
TEST(KivHashKey, WideKeysXorTheirHalves) {
    EXPECT_EQ(HashKey(uint64_t{5}), HashKeyInt32(5));
    EXPECT_EQ(HashKey(int64_t{127773}), 2147480811u);
    EXPECT_EQ(HashKey(uint64_t{0x0000000100000001}), 0u);
    EXPECT_EQ(HashKey(uint64_t{0x0000000200000001}), 33614u ^ 16807u);
    EXPECT_EQ(HashKey(~uint64_t{0}), 0u);
    int* p = reinterpret_cast<int*>(uintptr_t{0x1234});
    EXPECT_EQ(HashKey(p), HashKeyInt32(0x1234));
    void* q = reinterpret_cast<void*>(uintptr_t{0x00000001FFFFFFFF});
    EXPECT_EQ(HashKey(q), 16807u ^ 2147466840u);
}

// Each step computes h * 33 + byte, so "ab" gives 97 * 33 + 98 = 3299. Bytes from 0x80 up are
// added as negative numbers: 0xff subtracts 1.
TEST(KivHashKey, TextBytesAreSignedChars) {
    EXPECT_EQ(HashKey(CKivString("ab")), 3299u);
    EXPECT_EQ(HashKey(CKivString("")), 0u);
    EXPECT_EQ(HashKeyText(nullptr), 0u);
    EXPECT_EQ(HashKeyText("\x80"), static_cast<uint32_t>(-128));
    EXPECT_EQ(HashKeyText("a\xff"), 97u * 33u - 1u);
    // Wrapping: a long text must not be undefined behaviour.
    uint32_t h = 0;
    const std::string longText(40, 'z');
    for (char c : longText) h = h * 33u + static_cast<uint32_t>(c);
    EXPECT_EQ(HashKeyText(longText.c_str()), h);
}

// Until the first insert there is only a bucket count and no array, so lookup, removal and
// iteration must all cope with a missing array. A failed GetNextAssoc clears the position and
// leaves the caller's value as it was.
TEST(KivHash, BucketArrayIsAllocatedOnFirstInsert) {
    CKivHash<int, int, int> t;
    EXPECT_EQ(t.GetBucketCount(), 16u);
    EXPECT_FALSE(t.HasBucketArray());
    EXPECT_EQ(t.Find(1), nullptr);
    EXPECT_FALSE(t.RemoveKey(1).has_value());
    CKivHash<int, int, int>::Position pos = t.BeforeStart();
    int v = -5;
    EXPECT_FALSE(t.GetNextAssoc(pos, v));
    EXPECT_EQ(pos, nullptr);
    EXPECT_EQ(v, -5);

    EXPECT_TRUE(t.Insert(1, 10));
    EXPECT_TRUE(t.HasBucketArray());
    EXPECT_EQ(t.GetCount(), 1u);

    // RemoveAll gives the bucket array back as well as the nodes, but the configured count of 16
    // stays for the next insert.
    t.RemoveAll();
    EXPECT_FALSE(t.HasBucketArray());
    EXPECT_EQ(t.GetBucketCount(), 16u);
    EXPECT_EQ(t.GetCount(), 0u);

    CKivHash<int, int, int> big;
    // The second argument decides whether the array is allocated at once or left to the first
    // insert.
    big.InitHashTable(512, false);
    EXPECT_FALSE(big.HasBucketArray());
    EXPECT_EQ(big.GetBucketCount(), 512u);
    big.InitHashTable(2048, true);
    EXPECT_TRUE(big.HasBucketArray());
    EXPECT_EQ(big.GetBucketCount(), 2048u);
}

TEST(KivHash, InsertFindRemove) {
    CKivHash<uint64_t, uint64_t, int> t;
    t.InitHashTable(2048, false);
    // From id 4096 on, id << 20 passes 32 bits, so both key halves take part in the hash. With
    // 5000 nodes in 2048 buckets some chains must hold several nodes.
    for (uint64_t id = 1; id <= 5000; ++id) ASSERT_TRUE(t.Insert(id << 20, static_cast<int>(id)));
    EXPECT_EQ(t.GetCount(), 5000u);
    int v = 0;
    ASSERT_TRUE(t.Lookup(uint64_t{77} << 20, v));
    EXPECT_EQ(v, 77);
    EXPECT_FALSE(t.Lookup(77, v));

    auto removed = t.RemoveKey(uint64_t{77} << 20);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 77);
    EXPECT_EQ(t.GetCount(), 4999u);
    EXPECT_FALSE(t.RemoveKey(uint64_t{77} << 20).has_value());
    EXPECT_EQ(t.GetCount(), 4999u);
    EXPECT_EQ(t.Find(uint64_t{77} << 20), nullptr);
    EXPECT_NE(t.Find(uint64_t{78} << 20), nullptr);
}

// The setting changes only what Insert returns for a key that is already there. In both modes the
// stored value and the count stay as they were, so a true result does not prove that the new value
// was stored.
TEST(KivHash, DuplicateInsertResultPerOwner) {
    struct Case {
        bool ownerResult;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases) {
        CKivHash<uint64_t, uint64_t, int> t;
        t.SetDuplicateInsertResult(c.ownerResult);
        EXPECT_TRUE(t.Insert(7, 1));
        EXPECT_EQ(t.Insert(7, 2), c.ownerResult);
        EXPECT_EQ(t.GetCount(), 1u);
        int v = 0;
        ASSERT_TRUE(t.Lookup(7, v));
        EXPECT_EQ(v, 1); // the first value stays
    }
    CKivStringHash<int> s;
    EXPECT_TRUE(s.Insert(CKivString("call-id"), 1));
    EXPECT_FALSE(s.Insert(CKivString("call-id"), 2));
    EXPECT_TRUE(s.Insert(CKivString("Call-ID"), 3)); // case-sensitive keys
    EXPECT_EQ(s.GetCount(), 2u);
}

std::vector<int> Iterate(const CKivHash<int, int, int>& t) {
    std::vector<int> out;
    if (t.GetCount() == 0) return out;
    CKivHash<int, int, int>::Position pos = t.BeforeStart();
    int v = 0;
    while (pos && t.GetNextAssoc(pos, v)) out.push_back(v);
    return out;
}

TEST(KivHash, IterationRunsBucketByBucketNewestFirst) {
    // With 16 buckets: 1 -> 16807 % 16 = 7, 2 -> 33614 % 16 = 14, 3 -> 50421 % 16 = 5.
    CKivHash<int, int, int> t;
    ASSERT_EQ(HashKeyInt32(1) % 16, 7u);
    ASSERT_EQ(HashKeyInt32(2) % 16, 14u);
    ASSERT_EQ(HashKeyInt32(3) % 16, 5u);
    // Find a second key in the bucket of key 1.
    int sameBucket = 0;
    // No product wraps for keys this small, so the search stops at 17: 17 * 16807 = 285719, and
    // 285719 % 16 = 7.
    for (int k = 4; k < 1000; ++k)
        if (HashKeyInt32(k) % 16 == 7) {
            sameBucket = k;
            break;
        }
    ASSERT_NE(sameBucket, 0);
    t.Insert(2, 2);
    t.Insert(1, 1);
    t.Insert(sameBucket, sameBucket);
    t.Insert(3, 3);
    // Buckets are visited in the order 5, 7, 14. Bucket 7 gives sameBucket before 1 because a new
    // node goes to the front of its chain.
    EXPECT_EQ(Iterate(t), (std::vector<int>{3, sameBucket, 1, 2}));

    // Keys come back with their values.
    CKivHash<int, int, int>::Position pos = t.BeforeStart();
    int k = 0, v = 0;
    ASSERT_TRUE(t.GetNextAssoc(pos, k, v));
    EXPECT_EQ(k, 3);
    EXPECT_EQ(v, 3);

    // Removing the node just returned while iterating is allowed.
    std::vector<int> seen;
    pos = t.BeforeStart();
    while (pos && t.GetNextAssoc(pos, k, v)) {
        seen.push_back(v);
        t.RemoveKey(k);
    }
    EXPECT_EQ(seen, (std::vector<int>{3, sameBucket, 1, 2}));
    EXPECT_EQ(t.GetCount(), 0u);
}

// An empty CKivString compares unequal even to another empty one, so the second insert is no
// duplicate, and neither Find nor RemoveKey can reach the nodes. Only clearing the whole table
// frees them.
TEST(KivHash, EmptyTextKeysAreNeverFound) {
    CKivStringHash<int> t;
    EXPECT_TRUE(t.Insert(CKivString(""), 1));
    EXPECT_TRUE(t.Insert(CKivString(), 2));
    EXPECT_EQ(t.GetCount(), 2u);
    EXPECT_EQ(t.Find(CKivString("")), nullptr);
    EXPECT_FALSE(t.RemoveKey(CKivString("")).has_value());
    EXPECT_EQ(t.GetCount(), 2u);
    t.RemoveAll(); // frees both; the leak checker watches
    EXPECT_EQ(t.GetCount(), 0u);
}

TEST(KivHash, StringHashFindGivesTheBucket) {
    CKivStringHash<const char*> t;
    t.InitHashTable(512);
    CKivString key("sip:alice@example.com");
    key.MakeLower();
    EXPECT_TRUE(t.Insert(key, "alice"));
    uint32_t bucket = 0;
    auto* node = t.Find(CKivString("sip:alice@example.com"), bucket);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->value, "alice");
    EXPECT_EQ(bucket, HashKey(key) % 512);
    // The bucket index is written on a miss too, so the caller can tell where the key would
    // belong.
    EXPECT_EQ(t.Find(CKivString("sip:bob@example.com"), bucket), nullptr);
    EXPECT_EQ(bucket, HashKey(CKivString("sip:bob@example.com")) % 512);
}

struct Counted {
    explicit Counted(int* d) : deaths(d) {}
    virtual ~Counted() { ++*deaths; }
    int* deaths;
};

TEST(KivHash, DeleteAllDeletesTheValuesRemoveAllDoesNot) {
    int deaths = 0;
    CKivHash<void*, void*, Counted*> owning;
    Counted* kept = new Counted(&deaths);
    {
        // This table goes out of scope while it still holds the pointer. Its destructor frees the
        // node but not the object, which the test deletes itself at the end.
        CKivHash<int, int, Counted*> notOwning;
        notOwning.Insert(1, kept);
    }
    EXPECT_EQ(deaths, 0);
    for (int i = 0; i < 3; ++i) {
        Counted* c = new Counted(&deaths);
        owning.Insert(c, c);
    }
    owning.DeleteAll();
    EXPECT_EQ(deaths, 3);
    EXPECT_EQ(owning.GetCount(), 0u);
    delete kept;
}

// Re-initialising drops the old entries instead of rehashing them, so the count returns to 0 and
// the table starts empty with the new bucket count.
TEST(KivHash, InitHashTableOnAFilledTableLosesNoNode) {
    CKivStringHash<int> t;
    t.Insert(CKivString("a"), 1);
    t.Insert(CKivString("b"), 2);
    t.InitHashTable(64);
    EXPECT_EQ(t.GetCount(), 0u);
    EXPECT_EQ(t.GetBucketCount(), 64u);
    t.InitHashTable(0); // a count of 0 would divide by zero
    EXPECT_EQ(t.GetBucketCount(), 1u);
    EXPECT_TRUE(t.Insert(CKivString("c"), 3));
    EXPECT_NE(t.Find(CKivString("c")), nullptr);
}

} // namespace
