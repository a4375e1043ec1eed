#include "sip/digest/MD5.h"

#include <openssl/evp.h>

namespace KivPhoneSDK {

CKivString CMD5::HexDigest(const void* data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1 || size != 16) return CKivString();
    static const char kHex[] = "0123456789abcdef";
    char text[33];
    for (unsigned int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    text[32] = '\0';
    return CKivString(text);
}

CKivString CMD5::HexDigest(const CKivString& text) {
    return HexDigest(text.GetText(), static_cast<size_t>(text.GetLength()));
}

} // namespace KivPhoneSDK
