#include "frontend/server/KivServerErrors.h"

namespace KivWebRTC {

namespace {

struct SServerErrorText {
    int code;
    const char* text;
};

const SServerErrorText kTexts[] = {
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
};

} // namespace

CKivString GetServerErrorText(int code) {
    for (const auto& t : kTexts)
        if (t.code == code) return CKivString(t.text);
    CKivString text;
    text.Format("Unknown Error Code: %d", code);
    return text;
}

} // namespace KivWebRTC
