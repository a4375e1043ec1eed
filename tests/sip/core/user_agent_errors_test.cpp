// The user agent's error texts, including the shared texts of 14/16 and
// 15/17 and the fallback for codes without a text.
#include <gtest/gtest.h>

#include <string>

#include "sip/core/UserAgentErrors.h"

using KivPhoneSDK::GetUserAgentErrorText;

TEST(UserAgentErrors, CodesGiveTheirTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "Unknown error found"},
        {10, "Please make your SIP Account online first!"},
        {11, "Local communication port is currently busy, please re-try!"},
        {12, "Unknown error found"},
        {14, "Unable to access sound input device, please re-try!"},
        {16, "Unable to access sound input device, please re-try!"},
        {15, "Unable to access sound output device, please re-try!"},
        {17, "Unable to access sound output device, please re-try!"},
        {32, "Invalid Call-ID!"},
        {33, "Function parameter is invalid!"},
        {38, "Error to create SIP CANCEL Packet, please re-try!"},
        {39, "Unknown error found"},
        {48, "BLF contact does not exist!"},
        {49, "Unknown error found"},
        {60, "SIP request is too large to send"},
        {61, "Unable to resolve host name"},
        {62, "Text is longer than allowed"},
        {63, "Unknown error found"},
        {-1, "Unknown error found"},
        {1001, "Unknown error found"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(GetUserAgentErrorText(c.code)), c.text) << c.code;
}
