// The frame reader and the upgrade request parser on their own, fed bytes
// in every split a socket could deliver them in.
#include "frontend/wss/KivWsFrameReader.h"
#include "frontend/wss/KivWsUpgradeRequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KivWebSocketServer;

namespace {

struct Recorder : FrameSink {
    std::vector<std::string> seen;
    void OnMessage(std::shared_ptr<Message> m) override {
        char b[8];
        snprintf(b, sizeof b, "%02x", m->FinRsvOpcode());
        seen.push_back(std::string("msg ") + b + " " + m->String());
    }
    void OnPing(uint8_t f, std::string p) override { seen.push_back("ping " + std::to_string(f) + " " + p); }
    void OnPong(uint8_t, std::string p) override { seen.push_back("pong " + p); }
    void OnClose(int status, std::string reason, bool empty) override {
        seen.push_back("close " + std::to_string(status) + " " + reason + (empty ? " (empty)" : ""));
    }
    void OnRefuse(int status, const char* reason) override {
        seen.push_back("refuse " + std::to_string(status) + " " + reason);
    }
};

std::string Frame(uint8_t first, const std::string& payload, bool mask = true, int form = 0) {
    std::string f(1, static_cast<char>(first));
    size_t n = payload.size();
    uint8_t m = mask ? 0x80 : 0;
    if (form == 0) form = n < 126 ? 7 : n < 65536 ? 16 : 64;
    if (form == 7) {
        f += static_cast<char>(m | n);
    } else if (form == 16) {
        f += static_cast<char>(m | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(m | 127);
        for (int s = 56; s >= 0; s -= 8) f += static_cast<char>(static_cast<uint64_t>(n) >> s);
    }
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (mask) f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ (mask ? key[i % 4] : 0));
    return f;
}

// Feeds the stream in chunks of the given size (0: all at once).
std::vector<std::string> Read(const std::string& stream, size_t chunk, size_t max = 1 << 20) {
    FrameReader reader(max);
    Recorder rec;
    size_t step = chunk ? chunk : stream.size();
    for (size_t i = 0; i < stream.size(); i += step) {
        size_t n = std::min(step, stream.size() - i);
        reader.Feed(reinterpret_cast<const uint8_t*>(stream.data() + i), n, rec);
    }
    return rec.seen;
}

} // namespace

TEST(FrameReader, StreamsGiveTheSameEventsInAnySplit) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> expected;
    };
    std::string big(70000, 'z');
    std::vector<Case> cases = {
        {"single text", Frame(0x81, "hello"), {"msg 81 hello"}},
        {"empty text", Frame(0x81, ""), {"msg 81 "}},
        {"fragments with ping between",
         Frame(0x01, "ab") + Frame(0x89, "p") + Frame(0x00, "cd") + Frame(0x80, "ef"),
         {"ping 137 p", "msg 81 abcdef"}},
        {"16-bit length", Frame(0x81, std::string(300, 'q')), {"msg 81 " + std::string(300, 'q')}},
        {"64-bit length", Frame(0x82, big), {"msg 82 " + big}},
        {"short payload in 64-bit form", Frame(0x81, "abc", true, 64), {"msg 81 abc"}},
        {"close with status and reason", Frame(0x88, std::string("\x03\xe8") + "bye"), {"close 1000 bye"}},
        {"close with one byte", Frame(0x88, "x"), {"close 0 x"}},
        {"close without payload", Frame(0x88, ""), {"close 0  (empty)"}},
        {"bytes after close are ignored", Frame(0x88, "") + Frame(0x81, "late"), {"close 0  (empty)"}},
        {"pong", Frame(0x8A, "p"), {"pong p"}},
        {"unmasked frame", Frame(0x81, "hi", false), {"refuse 1002 message from client not masked"}},
        {"unmasked after a message", Frame(0x81, "a") + Frame(0x81, "b", false) + Frame(0x81, "c"),
         {"msg 81 a", "refuse 1002 message from client not masked"}},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {0, 1, 2, 3, 7, 13}) {
            EXPECT_EQ(Read(c.stream, chunk), c.expected) << c.name << ", chunks of " << chunk;
        }
    }
}

