#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace orv {

std::string Base64Encode(std::string_view bytes, Base64Padding padding) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) / 4 * 3) return {};
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // and EVP_EncodeBlock's NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (padding == Base64Padding::kWithout) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  const std::size_t data = std::min(text.find('='), text.size());  // what comes before any padding
  const std::size_t padding = text.size() - data;
  // Padding is whole or left out, and '=' is nowhere else: OpenSSL's decoder
  // would take a '=' inside the text as a zero. It also skips white space at
  // either end, which base64 here never has.
  if (text.find_first_not_of('=', data) != std::string_view::npos || padding > 2 ||
      (padding > 0 && text.size() % 4 != 0) || data % 4 == 1 ||
      text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 3 ||
      (!text.empty() && (static_cast<unsigned char>(text.front()) <= ' ' ||
                         static_cast<unsigned char>(text.back()) <= ' '))) {
    return Error("invalid base64 text");
  }
  std::string whole(text.substr(0, data));
  whole.append((4 - data % 4) % 4, '=');
  std::string out(whole.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(whole.data()), static_cast<int>(whole.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return Error("invalid base64 text");
  out.resize(out.size() - (whole.size() - data));  // EVP_DecodeBlock counts the padding as zero bytes
  return out;
}

}  // namespace orv
