// Random identifiers and credentials, and how secrets are kept and compared.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace orv::local {

// Hex text of `bytes` random bytes from the system's secure generator.
Result<std::string> RandomHex(size_t bytes);

// A random version-4 UUID in its canonical lower-case form.
Result<std::string> NewUuid();

// A fresh API credential: "orv_" followed by 64 hex digits.
Result<std::string> NewToken();

// The hex SHA-256 digest of a secret; only digests are stored.
std::string Sha256Hex(std::string_view text);

// Salted, iterated hash of a password for storage ("pbkdf2-sha256$iter$salt$hash").
Result<std::string> HashPassword(std::string_view password);

// True when `password` is the one that HashPassword turned into `stored`.
bool PasswordMatches(std::string_view password, std::string_view stored);

// True when the secret's digest is `digest`; constant time in the digest.
bool DigestMatches(std::string_view secret, std::string_view digest);

// True when both texts are equal; the time taken does not depend on where they differ.
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace orv::local
