#include "tools/orv_local/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

namespace orv::local {
namespace {

std::string ToHex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

Result<std::vector<unsigned char>> RandomBytes(size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    return Error("the system's random generator failed");
  }
  return buffer;
}

constexpr int kPasswordIterations = 10000;

}  // namespace

Result<std::string> RandomHex(size_t bytes) {
  auto buffer = RandomBytes(bytes);
  if (!buffer) return std::move(buffer).takeError();
  return ToHex(buffer->data(), buffer->size());
}

Result<std::string> NewUuid() {
  auto buffer = RandomBytes(16);
  if (!buffer) return std::move(buffer).takeError();
  auto& b = *buffer;
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = ToHex(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Result<std::string> NewToken() {
  auto hex = RandomHex(32);
  if (!hex) return std::move(hex).takeError();
  return "orv_" + *hex;
}

std::string Sha256Hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return ToHex(digest.data(), digest.size());
}

Result<std::string> HashPassword(std::string_view password) {
  auto salt = RandomBytes(16);
  if (!salt) return std::move(salt).takeError();
  std::array<unsigned char, 32> derived{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt->data(),
                        static_cast<int>(salt->size()), kPasswordIterations, EVP_sha256(),
                        static_cast<int>(derived.size()), derived.data()) != 1) {
    return Error("password hashing failed");
  }
  return "pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$" +
         ToHex(salt->data(), salt->size()) + "$" + ToHex(derived.data(), derived.size());
}

bool DigestMatches(std::string_view secret, std::string_view digest) {
  const std::string computed = Sha256Hex(secret);
  return digest.size() == computed.size() &&
         CRYPTO_memcmp(computed.data(), digest.data(), computed.size()) == 0;
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // Comparing fixed-length digests keeps the length of the secret out of the timing too.
  const std::string da = Sha256Hex(a);
  const std::string db = Sha256Hex(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace orv::local
