/*
 * Makes random identifiers and tokens, and hashes and checks secrets, with OpenSSL doing the
 * cryptography. Random bytes and digests all pass through ToHex, so the results are lower-case hex
 * text. Tokens are checked by one plain SHA-256, while passwords get a salted, iterated hash whose
 * stored text carries its own salt and iteration count. HashPassword and PasswordMatches share
 * DeriveKey and must agree on that text layout. Failures of the random generator are passed up as
 * errors, never replaced by weaker bytes.
 */
#include "tools/orv_local/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <optional>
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

// The count is written into each hash, so raising it affects new passwords only and existing ones
// still verify with their own count.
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
  // The high four bits become the version, 4, and the low four stay random: 0xff turns into 0x4f.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10, the standard variant, so the fourth group starts with 8, 9, a or
  // b: 0xff turns into 0xbf.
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

namespace {

// The PBKDF2-SHA256 key of a password and salt, in hex.
Result<std::string> DeriveKey(std::string_view password, const std::vector<unsigned char>& salt, int iterations) {
  std::array<unsigned char, 32> derived{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(derived.size()),
                        derived.data()) != 1) {
    return Error("password hashing failed");
  }
  return ToHex(derived.data(), derived.size());
}

std::optional<std::vector<unsigned char>> FromHex(const std::string& hex) {
  long length = 0;
  // OpenSSL allocates this buffer, or returns null for text that is not hex. It is copied into a
  // vector and must be released with OPENSSL_free.
  unsigned char* bytes = OPENSSL_hexstr2buf(hex.c_str(), &length);
  if (!bytes) return std::nullopt;
  std::vector<unsigned char> out(bytes, bytes + length);
  OPENSSL_free(bytes);
  return out;
}

}  // namespace

// Each call draws a new salt, so hashing one password twice gives different texts. Verify with
// PasswordMatches, not by hashing again and comparing.
Result<std::string> HashPassword(std::string_view password) {
  auto salt = RandomBytes(16);
  if (!salt) return std::move(salt).takeError();
  auto key = DeriveKey(password, *salt, kPasswordIterations);
  if (!key) return std::move(key).takeError();
  return "pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$" + ToHex(salt->data(), salt->size()) + "$" +
         *key;
}

bool PasswordMatches(std::string_view password, std::string_view stored) {
  // "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>"
  constexpr std::string_view kScheme = "pbkdf2-sha256$";
  if (!stored.starts_with(kScheme)) return false;
  stored.remove_prefix(kScheme.size());
  const size_t first = stored.find('$');
  // A missing first separator carries over into the second position, so the one test below covers
  // both.
  const size_t second = first == std::string_view::npos ? first : stored.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  int iterations = 0;
  const std::string_view count = stored.substr(0, first);
  // The upper bound limits how much work a stored record can demand, and the lower one rules out a
  // count that PBKDF2 cannot use. For "10000$...", the first separator is at 5 and the count reads
  // 10000.
  if (std::from_chars(count.data(), count.data() + count.size(), iterations).ec != std::errc() || iterations < 1 ||
      iterations > 10'000'000) {
    return false;
  }
  auto salt = FromHex(std::string(stored.substr(first + 1, second - first - 1)));
  const std::string_view want = stored.substr(second + 1);
  if (!salt) return false;
  auto key = DeriveKey(password, *salt, iterations);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
  // before it runs.
  return key && key->size() == want.size() && CRYPTO_memcmp(key->data(), want.data(), want.size()) == 0;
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
  // Both digests are 64 characters whatever the inputs were, so no length check is needed.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace orv::local
