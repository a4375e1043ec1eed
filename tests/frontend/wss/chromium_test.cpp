// Headless Chromium opens a wss:// connection to the echo server and
// exchanges text messages with it.
#include "frontend/wss/support/WssTestServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
    auto dir = std::filesystem::temp_directory_path() / ("wss-chromium-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "profile");
    std::ofstream(dir / "page.html") << Page(server.Port());

    std::vector<std::string> args = {"/usr/bin/chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     "--disable-default-apps",
                                     "--disable-breakpad",
                                     "--disable-domain-reliability",
                                     "--disable-client-side-phishing-detection",
                                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                                     "--ignore-certificate-errors",
                                     "--user-data-dir=" + (dir / "profile").string(),
                                     "file://" + (dir / "page.html").string()};
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP); // its own group: the helpers end with it
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0) << "chromium could not be started";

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
    kill(-pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    kill(-pid, SIGKILL);
    std::filesystem::remove_all(dir);

    ASSERT_TRUE(done) << "no report from the page";
    EXPECT_EQ(report, "DONE:ok,ok,ok,ok,ok");
    EXPECT_GE(server.Count("open"), 1u);
    EXPECT_EQ(errorsBeforeExit, 0u);
    EXPECT_EQ(remote, "127.0.0.1");
    EXPECT_EQ(path, "/phone?session=1");
}
