#include "framework/tls_cert.h"

// The low-level EC_KEY, ECDSA and SHA calls are deprecated in OpenSSL 3 but,
// unlike the EVP ones, they do not look algorithms up in the providers (see
// below).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/base64.h"
#include "framework/openssl_owned.h"

namespace orv::tf {
namespace {

using CertPtr = Owned<X509, X509_free>;
using EcKeyPtr = Owned<EC_KEY, EC_KEY_free>;
using EcdsaSigPtr = Owned<ECDSA_SIG, ECDSA_SIG_free>;

// The one certificate the plugin makes is written directly as DER. OpenSSL
// 3.0's X509 and EVP paths look every algorithm up in its providers on first
// use, which costs several milliseconds at each start before the host may
// connect. The key, its arithmetic and the signature are OpenSSL's own, from
// its low-level EC_KEY and ECDSA calls; only the fixed-shape DER is written
// here.
namespace der {

std::string Tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string length;
    for (size_t v = n; v > 0; v >>= 8) length.insert(length.begin(), static_cast<char>(v & 0xff));
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out + content;
}

std::string Sequence(std::initializer_list<std::string> items) {
  std::string content;
  for (const auto& item : items) content += item;
  return Tlv(0x30, content);
}
std::string Set(const std::string& item) { return Tlv(0x31, item); }
std::string Oid(std::initializer_list<unsigned char> encoded) { return Tlv(0x06, std::string(encoded.begin(), encoded.end())); }
std::string OctetString(const std::string& bytes) { return Tlv(0x04, bytes); }
std::string BitString(const std::string& bytes, unsigned unusedBits = 0) {
  return Tlv(0x03, std::string(1, static_cast<char>(unusedBits)) + bytes);
}
std::string Utf8String(const std::string& text) { return Tlv(0x0c, text); }
std::string Boolean(bool value) { return Tlv(0x01, std::string(1, value ? '\xff' : '\0')); }
std::string Explicit(unsigned number, const std::string& content) { return Tlv(static_cast<unsigned char>(0xa0 | number), content); }

// A non-negative INTEGER from big-endian magnitude bytes.
std::string UnsignedInteger(std::string magnitude) {
  size_t zeros = 0;
  while (zeros + 1 < magnitude.size() && magnitude[zeros] == '\0') ++zeros;
  magnitude.erase(0, zeros);
  if (magnitude.empty()) magnitude = std::string(1, '\0');
  if (static_cast<unsigned char>(magnitude[0]) & 0x80) magnitude.insert(magnitude.begin(), '\0');
  return Tlv(0x02, magnitude);
}
std::string SmallInteger(unsigned char value) { return UnsignedInteger(std::string(1, static_cast<char>(value))); }

// UTCTime through 2049, GeneralizedTime from 2050, as certificates require.
std::string Time(std::time_t when) {
  std::tm t{};
  gmtime_r(&when, &t);
  const int year = t.tm_year + 1900;
  char text[64];
  if (year < 2050) {
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return Tlv(0x17, text);
  }
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
  return Tlv(0x18, text);
}

const std::string& EcdsaWithSha256() {
  static const std::string algorithm = Sequence({Oid({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02})});
  return algorithm;
}
std::string Prime256v1() { return Oid({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}); }

std::string Extension(std::initializer_list<unsigned char> oid, bool critical, const std::string& value) {
  std::string content = Oid(oid);
  if (critical) content += Boolean(true);
  return Tlv(0x30, content + OctetString(value));
}

}  // namespace der

Status RandomBytes(unsigned char* out, size_t length) {
  while (length > 0) {
    ssize_t n = getrandom(out, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("cannot read random bytes for the TLS key");
    }
    out += n;
    length -= static_cast<size_t>(n);
  }
  return Ok();
}

// OpenSSL's generator is a DRBG that it sets up from its providers on first
// use, several milliseconds before the host could connect. While the
// certificate is made, OpenSSL draws its key and its nonce from the kernel's
// generator instead, through its own hook for that; the DRBG is set up later,
// when TLS first needs it. One certificate is made at a time.
int KernelRandomBytes(unsigned char* out, int length) {
  return length >= 0 && RandomBytes(out, static_cast<size_t>(length)).ok() ? 1 : 0;
}
int KernelRandomReady() { return 1; }
const RAND_METHOD kKernelRandom = {nullptr, KernelRandomBytes, nullptr, nullptr, KernelRandomBytes, KernelRandomReady};

// OpenSSL's own method is not asked for: finding it looks up a default
// engine, which loads OpenSSL's configuration first. Unset again afterwards,
// OpenSSL finds its default on first use, after the handshake line.
class KernelRandomInScope {
 public:
  KernelRandomInScope() : lock_(mutex_) { RAND_set_rand_method(&kKernelRandom); }
  ~KernelRandomInScope() { RAND_set_rand_method(nullptr); }
  KernelRandomInScope(const KernelRandomInScope&) = delete;
  KernelRandomInScope& operator=(const KernelRandomInScope&) = delete;

