#include "framework/tls_cert.h"

// The low-level SHA-256/SHA-1 calls are deprecated in OpenSSL 3 but, unlike
// the EVP ones, they do not set up the provider machinery (see below).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "framework/openssl_owned.h"

namespace orv::tf {
namespace {

using CertPtr = Owned<X509, X509_free>;
using BnPtr = Owned<BIGNUM, BN_free>;
using SecretBnPtr = Owned<BIGNUM, BN_clear_free>;
using BnCtxPtr = Owned<BN_CTX, BN_CTX_free>;
using GroupPtr = Owned<EC_GROUP, EC_GROUP_free>;
using PointPtr = Owned<EC_POINT, EC_POINT_free>;

// The one certificate the plugin makes is written directly as DER. OpenSSL
// 3.0's X509 and EVP paths look every algorithm up in its providers on first
// use, which costs several milliseconds at each start before the host may
// connect; the curve arithmetic below comes from OpenSSL all the same.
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

// A uniformly random scalar in [1, order).
Result<SecretBnPtr> RandomScalar(const BIGNUM* order) {
  SecretBnPtr scalar(BN_secure_new());
  if (!scalar) return Error("cannot allocate a TLS key");
  unsigned char bytes[32];
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (Status read = RandomBytes(bytes, sizeof bytes); !read.ok()) return read.error();
    const bool made = BN_bin2bn(bytes, sizeof bytes, scalar.get()) != nullptr;
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (!made) return Error("cannot allocate a TLS key");
    if (!BN_is_zero(scalar.get()) && BN_cmp(scalar.get(), order) < 0) {
      BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
      return scalar;
    }
  }
  return Error("cannot generate a TLS key");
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

// ECDSA over P-256 with SHA-256: r = x(kG) mod n, s = k⁻¹(z + r·d) mod n,
// with a fresh random k and its inverse taken in constant time (Fermat).
Result<std::string> SignEcdsaSha256(const EC_GROUP* group, const BIGNUM* privateKey, const std::string& message,
                                    BN_CTX* ctx) {
  const BIGNUM* order = EC_GROUP_get0_order(group);
  BnPtr z(BN_bin2bn(reinterpret_cast<const unsigned char*>(Sha256(message).data()), SHA256_DIGEST_LENGTH, nullptr));
  BnPtr r(BN_new()), s(BN_new()), x(BN_new()), orderMinusTwo(BN_dup(order));
  SecretBnPtr kInverse(BN_secure_new()), rd(BN_secure_new());
  PointPtr point(EC_POINT_new(group));
  if (!z || !r || !s || !x || !orderMinusTwo || !kInverse || !rd || !point || !BN_sub_word(orderMinusTwo.get(), 2)) {
    return Error("cannot sign the certificate");
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto k = RandomScalar(order);
    if (!k.ok()) return k.takeError();
    if (!EC_POINT_mul(group, point.get(), k->get(), nullptr, nullptr, ctx) ||
        !EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx) ||
        !BN_nnmod(r.get(), x.get(), order, ctx) ||
        !BN_mod_exp_mont_consttime(kInverse.get(), k->get(), orderMinusTwo.get(), order, ctx, nullptr) ||
        !BN_mod_mul(rd.get(), r.get(), privateKey, order, ctx) || !BN_mod_add(s.get(), z.get(), rd.get(), order, ctx) ||
        !BN_mod_mul(s.get(), s.get(), kInverse.get(), order, ctx)) {
      return Error("cannot sign the certificate");
    }
    if (BN_is_zero(r.get()) || BN_is_zero(s.get())) continue;
    return der::Sequence({der::UnsignedInteger(FixedWidth(r.get(), 32)), der::UnsignedInteger(FixedWidth(s.get(), 32))});
  }
  return Error("cannot sign the certificate");
}

// PEM text in one allocation, so that a key's text leaves no partial copies
// behind; the base64 buffer is wiped.
std::string Pem(const char* label, const unsigned char* der, size_t length) {
  std::vector<unsigned char> base64(4 * ((length + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(base64.data(), der, static_cast<int>(length));
  const size_t encoded = n > 0 ? static_cast<size_t>(n) : 0;
  const std::string begin = std::string("-----BEGIN ") + label + "-----\n";
  const std::string end = std::string("-----END ") + label + "-----\n";
  std::string out;
  out.reserve(begin.size() + encoded + encoded / 64 + 1 + end.size());
  out += begin;
  for (size_t i = 0; i < encoded; i += 64) {
    out.append(reinterpret_cast<const char*>(base64.data()) + i, std::min<size_t>(64, encoded - i));
    out += '\n';
  }
  out += end;
  OPENSSL_cleanse(base64.data(), base64.size());
  return out;
}

}  // namespace

Result<Certificate> GenerateLocalhostCertificate(const std::string& organization) {
  BnCtxPtr ctx(BN_CTX_new());
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!ctx || !group) return Error("cannot generate a TLS key");
  auto privateKey = RandomScalar(EC_GROUP_get0_order(group.get()));
  if (!privateKey.ok()) return privateKey.takeError();
  PointPtr publicKey(EC_POINT_new(group.get()));
  unsigned char point[65];
  if (!publicKey || !EC_POINT_mul(group.get(), publicKey.get(), privateKey->get(), nullptr, nullptr, ctx.get()) ||
      EC_POINT_point2oct(group.get(), publicKey.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point,
                         ctx.get()) != sizeof point) {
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
  auto signature = SignEcdsaSha256(group.get(), privateKey->get(), tbs, ctx.get());
  if (!signature.ok()) return signature.takeError();

  // The P-256 ECPrivateKey that OpenSSL reads as "EC PRIVATE KEY", always
  // 121 bytes: version 1, the 32-byte scalar, the curve and the public point.
  // It is built in place and wiped, as is the scalar's copy.
  unsigned char key[121] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
  const std::string keyTail = der::Explicit(0, der::Prime256v1()) + der::Explicit(1, der::BitString(publicPoint));
  static_assert(sizeof key == 7 + 32 + 12 + 70);
  if (keyTail.size() != 12 + 70 || BN_bn2binpad(privateKey->get(), key + 7, 32) != 32) {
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

std::string Base64NoPadding(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace orv::tf

namespace orv::tf {

Result<std::string> Base64Decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return Error("invalid base64 text");
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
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
