#include "sip/core/UserAgentErrors.h"

namespace KivPhoneSDK {

namespace {

struct ErrorText {
    int code;
    const char* text;
};

// Codes 14 and 16, and 15 and 17, share a text: both pairs name the same
// device failure seen from two places.
constexpr ErrorText kErrorTexts[] = {
    {10, "Please make your SIP Account online first!"},
    {11, "Local communication port is currently busy, please re-try!"},
    {13, "Failed to initialize task manager, please re-try!"},
    {14, "Unable to access sound input device, please re-try!"},
    {15, "Unable to access sound output device, please re-try!"},
    {16, "Unable to access sound input device, please re-try!"},
    {17, "Unable to access sound output device, please re-try!"},
    {18, "Your sound device does not support Mic volume"},
    {19, "Your sound device does not support Speaker volume"},
    {20, "Recording media initialization failed!"},
    {21, "Unable to access wave file"},
    {22, "Provided SIP URI is invalid"},
    {23, "Selected codec is not supported!"},
    {24, "Error to create SDP Packet, please re-try!"},
    {25, "Error to create SIP CONNECTION request, please re-try!"},
    {26, "Error to create SIP REGISTER request, please re-try!"},
    {27, "Error to create SIP UN-REGISTER request, please re-try!"},
    {28, "Error to create SIP DISCONNECT request, please re-try!"},
    {29, "Selected Phone-Line is invalid!"},
    {30, "Selected Phone-Line is currently busy!"},
    {31, "Selected Phone-Line is not ready to use!"},
    {32, "Invalid Call-ID!"},
    {33, "Function parameter is invalid!"},
    {34, "Selected line is not in Voice Session!"},
    {35, "Failed to read sound file"},
    {36, "Failed to write sound file"},
    {37, "Unsupported sound file format"},
    {38, "Error to create SIP CANCEL Packet, please re-try!"},
    {40, "Chat contact does not exist!"},
    {41, "Chat contact subscription does not exist!"},
    {42, "Unable to create presence notify request, please re-try!"},
    {43, "Unable to create presence request, please re-try!"},
    {44, "Unable to capture video device!"},
    {45, "Such functionality is not supported!"},
    {46, "Network is not available"},
    {47, "Invalid encryption tunnel parameters"},
    {48, "BLF contact does not exist!"},
    {60, "SIP request is too large to send"},
    {61, "Unable to resolve host name"},
    {62, "Text is longer than allowed"},
};

} // namespace

const char* GetUserAgentErrorText(int code) {
    for (const ErrorText& e : kErrorTexts)
        if (e.code == code) return e.text;
    return "Unknown error found";
}

} // namespace KivPhoneSDK
