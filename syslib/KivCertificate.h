// Certificates and keys as PEM text: a fresh self-signed pair for an
// installation that configures none, and the fingerprint of a certificate.
#pragma once

#include <string>

namespace KivSystemLib {

struct CKivPemPair {
    std::string certPem; // "-----BEGIN CERTIFICATE-----" ...
    std::string keyPem;  // unencrypted PKCS #8: "-----BEGIN PRIVATE KEY-----" ...
};

// Makes an ECDSA P-256 key and a self-signed SHA-256 certificate for it, valid
// from a day ago for validDays days, with a random 64-bit serial number.
bool MakeSelfSignedPem(const char* commonName, int validDays, CKivPemPair& out);

// The SHA-256 fingerprint of the first certificate in certPem as upper-case
// hex pairs joined by ':' ("AB:01:..."), or "" when it cannot be read.
std::string CertificateFingerprintSha256(const std::string& certPem);

} // namespace KivSystemLib
