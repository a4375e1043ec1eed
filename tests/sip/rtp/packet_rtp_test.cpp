// Reading and writing the RTP fixed header and RFC 2833 event records.
#include <gtest/gtest.h>

#include <vector>

#include "sip/rtp/PacketRTP.h"

using namespace KivPhoneSDK;

namespace {

using Bytes = std::vector<uint8_t>;

// Twelve fixed bytes in network order: sequence 0x1234, timestamp 0x03E8 = 1000, SSRC 0xDEADBEEF.
// Callers vary b0 (version, padding bit, extension bit, CSRC count) and b1 (marker bit, payload
// type).
Bytes Header(uint8_t b0, uint8_t b1) { return {b0, b1, 0x12, 0x34, 0, 0, 0x03, 0xE8, 0xDE, 0xAD, 0xBE, 0xEF}; }

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(PacketRtp, ParseTable) {
    struct Case {
        const char* name;
        Bytes packet;
        bool ok;
        int payloadOffset;
        int payloadLength;
    };
    // Offsets follow from b0. 0x82 has two CSRCs, so the payload starts at 12 + 2 * 4 = 20. 0x90
    // has an extension: 4 header bytes plus one 4-byte word, again 20. With 0xA0 the last byte
    // counts the padding, itself included: 4 bytes ending in 2 leave 2.
    const Case cases[] = {
        {"plain", Cat(Header(0x80, 0x00), {1, 2, 3}), true, 12, 3},
        {"header only", Header(0x80, 0x00), true, 12, 0},
        {"short", Bytes{0x80, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},
        {"empty", Bytes{}, false, 0, 0},
        {"version 0", Cat(Header(0x00, 0x00), {1}), false, 0, 0},
        {"version 3", Cat(Header(0xC0, 0x00), {1}), false, 0, 0},
        {"two CSRCs", Cat(Header(0x82, 0x00), {0, 0, 0, 1, 0, 0, 0, 2, 9}), true, 20, 1},
        {"CSRCs past end", Cat(Header(0x8F, 0x00), {0, 0, 0, 1}), false, 0, 0},
        {"extension", Cat(Header(0x90, 0x00), {0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 7, 7}), true, 20, 2},
        {"extension header cut", Cat(Header(0x90, 0x00), {0xBE, 0xDE, 0}), false, 0, 0},
        {"extension words past end", Cat(Header(0x90, 0x00), {0xBE, 0xDE, 0xFF, 0xFF, 1}), false, 0, 0},
        {"padding", Cat(Header(0xA0, 0x00), {5, 6, 0, 2}), true, 12, 2},
        {"padding all", Cat(Header(0xA0, 0x00), {0, 0, 3}), true, 12, 0},
        {"padding too long", Cat(Header(0xA0, 0x00), {1, 9}), false, 0, 0},
        {"padding bit, no bytes", Header(0xA0, 0x00), false, 0, 0},
        {"CSRC then padding", Cat(Header(0xA1, 0x00), {0, 0, 0, 1, 1}), true, 16, 0},
    };
    for (const Case& c : cases) {
        CPacketRTP p;
        const bool ok = p.ParseHeader(c.packet.data(), static_cast<int>(c.packet.size()));
        EXPECT_EQ(ok, c.ok) << c.name;
        // The payload fields are compared only when the packet was both accepted and expected to
        // be; a mismatch has been reported above.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(p.payload - c.packet.data(), c.payloadOffset) << c.name;
        EXPECT_EQ(p.payloadLength, c.payloadLength) << c.name;
    }
}

TEST(PacketRtp, FixedFieldsReadEvenWhenVersionIsWrong) {
    // 0x40 puts 1 in the two version bits. 0xE5 is 0x80 | 101, marker plus payload type.
    const Bytes packet = Cat(Header(0x40, 0xE5), {1});
    CPacketRTP p;
    EXPECT_FALSE(p.ParseHeader(packet.data(), static_cast<int>(packet.size())));
    EXPECT_TRUE(p.marker);
    EXPECT_EQ(p.payloadType, 101);
    EXPECT_EQ(p.sequence, 0x1234);
    EXPECT_EQ(p.timestamp, 1000u);
    EXPECT_EQ(p.ssrc, 0xDEADBEEFu);
}

TEST(PacketRtp, BuildAndStep) {
    CPacketRTP state;
    // The highest 16-bit sequence, so that one step has to wrap.
    state.sequence = 65535;
    state.timestamp = 0x01020304;
    state.ssrc = 0x0A0B0C0D;
    const uint8_t payload[4] = {5, 0x8A, 0x06, 0x40};
    uint8_t out[16];
    int len = 0;
    ASSERT_TRUE(state.BuildPacket(true, true, payload, 4, 101, out, sizeof out, len));
    EXPECT_EQ(len, 16);
    // The packet carries the sequence from before the step, 0xFFFF, while the state has already
    // moved on to 0.
    EXPECT_EQ(Bytes(out, out + 16), (Bytes{0x80, 0xE5, 0xFF, 0xFF, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 5, 0x8A, 6, 0x40}));
    EXPECT_EQ(state.sequence, 0);  // wraps
    EXPECT_EQ(state.withhold, 1);
    // With both flags false the marker bit stays clear and neither sequence nor withhold changes.
    ASSERT_TRUE(state.BuildPacket(false, false, payload, 4, 101, out, sizeof out, len));
    EXPECT_EQ(out[1], 101);
    EXPECT_EQ(state.sequence, 0);
    EXPECT_EQ(state.withhold, 1);
    // An output that cannot hold the packet is left alone.
    EXPECT_FALSE(state.BuildPacket(false, true, payload, 4, 101, out, 15, len));
    // The failed call resets len from 16 to 0, so an old length can't be taken for a new packet.
    EXPECT_EQ(len, 0);
    EXPECT_EQ(state.sequence, 0);
}

TEST(PacketRtp, TelephoneEventRecords) {
    TelephoneEvent e;
    // 0x8A is the end bit 0x80 plus volume 10; 0x0640 is duration 1600, high byte first.
    const uint8_t end[4] = {11, 0x8A, 0x06, 0x40};
    ASSERT_TRUE(ReadTelephoneEvent(end, 4, e));
    EXPECT_EQ(e.event, 11);
    EXPECT_TRUE(e.end);
    EXPECT_EQ(e.volume, 10);
    EXPECT_EQ(e.duration, 1600);
    EXPECT_FALSE(ReadTelephoneEvent(end, 3, e));
    EXPECT_FALSE(ReadTelephoneEvent(nullptr, 4, e));
    const char expected[] = "0123456789*#ABCDE";
    // Codes 0 to 16 are the valid range, both ends included; codes outside it give 0, not a
    // character.
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(TelephoneEventDigit(i), expected[i]);
    EXPECT_EQ(TelephoneEventDigit(17), 0);
    EXPECT_EQ(TelephoneEventDigit(255), 0);
    EXPECT_EQ(TelephoneEventDigit(-1), 0);
}
