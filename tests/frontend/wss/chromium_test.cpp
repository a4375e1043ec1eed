// Headless Chromium opens a wss:// connection to the echo server and
// exchanges text messages with it.
#include "frontend/wss/support/WssTestServer.h"
#include "support/headless_chromium.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syslib/KivSettings.h"

using KivSystemLib::CKivSettings;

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

namespace {

// Two HTTP servers on 127.0.0.1 (two origins), serving the same frame page,
// logging each request path to a file; in a process group of its own.
class OriginServers {
public:
    // The frame page connects to the WebSocket port given in its query.
    explicit OriginServers(const std::string& dir) : dir_(dir) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ + "/frame.html") << R"(<!doctype html><html><body><script>
const query = new URLSearchParams(location.search);
const who = query.get("who");
const ws = new WebSocket("wss://127.0.0.1:" + query.get("port") + "/?who=" + who);
ws.onopen = () => ws.send("open from " + who);
ws.onclose = (e) => fetch("/report?who=" + who + "&code=" + e.code);
</script></body></html>)";
        const std::string script = R"(
import functools, http.server, sys, threading
log = open(sys.argv[2], "a", buffering=1)
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        log.write(self.path + "\n")
servers = []
for _ in range(2):
    s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(H, directory=sys.argv[1]))
    servers.append(s)
    threading.Thread(target=s.serve_forever, daemon=True).start()
print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
threading.Event().wait()
)";
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(out[1], 1);
            close(out[0]);
            execl("/usr/bin/python3", "python3", "-c", script.c_str(), dir_.c_str(), (dir_ + "/requests.log").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        unsigned a = 0, b = 0;
        if (f && fscanf(f, "%u %u", &a, &b) == 2) {
            allowed_ = static_cast<unsigned short>(a);
            other_ = static_cast<unsigned short>(b);
        }
        if (f) fclose(f);
    }
    ~OriginServers() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    unsigned short Allowed() const { return allowed_; }
    unsigned short Other() const { return other_; }
    std::string Requests() const {
        std::ifstream in(dir_ + "/requests.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    unsigned short allowed_ = 0, other_ = 0;
};

} // namespace

// With allowed origins set, a page of an allowed origin connects and one of
// another origin is refused before its WebSocket opens.
TEST(Chromium, PagesOfOtherOriginsAreRefused) {
    const std::string dir = (std::filesystem::temp_directory_path() / ("wss-origins-" + std::to_string(getpid()))).string();
    OriginServers http(dir);
    ASSERT_NE(http.Allowed(), 0) << "the HTTP servers did not start";
    CKivSettings::SetOverride("wss.allowed_origins", "http://127.0.0.1:" + std::to_string(http.Allowed()));
    auto server = std::make_unique<EchoServer>();
    CKivSettings::SetOverride("wss.allowed_origins", std::nullopt);
    const std::string port = std::to_string(server->Port());

    const std::string page = "<!doctype html><html><body>"
                             "<iframe src=\"http://127.0.0.1:" + std::to_string(http.Allowed()) +
                             "/frame.html?who=allowed&port=" + port + "\"></iframe>"
                             "<iframe src=\"http://127.0.0.1:" + std::to_string(http.Other()) +
                             "/frame.html?who=other&port=" + port + "\"></iframe></body></html>";
    KivTest::HeadlessChromium chromium("wss-origins-chromium", page);
    ASSERT_TRUE(chromium.Started()) << "chromium could not be started";
    bool opened = server->WaitFor("message", 1, std::chrono::seconds(60));
    bool refused = false;
    for (int waited = 0; waited < 600 && !refused; ++waited) {
        refused = http.Requests().find("/report?who=other&code=1006") != std::string::npos;
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto events = server->Events();
    chromium.Stop();

    ASSERT_TRUE(opened) << "the allowed page did not connect; requests: " << http.Requests();
    EXPECT_TRUE(refused) << "requests: " << http.Requests();
    size_t opens = 0;
    for (const auto& e : events) {
        if (e.kind == "open") ++opens;
        if (e.kind == "message") EXPECT_EQ(e.text, "open from allowed");
    }
    EXPECT_EQ(opens, 1u);
}
