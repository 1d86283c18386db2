// Standard base64 (RFC 4648, section 4), by OpenSSL's encoder and decoder.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace orv {

enum class Base64Padding { kWith, kWithout };

std::string Base64Encode(std::string_view bytes, Base64Padding padding = Base64Padding::kWith);

// Takes text with or without its padding; anything else outside the alphabet is an error.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace orv
