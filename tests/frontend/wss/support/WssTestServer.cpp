#include "frontend/wss/support/WssTestServer.h"

#include "syslib/KivCertificate.h"

#include <cstdio>
#include <sys/wait.h>
#include <stdexcept>

namespace KivWssTest {

const std::string& TestPem() {
    static const std::string pem = [] {
        KivSystemLib::CKivPemPair pair;
        if (!KivSystemLib::MakeSelfSignedPem("127.0.0.1", 30, pair)) throw std::runtime_error("no test certificate");
        return pair.certPem + pair.keyPem;
    }();
    return pem;
}

namespace {

Event MakeEvent(const char* kind, int status = 0, std::string text = {}, uint8_t first = 0) {
    Event e;
    e.kind = kind;
    e.status = status;
    e.text = std::move(text);
    e.first = first;
    return e;
}

} // namespace

EchoServer::EchoServer(std::vector<std::string> patterns) {
    std::string error;
    server_ = KivWebSocketServer::SocketServer::Create(TestPem(), TestPem(), error);
    if (!server_) throw std::runtime_error("server: " + error);
    server_->config.port = 0;
    server_->config.address = "127.0.0.1";
    for (const auto& p : patterns) {
        auto ep = server_->AddEndpoint(p, error);
        if (!ep) throw std::runtime_error("endpoint: " + error);
        ep->onOpen = [this](const std::shared_ptr<Connection>& c) {
            OpenHook hook;
            {
                std::lock_guard<std::mutex> guard(lock_);
                lastOpened_ = c;
                hook = onOpen_;
            }
            Record(MakeEvent("open"));
            if (hook) hook(c);
        };
        ep->onMessage = [this](const std::shared_ptr<Connection>& c, const std::shared_ptr<Message>& m) {
            Record(MakeEvent("message", 0, m->String(), m->FinRsvOpcode()));
            MessageHook hook;
            {
                std::lock_guard<std::mutex> guard(lock_);
                hook = onMessage_;
            }
            if (hook) {
                hook(c, m);
            } else {
                c->Send(std::make_shared<KivWebSocketServer::SendStream>(m->String()), {}, m->FinRsvOpcode());
            }
        };
        ep->onClose = [this](const std::shared_ptr<Connection>&, int status, const std::string& reason) {
            Record(MakeEvent("close", status, reason));
        };
        ep->onError = [this](const std::shared_ptr<Connection>&, const asio::error_code& ec) {
            Event e = MakeEvent("error");
            e.error = ec.message();
            e.status = ec.value();
            Record(e);
        };
        ep->onPing = [this](const std::shared_ptr<Connection>&) { Record(MakeEvent("ping")); };
        ep->onPong = [this](const std::shared_ptr<Connection>&) { Record(MakeEvent("pong")); };
    }
    if (!server_->Bind(error)) throw std::runtime_error(error);
    port_ = server_->LocalPort();
    thread_ = std::thread([this] {
        std::string e;
        server_->AcceptAndRun(e);
    });
}

EchoServer::~EchoServer() {
    server_->Stop();
    thread_.join();
    {
        std::lock_guard<std::mutex> guard(lock_);
        lastOpened_.reset();
    }
    server_.reset();
}

void EchoServer::SetOnOpen(OpenHook hook) {
    std::lock_guard<std::mutex> guard(lock_);
    onOpen_ = std::move(hook);
}

void EchoServer::SetOnMessage(MessageHook hook) {
    std::lock_guard<std::mutex> guard(lock_);
    onMessage_ = std::move(hook);
}

void EchoServer::Record(Event e) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(std::move(e));
    changed_.notify_all();
}

std::vector<Event> EchoServer::Events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

size_t EchoServer::Count(const std::string& kind) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind;
    return n;
}

bool EchoServer::WaitFor(const std::string& kind, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        size_t n = 0;
        for (const auto& e : events_) n += e.kind == kind;
        return n >= count;
    });
}

std::shared_ptr<Connection> EchoServer::LastOpened() {
    std::lock_guard<std::mutex> guard(lock_);
    return lastOpened_;
}

std::string PeerResult::Joined() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

namespace {

std::string PeerScript() {
    // From the source tree's absolute path: __FILE__ may be relative to the
    // build directory (a compiler cache rewrites it), and ctest runs elsewhere.
    return std::string(KIV_SOURCE_DIR) + "/tests/frontend/wss/support/wss_peer.py";
}

} // namespace

PeerResult RunPeer(unsigned short port, const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/python3 " + PeerScript() + " " + std::to_string(port);
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    PeerResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[1 << 16];
    std::string line;
    while (fgets(buf, sizeof buf, p)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            r.lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) r.lines.push_back(line);
    int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

BackgroundPeer::BackgroundPeer(unsigned short port, std::vector<std::string> args)
    : thread_([this, port, args] { result_ = RunPeer(port, args); }) {}


BackgroundPeer::~BackgroundPeer() {
    if (!joined_) thread_.join();
}

PeerResult BackgroundPeer::Wait() {
    if (!joined_) {
        thread_.join();
        joined_ = true;
    }
    return result_;
}

} // namespace KivWssTest
