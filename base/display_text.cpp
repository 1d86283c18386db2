/*
 * Walks the text one UTF-8 sequence at a time, copying what is harmless and writing controls and
 * undecodable bytes as visible escapes. Quoting first cuts long text at a character boundary, then
 * escapes it with line breaks included.
 */
#include "base/display_text.h"

#include "base/utf8.h"

#include <cstdint>
#include <cstdio>

namespace orv {
namespace {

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
    const Utf8Sequence sequence = DecodeUtf8(text);
    const std::size_t length = sequence.length;
    const char32_t codePoint = sequence.codePoint;
    // Exactly one byte is dropped, so the loop advances and decoding resumes at the very next
    // byte.
    if (length == 0) {
      AppendEscaped(out, "\\x%02x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
    // A lone carriage return is escaped even when line breaks are kept, as it would let later text
    // overwrite the line.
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
  // The limit counts bytes before escaping, so the result can be longer: one ESC byte grows to
  // six.
  return EscapeControls(text.substr(0, cut), false) + "… (cut here: the text has " + std::to_string(text.size()) +
         " bytes)";
}

}  // namespace orv
