// The process-wide values the host sets for every session bridge: the video
// flow mode (1 until set, only 0 or 1 taken) and the listen address text,
// written and read from several threads at once.
#include "webrtc/session/KivBridgeSettings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <thread>
#include <vector>

using namespace KivWebRTC;

namespace {

TEST(SessionSettings, TheVideoFlowModeIsOneUntilSetAndTakesOnlyZeroOrOne) {
    EXPECT_EQ(GetVideoFlowMode(), 1);
    const struct {
        int value;
        bool taken;
        int after;
    } cases[] = {{0, true, 0}, {2, false, 0}, {-1, false, 0}, {1, true, 1}, {5, false, 1}, {0, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SetVideoFlowMode(c.value), c.taken);
        EXPECT_EQ(GetVideoFlowMode(), c.after);
    }
    SetVideoFlowMode(1);
}

TEST(SessionSettings, TheListenAddressIsReadWholeWhileAnotherThreadWritesIt) {
    EXPECT_STREQ(GetListenAddressWebRTC().GetText(), "");
    const std::vector<std::string> texts = {"127.0.0.1", "192.168.100.200", "10.0.0.1", ""};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) SetListenAddressWebRTC(texts[static_cast<size_t>(i) % texts.size()].c_str());
    });
    bool whole = true;
    for (int i = 0; i < 20000; ++i) {
        const std::string read = GetListenAddressWebRTC().GetText();
        whole = whole && std::find(texts.begin(), texts.end(), read) != texts.end();
    }
    writer.join();
    EXPECT_TRUE(whole);
    SetListenAddressWebRTC("127.0.0.1");
    EXPECT_STREQ(GetListenAddressWebRTC().GetText(), "127.0.0.1");
}

} // namespace
