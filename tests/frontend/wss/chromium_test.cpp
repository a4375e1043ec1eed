// Headless Chromium opens a wss:// connection to the echo server and
// exchanges text messages with it.
#include "frontend/wss/support/WssTestServer.h"
#include "support/headless_chromium.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace KivWssTest;

namespace {

// The page sends its texts, checks each echo, then reports "DONE:" with what it saw.
std::string Page(unsigned short port) {
    return R"(<!doctype html><html><body><script>
const texts = ["hello", "", "zwei w\u00f6rter", "x".repeat(200), "y".repeat(70000)];
const seen = [];
const ws = new WebSocket("wss://127.0.0.1:)" +
           std::to_string(port) + R"(/phone?session=1");
let i = 0;
ws.onopen = () => ws.send(texts[0]);
ws.onmessage = (e) => {
  if (e.data.startsWith("DONE:")) return;
  seen.push(e.data === texts[i] ? "ok" : "bad");
  if (++i < texts.length) { ws.send(texts[i]); return; }
  ws.send("DONE:" + seen.join(","));
};
ws.onerror = () => { document.title = "error"; };
</script></body></html>)";
}

} // namespace

TEST(Chromium, ExchangesTextMessagesOverWss) {
    EchoServer server({"/phone"});
    KivTest::HeadlessChromium chromium("wss-chromium", Page(server.Port()));
    ASSERT_TRUE(chromium.Started()) << "chromium could not be started";

    bool done = false;
    std::string report;
    for (int waited = 0; waited < 60 && !done; ++waited) {
        server.WaitFor("message", 6, std::chrono::seconds(1));
        for (const auto& e : server.Events()) {
            if (e.kind == "message" && e.text.rfind("DONE:", 0) == 0) {
                done = true;
                report = e.text;
            }
        }
    }
    size_t errorsBeforeExit = server.Count("error");
    auto conn = server.LastOpened();
    std::string remote = conn ? conn->RemoteAddress() : "";
    std::string path = conn ? conn->Request().path + "?" + conn->Request().queryString : "";
    conn.reset();
    chromium.Stop();

    ASSERT_TRUE(done) << "no report from the page";
    EXPECT_EQ(report, "DONE:ok,ok,ok,ok,ok");
    EXPECT_GE(server.Count("open"), 1u);
    EXPECT_EQ(errorsBeforeExit, 0u);
    EXPECT_EQ(remote, "127.0.0.1");
    EXPECT_EQ(path, "/phone?session=1");
}
