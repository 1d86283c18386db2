// The plugin's self-signed certificate, checked by OpenSSL as a TLS peer
// would check it.
// RAND_get_rand_method is deprecated in OpenSSL 3, as is the hook it reads.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>

#include "framework/openssl_owned.h"
#include "framework/tls_cert.h"

namespace {

using orv::tf::Owned;
using CertPtr = Owned<X509, X509_free>;
using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using StorePtr = Owned<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using BioPtr = Owned<BIO, BIO_free_all>;

std::string NameEntry(X509_NAME* name, int nid) {
  char text[512] = {};
  X509_NAME_get_text_by_NID(name, nid, text, sizeof text);
  return text;
}

// Verified as its own trust anchor for a TLS server named localhost, then as
// a TLS client: what the host and the plugin each do with the other's.
int VerifyAs(X509* cert, int purpose, const char* host) {
  StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), cert);
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  if (host) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host, 0);
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

void CheckCertificate(const orv::tf::Certificate& made, const std::string& organization) {
  const auto* p = reinterpret_cast<const unsigned char*>(made.certificateDer.data());
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(made.certificateDer.size())));
  ASSERT_TRUE(cert) << "not a DER certificate";
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(made.certificateDer.data()) + made.certificateDer.size());
  // Canonical DER: encoding the parsed certificate again gives the same bytes.
  unsigned char* again = nullptr;
  const int length = i2d_re_X509_tbs(cert.get(), &again);
  ASSERT_GT(length, 0);
  EXPECT_NE(made.certificateDer.find(std::string(reinterpret_cast<char*>(again), static_cast<size_t>(length))),
            std::string::npos);
  OPENSSL_free(again);

  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  EXPECT_EQ(serial->type, V_ASN1_INTEGER) << "a serial number must be positive";
  EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_organizationName), organization);
  EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_commonName), "localhost");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  std::time_t now = std::time(nullptr);
  std::time_t soon = now + 60, later = now + 29L * 365 * 24 * 3600;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &now), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert.get()), &soon), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert.get()), &later), 0);

  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  ASSERT_NE(X509_get0_subject_key_id(cert.get()), nullptr);
  // Re-encoding above keeps extension values as they came, so their bytes are
  // checked here: DER's named-bit and boolean rules.
  const std::pair<int, std::string> extensions[] = {
      {NID_key_usage, std::string("\x03\x02\x02\xac", 4)},
      {NID_basic_constraints, std::string("\x30\x03\x01\x01\xff", 5)},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), nid, -1));
    ASSERT_NE(extension, nullptr) << OBJ_nid2sn(nid);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1) << OBJ_nid2sn(nid);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                          static_cast<size_t>(ASN1_STRING_length(data))),
              value)
        << OBJ_nid2sn(nid);
  }
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 0);

  EVP_PKEY* publicKey = X509_get0_pubkey(cert.get());
  ASSERT_NE(publicKey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(publicKey), 256);
  EXPECT_EQ(X509_verify(cert.get(), publicKey), 1) << "the signature does not verify";
  EXPECT_EQ(VerifyAs(cert.get(), X509_PURPOSE_SSL_SERVER, "localhost"), X509_V_OK);
  EXPECT_EQ(VerifyAs(cert.get(), X509_PURPOSE_SSL_CLIENT, nullptr), X509_V_OK);

  // The PEM forms are what gRPC reads: the same certificate, and its key.
  BioPtr certBio(BIO_new_mem_buf(made.certificatePem.data(), static_cast<int>(made.certificatePem.size())));
  CertPtr fromPem(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(fromPem);
  EXPECT_EQ(X509_cmp(fromPem.get(), cert.get()), 0);
  BioPtr keyBio(BIO_new_mem_buf(made.privateKeyPem.data(), static_cast<int>(made.privateKeyPem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key) << "the private key does not parse";
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  // The scalar itself belongs to the public point, not just the point copied.
  using KeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
  KeyCtxPtr keyCtx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_TRUE(keyCtx);
  EXPECT_EQ(EVP_PKEY_pairwise_check(keyCtx.get()), 1) << "the private scalar does not match the public key";
}

TEST(LocalhostCertificate, VerifiesAsATlsPeer) {
  auto made = orv::tf::GenerateLocalhostCertificate("terraform-provider-orv");
  ASSERT_TRUE(made.ok()) << made.error().message();
  CheckCertificate(*made, "terraform-provider-orv");
  // The PEM armour gRPC expects, built from its labels.
  auto begins = [](const char* label) { return std::string("-----BEGIN ") + label + "-----\n"; };
  EXPECT_EQ(made->privateKeyPem.rfind(begins("EC PRIVATE KEY"), 0), 0u);
  EXPECT_EQ(made->certificatePem.rfind(begins("CERTIFICATE"), 0), 0u);
}

// Random serials and signatures give INTEGERs with and without a leading zero
// byte (a few in a hundred each); names of up to the 64 characters allowed.
TEST(LocalhostCertificate, EveryEncodingVerifies) {
  const std::string organizations[] = {"o", "ørg ✓", std::string(64, 'x')};
  for (const auto& organization : organizations) {
    for (int i = 0; i < 200; ++i) {
      SCOPED_TRACE(organization.substr(0, 10) + " #" + std::to_string(i));
      auto made = orv::tf::GenerateLocalhostCertificate(organization);
      ASSERT_TRUE(made.ok()) << made.error().message();
      CheckCertificate(*made, organization);
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

// The kernel's generator serves OpenSSL only while a certificate is made:
// afterwards TLS draws from OpenSSL's own again.
TEST(LocalhostCertificate, LeavesOpenSslItsOwnGenerator) {
  ASSERT_TRUE(orv::tf::GenerateLocalhostCertificate("o").ok());
  EXPECT_EQ(RAND_get_rand_method(), RAND_OpenSSL());
}

TEST(LocalhostCertificate, EachIsNew) {
  auto first = orv::tf::GenerateLocalhostCertificate("o");
  auto second = orv::tf::GenerateLocalhostCertificate("o");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->privateKeyPem, second->privateKeyPem);
  EXPECT_NE(first->certificateDer, second->certificateDer);
}

}  // namespace
