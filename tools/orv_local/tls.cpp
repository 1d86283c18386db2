/*
 * Makes or loads a certificate with its private key and turns the pair into an OpenSSL server
 * context. MakeSelfSigned and LoadTlsIdentity each yield a TlsIdentity, which MakeServerContext
 * and WriteCertificatePem only read. The certificate, key and context sit in owning pointers, so
 * an early error return frees them.
 */
#include "tools/orv_local/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orv::local {
namespace {

// Reports the oldest queued error and clears the rest, so that a later failure does not show a
// stale reason. An empty queue gives "unknown error".
Error OpenSslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error(what + ": " + text);
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer and subject. The "hash" key identifier is computed from the
  // subject's public key, so that key must be set beforehand.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<TlsIdentity> MakeSelfSigned(const std::vector<std::string>& names) {
  std::string altNames = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& dnsName : names) {
    const bool plain = !dnsName.empty() && dnsName.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                                               std::string::npos;
    if (!plain) return Error("not a DNS name for the TLS certificate: \"" + dnsName + "\"");
    altNames += ",DNS:" + dnsName;
  }
  TlsIdentity id;
  id.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!id.key) return OpenSslError("cannot generate the TLS key");
  id.cert.reset(X509_new());
  if (!id.cert) return OpenSslError("cannot make the TLS certificate");
  X509* cert = id.cert.get();
  BIGNUM* serial = BN_new();
  // 120 random bits need at most 15 bytes, within the 20 that X.509 allows a serial number.
  const bool serial_ok = serial != nullptr && BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                         BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr;
  BN_free(serial);
  if (!serial_ok) return OpenSslError("cannot make the certificate's serial number");
  // Versions are encoded from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  // Starting an hour in the past lets a client whose clock runs slightly behind accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, id.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("orv-local"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Copies the subject as it stands, so both entries must be in it by now.
  X509_set_issuer_name(cert, name);
  if (!AddExtension(cert, NID_subject_alt_name, altNames.c_str()) ||
      !AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert, NID_subject_key_identifier, "hash")) {
    return OpenSslError("cannot add the certificate's extensions");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(cert, id.key.get(), EVP_sha256()) == 0) {
    return OpenSslError("cannot sign the TLS certificate");
  }
  return id;
}

Result<TlsIdentity> LoadTlsIdentity(const std::string& cert_path, const std::string& key_path) {
  TlsIdentity id;
  FILE* cert_file = std::fopen(cert_path.c_str(), "r");
  if (cert_file == nullptr) return Error("cannot open the TLS certificate " + cert_path);
  id.cert.reset(PEM_read_X509(cert_file, nullptr, nullptr, nullptr));
  std::fclose(cert_file);
  if (!id.cert) return OpenSslError("cannot read the TLS certificate " + cert_path);
  FILE* key_file = std::fopen(key_path.c_str(), "r");
  if (key_file == nullptr) return Error("cannot open the TLS key " + key_path);
  id.key.reset(PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr));
  std::fclose(key_file);
  if (!id.key) return OpenSslError("cannot read the TLS key " + key_path);
  if (X509_check_private_key(id.cert.get(), id.key.get()) != 1) {
    return OpenSslError("the TLS key does not match the certificate");
  }
  return id;
}

Result<TlsContext> MakeServerContext(const TlsIdentity& identity) {
  TlsContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) return OpenSslError("cannot set up TLS");
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Writes resume from wherever a full socket left them; idle sessions keep no buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // The context takes its own references to the certificate and key, so it may outlive `identity`.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, identity.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, identity.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return OpenSslError("cannot set up TLS with the certificate");
  }
  return context;
}

// Written in full to a new file of the owner's beside `path`, then renamed
// into place: a link planted at `path` is replaced, never followed.
Status WriteCertificatePem(const TlsIdentity& identity, const std::string& path) {
  // Staging in the same directory keeps the rename within one file system. mkstemp overwrites the
  // X's in place, so `staged` then holds the real name.
  std::string staged = path + ".XXXXXX";
  const int fd = ::mkstemp(staged.data());  // 0600
  if (fd < 0) return Error("cannot write the TLS certificate to " + path + ": " + std::strerror(errno));
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(staged.c_str());
    return Error("cannot write the TLS certificate to " + path);
  }
  const bool written = PEM_write_X509(file, identity.cert.get()) == 1;
  // fclose flushes the buffer, so a full disk may show up only here; the rename below needs both
  // results.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || ::rename(staged.c_str(), path.c_str()) != 0) {
    ::unlink(staged.c_str());
    return Error("cannot write the TLS certificate to " + path);
  }
  return Ok();
}

}  // namespace orv::local
