#include "base/base64.h"

#include <openssl/evp.h>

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
  std::size_t padding = 0;
  while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  std::string whole(text);
  // Padding, when there is any, is whole, and '=' is nowhere else (OpenSSL's
  // decoder would take a '=' inside the text as a zero).
  if ((padding > 0 && text.size() % 4 != 0) || text.find('=') < text.size() - padding) {
    return Error("invalid base64 text");
  }
  if (whole.size() % 4 == 1 || whole.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 3) {
    return Error("invalid base64 text");
  }
  while (whole.size() % 4 != 0) {  // the padding a sender left out
    whole += '=';
    ++padding;
  }
  if (padding > 2) return Error("invalid base64 text");
  // EVP_DecodeBlock skips leading and trailing white space; base64 here has none.
  if (!whole.empty() && (static_cast<unsigned char>(whole.front()) <= ' ' ||
                         static_cast<unsigned char>(whole.back()) <= ' ')) {
    return Error("invalid base64 text");
  }
  std::string out(whole.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(whole.data()), static_cast<int>(whole.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return Error("invalid base64 text");
  out.resize(out.size() - padding);  // EVP_DecodeBlock counts the padding as zero bytes
  return out;
}

}  // namespace orv
