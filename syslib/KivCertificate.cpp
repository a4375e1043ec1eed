#include "syslib/KivCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

namespace KivSystemLib {
namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T> using Ptr = std::unique_ptr<T, Free>;

bool BioText(BIO* bio, std::string& out) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n <= 0 || data == nullptr) return false;
    out.assign(data, static_cast<size_t>(n));
    return true;
}

// The subjectAltName extension for the names: address texts as address
// entries, the rest as DNS names. Null when there is none to add.
Ptr<X509_EXTENSION> AltNameExtension(const std::vector<std::string>& names) {
    Ptr<GENERAL_NAMES> list(GENERAL_NAMES_new());
    if (!list) return nullptr;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        unsigned char address[16];
        int addressLength = 0;
        if (inet_pton(AF_INET, name.c_str(), address) == 1) addressLength = 4;
        else if (inet_pton(AF_INET6, name.c_str(), address) == 1) addressLength = 16;
        GENERAL_NAME* entry = GENERAL_NAME_new();
        if (!entry) return nullptr;
        if (addressLength) {
            ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
            if (!ip || ASN1_OCTET_STRING_set(ip, address, addressLength) != 1) {
                ASN1_OCTET_STRING_free(ip);
                GENERAL_NAME_free(entry);
                return nullptr;
            }
            GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
        } else {
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            if (!dns || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
                ASN1_IA5STRING_free(dns);
                GENERAL_NAME_free(entry);
                return nullptr;
            }
            GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
        }
        if (sk_GENERAL_NAME_push(list.get(), entry) <= 0) {
            GENERAL_NAME_free(entry);
            return nullptr;
        }
    }
    if (sk_GENERAL_NAME_num(list.get()) == 0) return nullptr;
    return Ptr<X509_EXTENSION>(X509V3_EXT_i2d(NID_subject_alt_name, 0, list.get()));
}

Ptr<X509> ReadFirstCertificate(const std::string& pem) {
    Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return Ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

} // namespace

bool MakeSelfSignedPem(const char* commonName, int validDays, CKivPemPair& out,
                       const std::vector<std::string>& altNames) {
    Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Ptr<X509> cert(X509_new());
    if (!key || !cert) return false;

    unsigned char serialBytes[8];
    if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return false;
    serialBytes[0] &= 0x7f; // positive
    Ptr<BIGNUM> serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) return false;

    X509_set_version(cert.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validDays) * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName ? commonName : "gateway"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (!altNames.empty()) {
        Ptr<X509_EXTENSION> ext = AltNameExtension(altNames);
        if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return false;
    }
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return false;
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return false;

    Ptr<BIO> certBio(BIO_new(BIO_s_mem()));
    Ptr<BIO> keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio) return false;
    if (PEM_write_bio_X509(certBio.get(), cert.get()) != 1) return false;
    if (PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    CKivPemPair pair;
    if (!BioText(certBio.get(), pair.certPem) || !BioText(keyBio.get(), pair.keyPem)) return false;
    out = std::move(pair);
    return true;
}

PemProblem CheckPemPair(const std::string& chainPem, const std::string& keyPem) {
    PemProblem problem = PemProblem::None;
    Ptr<BIO> chainBio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
    Ptr<X509> first;
    // Every block of the chain must be a certificate (the key may share the text).
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (!chainBio || PEM_read_bio(chainBio.get(), &name, &header, &data, &length) != 1) break;
        const std::string blockName = name;
        if (blockName == PEM_STRING_X509 || blockName == PEM_STRING_X509_OLD || blockName == PEM_STRING_X509_TRUSTED) {
            const unsigned char* p = data;
            Ptr<X509> cert(d2i_X509(nullptr, &p, length));
            if (!cert) problem = PemProblem::NotCertificate;
            else if (!first) first = std::move(cert);
        } else if (blockName.find("PRIVATE KEY") == std::string::npos) {
            problem = PemProblem::NotCertificate;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    // The blocks end at the end of the text, not at one that is cut short or broken.
    const unsigned long stop = ERR_peek_last_error();
    if (stop != 0 && !(ERR_GET_LIB(stop) == ERR_LIB_PEM && ERR_GET_REASON(stop) == PEM_R_NO_START_LINE))
        problem = PemProblem::NotCertificate;
    ERR_clear_error();
    if (!first) problem = PemProblem::NotCertificate;
    if (problem == PemProblem::None) {
        Ptr<BIO> keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
        // An empty pass phrase: an encrypted key is refused, never asked for.
        static char empty[] = "";
        Ptr<EVP_PKEY> key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, empty) : nullptr);
        if (!key) problem = PemProblem::NotKey;
        else if (X509_check_private_key(first.get(), key.get()) != 1) problem = PemProblem::KeyMismatch;
    }
    ERR_clear_error();
    return problem;
}

bool CertificateExpired(const std::string& certPem) {
    Ptr<X509> cert = ReadFirstCertificate(certPem);
    ERR_clear_error();
    return !cert || X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0;
}

std::string CertificateFingerprintSha256(const std::string& certPem) {
    Ptr<X509> cert = ReadFirstCertificate(certPem);
    if (!cert) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert.get(), EVP_sha256(), md, &len) != 1) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < len; ++i) {
        if (i) text += ':';
        text += hex[md[i] >> 4];
        text += hex[md[i] & 15];
    }
    return text;
}

} // namespace KivSystemLib
