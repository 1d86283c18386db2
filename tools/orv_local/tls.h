// The service's TLS identity: a self-signed EC P-256 certificate made at start
// (its key never leaves memory), or a certificate and key read from files.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace orv::local {

struct TlsIdentity {
  struct FreeCert {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<X509, FreeCert> cert;
  std::unique_ptr<EVP_PKEY, FreeKey> key;
};

struct FreeTlsContext {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using TlsContext = std::unique_ptr<SSL_CTX, FreeTlsContext>;

// A server context that serves `identity` with TLS 1.2 or later, without
// renegotiation or compression.
Result<TlsContext> MakeServerContext(const TlsIdentity& identity);

// A certificate for "localhost" and 127.0.0.1, valid for 30 days from now.
// `names`: further DNS names it covers besides localhost and 127.0.0.1.
Result<TlsIdentity> MakeSelfSigned(const std::vector<std::string>& names = {});
Result<TlsIdentity> LoadTlsIdentity(const std::string& cert_path, const std::string& key_path);
// Writes the certificate (never the key) as PEM, readable by everyone.
Status WriteCertificatePem(const TlsIdentity& identity, const std::string& path);

}  // namespace orv::local
