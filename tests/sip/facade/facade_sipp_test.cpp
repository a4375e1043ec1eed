// The facade against sipp on 127.0.0.1: do-not-disturb (480), forwarding
// (302 with the target's Contact), an INFO digit inside a call, and the BYE
// and CANCEL that a stopped user agent sends for its calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ua_facade_fixture.h"

using namespace KivFacadeTest;

namespace {

const std::string kScenarios = std::string(KIV_SOURCE_DIR) + "/tests/interop/scenarios/";

int FreeUdpPort() {
    UdpPeer probe;
    return probe.Port();
}

// One sipp run in a scratch directory; Wait gives its exit status.
class Sipp {
public:
    explicit Sipp(std::vector<std::string> args) {
        char dir[] = "/tmp/kiv-facade-sipp-XXXXXX";
        work_ = mkdtemp(dir) ? dir : "/tmp";
        args.insert(args.begin(), "/usr/bin/sipp");
        for (const char* a : {"-nostdin", "-trace_err", "-trace_logs", "-timeout", "20s", "-timeout_error"})
            args.push_back(a);
        args.push_back("-error_file");
        args.push_back(work_ + "/errors.log");
        args.push_back("-log_file");
        args.push_back(work_ + "/logs.log");
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(work_.c_str()) != 0) _exit(126);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Sipp() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::system(("rm -rf " + work_).c_str());
    }
    // The exit status, or -1 after timeoutMs.
    int Wait(int timeoutMs = 30000) {
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    std::string Logs() const {
        std::string all;
        for (const char* name : {"/logs.log", "/errors.log"}) {
            std::ifstream f(work_ + name);
            std::stringstream s;
            s << f.rdbuf();
            all += s.str();
        }
        return all;
    }

private:
    std::string work_;
    pid_t pid_ = -1;
    bool done_ = false;
};

// sipp as the far end of calls the user agent places.
std::vector<std::string> Server(const std::string& scenario, int port) {
    return {"-sf", kScenarios + scenario, "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1"};
}

// sipp placing one call to the user agent.
std::vector<std::string> Client(const std::string& scenario, int uaPort) {
    return {"-sf", kScenarios + scenario, "-i", "127.0.0.1", "-p", std::to_string(FreeUdpPort()), "-m", "1",
            "-r", "10", "-l", "1", "-s", "alice", "127.0.0.1:" + std::to_string(uaPort)};
}

class FacadeSippTest : public FacadeTest {
protected:
    // Starts the user agent with the sipp server's port as its SIP server.
    void StartWith(int serverPort) {
        OnWorker([&] {
            ASSERT_TRUE(ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "example.test", "127.0.0.1",
                                       serverPort, "", -1));
            port = ua->GetEntryLayer().GetOwnerLayer().GetCore().GetLocalPort();
        });
        Events();
    }
    void Dial() {
        OnWorker([&] {
            CKivStringList ap, am, none;
            ap.AddTail("0");
            am.AddTail("PCMU/8000");
            ASSERT_TRUE(ua->DialCall(0, "", "", "200", "", "", ap, am, none, none));
        });
    }
    // Waits until the event has been delivered.
    bool WaitFor(const std::string& event, int timeoutMs = 5000) {
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            for (const std::string& e : Events()) {
                if (e == event) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(FacadeSippTest, DoNotDisturbAndForwarding) {
    Start();
    OnWorker([&] { ASSERT_TRUE(ua->DonotDisturb(true)); });
    {
        Sipp sipp(Client("invite_480.xml", port));
        EXPECT_EQ(sipp.Wait(), 0) << sipp.Logs();
    }
    OnWorker([&] {
        ASSERT_TRUE(ua->DonotDisturb(false));
        ASSERT_TRUE(ua->ForwardCall(true, "carol"));
    });
    {
        Sipp sipp(Client("invite_302.xml", port));
        EXPECT_EQ(sipp.Wait(), 0) << sipp.Logs();
        EXPECT_NE(sipp.Logs().find("contact-user=carol"), std::string::npos) << sipp.Logs();
    }
}

TEST_F(FacadeSippTest, InfoDigitThenByeWhenStoppedMidCall) {
    const int sippPort = FreeUdpPort();
    Sipp sipp(Server("facade_uas_stopped_call.xml", sippPort));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    StartWith(sippPort);
    Dial();
    ASSERT_TRUE(WaitFor("dial-connected 0")) << sipp.Logs();
    OnWorker([&] { ASSERT_TRUE(ua->DigitDTMF(0, "5", 1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    OnWorker([&] { ua->UnInitialize(); });
    EXPECT_EQ(sipp.Wait(), 0) << sipp.Logs();
}

TEST_F(FacadeSippTest, CancelWhenStoppedWhileRinging) {
    const int sippPort = FreeUdpPort();
    Sipp sipp(Server("facade_uas_stopped_ringing.xml", sippPort));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    StartWith(sippPort);
    Dial();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Settle();
    OnWorker([&] { ua->UnInitialize(); });
    EXPECT_EQ(sipp.Wait(), 0) << sipp.Logs();
}

} // namespace
