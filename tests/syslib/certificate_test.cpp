#include "syslib/KivCertificate.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

using namespace KivSystemLib;

TEST(Certificate, SelfSignedPairLoadsIntoTlsContextAndHasFingerprint) {
    CKivPemPair pair;
    ASSERT_TRUE(MakeSelfSignedPem("test", 30, pair));
    EXPECT_NE(pair.certPem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_NE(pair.keyPem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    // OpenSSL's default security level accepts it and the key matches.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(pair.certPem.data(), static_cast<int>(pair.certPem.size()));
    BIO* kb = BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    SSL_CTX_free(ctx);

    std::string fp = CertificateFingerprintSha256(pair.certPem);
    EXPECT_EQ(fp.size(), 32u * 3 - 1);
    CKivPemPair other;
    ASSERT_TRUE(MakeSelfSignedPem("test", 30, other));
    EXPECT_NE(fp, CertificateFingerprintSha256(other.certPem));
    EXPECT_EQ(CertificateFingerprintSha256("not a certificate"), "");
}