 private:
  static inline std::mutex mutex_;
  std::lock_guard<std::mutex> lock_;
};

// Likewise a key made with no engine looks up the default one: the key is
// made through an engine of ours that holds OpenSSL's own EC method.
void FreeEngine(ENGINE* engine) { ENGINE_free(engine); }
using EnginePtr = Owned<ENGINE, FreeEngine>;
EnginePtr OpenSslEcEngine() {
  EnginePtr engine(ENGINE_new());
  if (engine && !ENGINE_set_EC(engine.get(), EC_KEY_OpenSSL())) engine.reset();
  return engine;
}

std::string FixedWidth(const BIGNUM* value, int width) {
  std::string out(static_cast<size_t>(width), '\0');
  if (BN_bn2binpad(value, reinterpret_cast<unsigned char*>(out.data()), width) != width) return {};
  return out;
}

std::string Sha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(digest, &ctx);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string Sha1(const std::string& data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, data.data(), data.size());
  SHA1_Final(digest, &ctx);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// ECDSA over P-256 with SHA-256, by OpenSSL, as DER. OpenSSL draws the nonce
// and computes its inverse and r in ECDSA_sign_setup; given no digest there,
// it takes the nonce straight from its generator instead of deriving it with
// a SHA-512 that it would first look up in its providers.
Result<std::string> SignEcdsaSha256(EC_KEY* key, const std::string& message) {
  const std::string digest = Sha256(message);
  BIGNUM* kInverse = nullptr;
  BIGNUM* r = nullptr;
  if (!ECDSA_sign_setup(key, nullptr, &kInverse, &r)) return Error("cannot sign the certificate");
  const Owned<BIGNUM, BN_clear_free> ownedKInverse(kInverse), ownedR(r);
  EcdsaSigPtr signature(ECDSA_do_sign_ex(reinterpret_cast<const unsigned char*>(digest.data()),
                                         static_cast<int>(digest.size()), kInverse, r, key));
  if (!signature) return Error("cannot sign the certificate");
  const BIGNUM* signatureR = nullptr;
  const BIGNUM* signatureS = nullptr;
  ECDSA_SIG_get0(signature.get(), &signatureR, &signatureS);
  const std::string rBytes = FixedWidth(signatureR, 32), sBytes = FixedWidth(signatureS, 32);
  if (rBytes.empty() || sBytes.empty()) return Error("cannot sign the certificate");
  return der::Sequence({der::UnsignedInteger(rBytes), der::UnsignedInteger(sBytes)});
}

// PEM text in one allocation, so that a key's text leaves no partial copies
// behind; the base64 buffer is wiped.
std::string Pem(const char* label, const unsigned char* der, size_t length) {
  std::string base64 = Base64Encode(std::string_view(reinterpret_cast<const char*>(der), length));
  const std::string begin = std::string("-----BEGIN ") + label + "-----\n";
  const std::string end = std::string("-----END ") + label + "-----\n";
  std::string out;
  out.reserve(begin.size() + base64.size() + base64.size() / 64 + 1 + end.size());
  out += begin;
  for (size_t i = 0; i < base64.size(); i += 64) {
    out.append(base64, i, 64);
    out += '\n';
  }
  out += end;
  OPENSSL_cleanse(base64.data(), base64.size());
  return out;
}

}  // namespace

