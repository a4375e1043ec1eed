// The server's error texts: every code of the table, and the unknown-code
// text for codes without one (the codes the core reports with it among them).
#include <gtest/gtest.h>

#include "frontend/server/KivServerErrors.h"

using namespace KivWebRTC;

TEST(KivServerErrors, TextOfEveryCode) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {10, "KivVoIP is not initialized."},
        {12, "Failed to init SRTP"},
        {13, "Failed to allocate listen port or provided listen IP is incorrect"},
        {14, "One of the provided parameter(s) value is not correct"},
        {15, "Failed to build WebSocket URL, please re-try!"},
        {16, "Failed to connect to build WebSocket URL, please re-try!"},
        {17, "Incorrect tag to build WebSocket URL, please re-try!"},
        {18, "WebSocket URL not found, please re-try!"},
        {19, "Private IP cannot be the part of network route"},
        {20, "Assigned IP should be Local Area Network (LAN) address type"},
        {21, "Assigned IP is not assigned to the system"},
        {22, "Router IP should be Public-Internet address type"},
        {23, "Router IP shouldn't be system-assigned"},
        // No text of their own: the failed route (0), no event window (24),
        // the gaps and the codes of other tables.
        {0, "Unknown Error Code: 0"},
        {11, "Unknown Error Code: 11"},
        {24, "Unknown Error Code: 24"},
        {9, "Unknown Error Code: 9"},
        {-1, "Unknown Error Code: -1"},
        {1001, "Unknown Error Code: 1001"},
        {2147483647, "Unknown Error Code: 2147483647"},
        {-2147483647 - 1, "Unknown Error Code: -2147483648"},
    };
    for (const auto& c : cases) EXPECT_STREQ(GetServerErrorText(c.code).GetText(), c.text) << c.code;
}
