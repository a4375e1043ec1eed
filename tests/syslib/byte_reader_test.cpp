#include "syslib/KivByteReader.h"

#include <gtest/gtest.h>

using KivSystemLib::CKivByteReader;
using KivSystemLib::CKivByteWriter;

TEST(ByteReader, ReadsBigEndianAndRefusesShortSpansWithoutMoving) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    CKivByteReader r(bytes, sizeof bytes);
    uint16_t a;
    uint32_t b;
    ASSERT_TRUE(r.ReadU16(a));
    EXPECT_EQ(a, 0x0102);
    ASSERT_TRUE(r.ReadU32(b));
    EXPECT_EQ(b, 0x03040506u);
    EXPECT_FALSE(r.ReadU16(a));
    EXPECT_EQ(r.Offset(), 6u);
    const uint8_t* p = nullptr;
    EXPECT_FALSE(r.ReadBytes(2, p));
    EXPECT_FALSE(r.Skip(SIZE_MAX));
    CKivByteReader sub;
    EXPECT_FALSE(r.Sub(2, sub));
    ASSERT_TRUE(r.Sub(1, sub));
    EXPECT_EQ(sub.Remaining(), 1u);
    EXPECT_EQ(r.Remaining(), 0u);
}

TEST(ByteReader, NullSpanIsEmpty) {
    CKivByteReader r(nullptr, 100);
    uint8_t v;
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_FALSE(r.ReadU8(v));
}

TEST(ByteWriter, WritesAndPatchesWithinCapacity) {
    uint8_t buf[6];
    CKivByteWriter w(buf, sizeof buf);
    ASSERT_TRUE(w.WriteU16(0));
    ASSERT_TRUE(w.WriteU32(0xAABBCCDD));
    EXPECT_FALSE(w.WriteU8(1));
    ASSERT_TRUE(w.PatchU16(0, 0x1234));
    EXPECT_FALSE(w.PatchU16(5, 1));
    const uint8_t want[] = {0x12, 0x34, 0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(0, memcmp(buf, want, sizeof want));
}
