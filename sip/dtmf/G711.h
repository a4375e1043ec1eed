// G.711 encoding of 16-bit linear samples (ITU-T G.711, mu-law and A-law).
#pragma once

#include <cstdint>

namespace KivPhoneSDK {

uint8_t EncodeMuLaw(int16_t sample);
uint8_t EncodeALaw(int16_t sample);

} // namespace KivPhoneSDK
