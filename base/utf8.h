// UTF-8 as every part reads and writes it: the host's decoder, the service's
// JSON and the test host's configuration files all refuse the same sequences.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

struct Utf8Sequence {
  char32_t codePoint = 0;
  // 0 when the first byte starts no valid sequence: a stray continuation
  // byte, an overlong form, a surrogate, a value past U+10FFFF, or a sequence
  // cut short.
  std::size_t length = 0;
};

// The sequence at the start of `text`, which must not be empty.
Utf8Sequence DecodeUtf8(std::string_view text);

// Appends a code point (not a surrogate, at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace orv
