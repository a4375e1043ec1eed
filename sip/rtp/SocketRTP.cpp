#include "sip/rtp/SocketRTP.h"

namespace KivPhoneSDK {

void CSocketRTP::OnReceive() {
    ReceiveDatagrams(*this, [this](const uint8_t* d, int n, uint32_t a, int p) { OnDatagram(d, n, a, p); });
}

void CSocketRTCP::OnReceive() {
    ReceiveDatagrams(*this, [this](const uint8_t* d, int n, uint32_t a, int p) { OnDatagram(d, n, a, p); });
}

} // namespace KivPhoneSDK
