/*
 * Makes outside text printable by walking it one UTF-8 sequence at a time: valid characters are
 * copied, while control characters and invalid bytes become visible escapes. QuoteServiceText
 * first cuts long text at a character boundary, then escapes it, so the result can be longer than
 * the limit.
 */
#include "base/display_text.h"

#include <cstdint>
#include <cstdio>

namespace orv {
namespace {

// The length of the valid UTF-8 sequence at the start of `text` and its code
// point, or 0 when the first byte starts none (stray, overlong, surrogate,
// beyond U+10FFFF, or cut short).
std::size_t DecodeOne(std::string_view text, std::uint32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // The minimum for each length rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

void AppendEscaped(std::string& out, const char* format, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

std::string EscapeControls(std::string_view text, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::uint32_t codePoint = 0;
    const std::size_t length = DecodeOne(text, codePoint);
    if (length == 0) {
      AppendEscaped(out, "\\x%02x", static_cast<unsigned char>(text[0]));
      // Only one byte is dropped, so decoding resumes at the next: E2 followed by "A" gives
      // "\xe2A", and the letter survives.
      text.remove_prefix(1);
      continue;
    }
    const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
    // A carriage return alone is no line break and is escaped even when breaks are kept, since it
    // would let later text overwrite the line.
    const bool lineBreak = codePoint == '\n' || (codePoint == '\r' && text.size() > 1 && text[1] == '\n');
    const bool kept = codePoint == '\t' || (keepLineBreaks && lineBreak);
    if (control && !kept) {
      AppendEscaped(out, "\\u%04x", codePoint);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string QuoteServiceText(std::string_view text) {
  if (text.size() <= kShownServiceTextLimit) return EscapeControls(text, false);
  std::size_t cut = kShownServiceTextLimit;
  // Not inside a character: back up over continuation bytes to its lead.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return EscapeControls(text.substr(0, cut), false) + "… (cut here: the text has " + std::to_string(text.size()) +
         " bytes)";
}

}  // namespace orv