TEST(FrameReader, RefusesAboveTheBoundBeforeThePayload) {
    // Only the header: the reader must decide on the announced length alone.
    std::string header = Frame(0x81, "", true, 64);
    header[2] = 0x7f; // 0x7f00... : far beyond any bound
    EXPECT_EQ(Read(header, 0, 1000), std::vector<std::string>{"refuse 1009 message too big"});

    EXPECT_EQ(Read(Frame(0x81, std::string(1000, 'a')), 0, 1000), std::vector<std::string>{"msg 81 " + std::string(1000, 'a')});
    EXPECT_EQ(Read(Frame(0x81, std::string(1001, 'a')), 0, 1000), std::vector<std::string>{"refuse 1009 message too big"});
    // Fragments count together; a control frame between them does not.
    EXPECT_EQ(Read(Frame(0x01, std::string(600, 'a')) + Frame(0x89, std::string(100, 'p')) + Frame(0x80, std::string(401, 'b')), 0,
                   1000),
              (std::vector<std::string>{"ping 137 " + std::string(100, 'p'), "refuse 1009 message too big"}));
    // The largest 64-bit length does not wrap the sum.
    std::string huge = Frame(0x01, "a") + Frame(0x80, "", true, 64);
    for (size_t i = huge.size() - 12; i < huge.size() - 4; ++i) huge[i] = '\xff';
    EXPECT_EQ(Read(huge, 1, 1000), std::vector<std::string>{"refuse 1009 message too big"});
}

TEST(FrameHeader, LengthEncodings) {
    struct Case {
        uint64_t n;
        std::vector<uint8_t> header;
    };
    std::vector<Case> cases = {
        {0, {0x81, 0}},
        {125, {0x81, 125}},
        {126, {0x81, 126, 0, 126}},
        {65535, {0x81, 126, 0xff, 0xff}},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        uint8_t out[10];
        size_t n = BuildFrameHeader(0x81, c.n, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.header) << c.n;
    }
}

TEST(UpgradeRequest, AcceptKeyOfTheRfcSample) {
    EXPECT_EQ(ComputeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(BuildUpgradeAnswer("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(UpgradeRequest, ParsesRequestLineAndHeaders) {
    UpgradeRequest r;
    ASSERT_TRUE(ParseUpgradeRequest("GET /phone?a=1?b=2 HTTP/1.1\r\nHost: x\r\nsec-websocket-key:abc\r\nEmpty:\r\n"
                                    "X: one\r\nX: two\r\n\r\n",
                                    2048, r));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/phone?a=1");
    EXPECT_EQ(r.queryString, "b=2");
    EXPECT_EQ(r.httpVersion, "1.1");
    EXPECT_EQ(r.Header("Sec-WebSocket-Key").value_or("-"), "abc");
    EXPECT_FALSE(r.Header("Empty"));
    EXPECT_EQ(r.header.count("x"), 2u);

    struct Bad {
        const char* name;
        std::string text;
    };
    std::vector<Bad> bad = {
        {"no spaces", "GET\r\n\r\n"},
        {"one space", "GET /\r\n\r\n"},
        {"not HTTP", "GET / FTP/1.0\r\n\r\n"},
        {"HTTP without slash", "GET / HTTP1.1\r\n\r\n"},
        {"empty", ""},
        {"path above bound", "GET /" + std::string(2048, 'a') + " HTTP/1.1\r\n\r\n"},
    };
    for (const auto& b : bad) EXPECT_FALSE(ParseUpgradeRequest(b.text, 2048, r)) << b.name;
    EXPECT_TRUE(ParseUpgradeRequest("GET /" + std::string(2047, 'a') + " HTTP/1.1\r\n\r\n", 2048, r));
}
