// Test helpers: G.711 decoding and a Goertzel DTMF detector, to check what
// a far end would hear.
#pragma once

#include <cmath>
#include <cstdint>



inline int16_t TestDecodeMuLaw(uint8_t code) {
    code = static_cast<uint8_t>(~code);
    const int exponent = (code >> 4) & 7;
    const int mantissa = code & 0x0F;
    int magnitude = ((mantissa << 3) + 0x84) << exponent;
    magnitude -= 0x84;
    return static_cast<int16_t>((code & 0x80) ? -magnitude : magnitude);
}

inline int16_t TestDecodeALaw(uint8_t code) {
    code ^= 0x55;
    const int exponent = (code >> 4) & 7;
    const int mantissa = code & 0x0F;
    int magnitude = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
    return static_cast<int16_t>((code & 0x80) ? magnitude : -magnitude);
}

namespace tone_detect_detail {

inline double Goertzel(const int16_t* s, int n, double hz) {
    const double coeff = 2.0 * std::cos(2.0 * M_PI * hz / 8000.0);
    double q1 = 0, q2 = 0;
    for (int i = 0; i < n; ++i) {
        const double q0 = coeff * q1 - q2 + s[i];
        q2 = q1;
        q1 = q0;
    }
    return q1 * q1 + q2 * q2 - coeff * q1 * q2;
}

inline int Strongest(const int16_t* s, int n, const double* freqs, int count, double& power, double& second) {
    int best = -1;
    power = second = 0;
    for (int i = 0; i < count; ++i) {
        const double p = Goertzel(s, n, freqs[i]);
        if (p > power) {
            second = power;
            power = p;
            best = i;
        } else if (p > second) {
            second = p;
        }
    }
    return best;
}

} // namespace tone_detect_detail

inline char DetectDtmf(const int16_t* samples, int count) {
    static const double kRows[] = {697, 770, 852, 941};
    static const double kCols[] = {1209, 1336, 1477, 1633};
    static const char kKeys[4][5] = {"123A", "456B", "789C", "*0#D"};
    double rowPower, rowSecond, colPower, colSecond;
    const int row = tone_detect_detail::Strongest(samples, count, kRows, 4, rowPower, rowSecond);
    const int col = tone_detect_detail::Strongest(samples, count, kCols, 4, colPower, colSecond);
    if (row < 0 || col < 0) return 0;
    // Each tone must stand well above the others of its group and carry a
    // real share of the signal's energy.
    double energy = 0;
    for (int i = 0; i < count; ++i) energy += double(samples[i]) * samples[i];
    if (rowPower < 10 * rowSecond || colPower < 10 * colSecond) return 0;
    if (rowPower < 0.1 * energy * count || colPower < 0.1 * energy * count) return 0;
    return kKeys[row][col];
}
