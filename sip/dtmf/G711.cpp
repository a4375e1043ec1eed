#include "sip/dtmf/G711.h"

namespace KivPhoneSDK {

namespace {

// Position of the highest set bit of a 15-bit magnitude's upper part.
int Segment(int magnitude, int firstShift) {
    int segment = 0;
    for (int m = magnitude >> firstShift; m > 1 && segment < 7; m >>= 1) ++segment;
    return segment;
}

} // namespace

uint8_t EncodeMuLaw(int16_t sample) {
    constexpr int kBias = 0x84;
    constexpr int kClip = 32635;
    int s = sample;
    const int sign = s < 0 ? 0x80 : 0;
    int magnitude = s < 0 ? -s : s;
    if (magnitude > kClip) magnitude = kClip;
    magnitude += kBias;
    const int exponent = Segment(magnitude, 7);
    const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

uint8_t EncodeALaw(int16_t sample) {
    int s = sample;
    const int sign = s >= 0 ? 0x80 : 0;
    int magnitude = s < 0 ? -s - 1 : s;
    if (magnitude > 32767) magnitude = 32767;
    int code;
    if (magnitude < 256) {
        code = magnitude >> 4;
    } else {
        const int exponent = Segment(magnitude, 8) + 1;
        code = (exponent << 4) | ((magnitude >> (exponent + 3)) & 0x0F);
    }
    return static_cast<uint8_t>((sign | code) ^ 0x55);
}

} // namespace KivPhoneSDK