Result<Certificate> GenerateLocalhostCertificate(const std::string& organization) {
  KernelRandomInScope kernelRandom;
  const EnginePtr engine = OpenSslEcEngine();
  if (!engine) return Error("cannot generate a TLS key");
  EcKeyPtr privateKey(EC_KEY_new_method(engine.get()));
  const Owned<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!privateKey || !group || !EC_KEY_set_group(privateKey.get(), group.get()) ||
      !EC_KEY_generate_key(privateKey.get())) {
    return Error("cannot generate a TLS key");
  }
  unsigned char point[65];
  if (EC_POINT_point2oct(EC_KEY_get0_group(privateKey.get()), EC_KEY_get0_public_key(privateKey.get()),
                         POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr) != sizeof point) {
    return Error("cannot generate a TLS key");
  }
  const std::string publicPoint(reinterpret_cast<char*>(point), sizeof point);

  unsigned char serial[16];
  if (Status read = RandomBytes(serial, sizeof serial); !read.ok()) return read.error();
  serial[0] &= 0x7f;  // positive, at most 127 bits

  const std::string name =
      der::Sequence({der::Set(der::Sequence({der::Oid({0x55, 0x04, 0x0a}), der::Utf8String(organization)})),
                     der::Set(der::Sequence({der::Oid({0x55, 0x04, 0x03}), der::Utf8String("localhost")}))});
  const std::time_t now = std::time(nullptr);
  const std::string keyUsage =  // digitalSignature, keyEncipherment, keyAgreement, keyCertSign
      der::BitString(std::string(1, static_cast<char>(0xac)), 2);
  const std::string extensions = der::Sequence({
      der::Extension({0x55, 0x1d, 0x13}, true, der::Sequence({der::Boolean(true)})),  // basicConstraints CA
      der::Extension({0x55, 0x1d, 0x0f}, true, keyUsage),
      der::Extension({0x55, 0x1d, 0x25}, false,  // extKeyUsage serverAuth, clientAuth
                     der::Sequence({der::Oid({0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}),
                                    der::Oid({0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02})})),
      der::Extension({0x55, 0x1d, 0x11}, false, der::Sequence({der::Tlv(0x82, "localhost")})),  // subjectAltName
      der::Extension({0x55, 0x1d, 0x0e}, false, der::OctetString(Sha1(publicPoint))),  // subjectKeyIdentifier
  });
  const std::string tbs = der::Sequence({
      der::Explicit(0, der::SmallInteger(2)),  // v3
      der::UnsignedInteger(std::string(reinterpret_cast<char*>(serial), sizeof serial)),
      der::EcdsaWithSha256(),
      name,
      der::Sequence({der::Time(now - 30), der::Time(now + 30L * 365 * 24 * 3600)}),
      name,
      der::Sequence({der::Sequence({der::Oid({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}), der::Prime256v1()}),
                     der::BitString(publicPoint)}),
      der::Explicit(3, extensions),
  });
  auto signature = SignEcdsaSha256(privateKey.get(), tbs);
  if (!signature.ok()) return signature.takeError();

  // The P-256 ECPrivateKey that OpenSSL reads as "EC PRIVATE KEY", always
  // 121 bytes: version 1, the 32-byte scalar, the curve and the public point.
  // It is built in place and wiped, as is the scalar's copy.
  unsigned char key[121] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
  const std::string keyTail = der::Explicit(0, der::Prime256v1()) + der::Explicit(1, der::BitString(publicPoint));
  static_assert(sizeof key == 7 + 32 + 12 + 70);
  if (keyTail.size() != 12 + 70 || EC_KEY_priv2oct(privateKey.get(), key + 7, 32) != 32) {
    OPENSSL_cleanse(key, sizeof key);
    return Error("cannot encode the TLS key");
  }
  std::memcpy(key + 7 + 32, keyTail.data(), keyTail.size());
  Certificate out;
  out.certificateDer = der::Sequence({tbs, der::EcdsaWithSha256(), der::BitString(*signature)});
  out.certificatePem = Pem("CERTIFICATE", reinterpret_cast<const unsigned char*>(out.certificateDer.data()),
                           out.certificateDer.size());
  out.privateKeyPem = Pem("EC PRIVATE KEY", key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

Result<std::string> DerToPem(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Error("invalid certificate");
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  return Pem("CERTIFICATE", begin, static_cast<size_t>(p - begin));  // the certificate's own bytes
}

}  // namespace orv::tf
