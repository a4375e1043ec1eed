// Certificates and keys as PEM text: a fresh self-signed pair for an
// installation that configures none, the check of a chain and key that an
// installation gives, and the fingerprint of a certificate.
#pragma once

#include <string>
#include <vector>

namespace KivSystemLib {

struct CKivPemPair {
    std::string certPem; // "-----BEGIN CERTIFICATE-----" ...
    std::string keyPem;  // unencrypted PKCS #8: "-----BEGIN PRIVATE KEY-----" ...
};

// Makes an ECDSA P-256 key and a self-signed SHA-256 certificate for it, valid
// from a day ago for validDays days, with a random 64-bit serial number. The
// certificate's subject alternative names are the given names: each IPv4 or
// IPv6 address text becomes an address entry, anything else a DNS entry.
bool MakeSelfSignedPem(const char* commonName, int validDays, CKivPemPair& out,
                       const std::vector<std::string>& altNames = {});

// What is wrong with a certificate chain and key given as PEM text.
enum class PemProblem {
    None,
    NotCertificate, // chainPem holds no readable certificate, or a block that is none
    NotKey,         // keyPem holds no readable unencrypted private key
    KeyMismatch,    // the key is not the first certificate's
};
PemProblem CheckPemPair(const std::string& chainPem, const std::string& keyPem);

// Whether the first certificate in certPem is past its end of validity (or
// unreadable).
bool CertificateExpired(const std::string& certPem);

// The SHA-256 fingerprint of the first certificate in certPem as upper-case
// hex pairs joined by ':' ("AB:01:..."), or "" when it cannot be read.
std::string CertificateFingerprintSha256(const std::string& certPem);

} // namespace KivSystemLib
