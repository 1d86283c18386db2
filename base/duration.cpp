#include "base/duration.h"

#include <cstdint>

namespace orv {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value

// The input inside double quotes, as error texts show it: quotes and
// backslashes escaped, control and non-ASCII bytes as \xNN.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

// Consumes the leading digits of `s` as an integer; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& value) {
  value = 0;
  while (!s.empty() && IsDigit(s.front())) {
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s.front() - '0');
    if (value > kLimit) return false;
    s.remove_prefix(1);
  }
  return true;
}

// Consumes the leading digits of `s` as a fraction: `value` / `scale`. Digits
// beyond what 63 bits hold are consumed and ignored.
void LeadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool full = false;
  while (!s.empty() && IsDigit(s.front())) {
    const uint64_t digit = static_cast<uint64_t>(s.front() - '0');
    s.remove_prefix(1);
    if (full) continue;
    if (value > (kLimit - 1) / 10 || value * 10 + digit > kLimit) {
      full = true;
      continue;
    }
    value = value * 10 + digit;
    scale *= 10;
  }
}

// Writes `v` backwards in front of `w` with `prec` fraction digits, trailing
// zeros and a bare decimal point left out; returns the integer part.
uint64_t WriteFraction(char*& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return v;
}

void WriteInt(char*& w, uint64_t v) {
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [text] { return Error("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !IsDigit(s.front())) return invalid();

    uint64_t whole = 0;
    const size_t before = s.size();
    if (!LeadingInt(s, whole)) return invalid();
    const bool hasWhole = s.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      const size_t afterPoint = s.size();
      LeadingFraction(s, fraction, scale);
      hasFraction = s.size() != afterPoint;
    }
    if (!hasWhole && !hasFraction) return invalid();

    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !IsDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) return Error("time: missing unit in duration " + Quote(text));
    const std::string_view unitText = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const uint64_t unit = UnitNanos(unitText);
    if (unit == 0) {
      return Error("time: unknown unit " + Quote(unitText) + " in duration " + Quote(text));
    }

    if (whole > kLimit / unit) return invalid();
    uint64_t value = whole * unit;
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (value > kLimit) return invalid();
    }
    total += value;
    if (total > kLimit) return invalid();
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buffer[32];
  char* const end = buffer + sizeof buffer;
  char* w = end;
  const bool negative = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (negative) u = 0 - u;

  if (u < 1000 * 1000 * 1000) {
    // Below one second: the largest unit of ms, µs and ns that fits.
    *--w = 's';
    int prec = 0;
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    } else if (u < 1000) {
      *--w = 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      *--w = '\xb5';  // U+00B5 in UTF-8: C2 B5
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    WriteInt(w, WriteFraction(w, u, prec));
  } else {
    *--w = 's';
    u = WriteFraction(w, u, 9);  // now whole seconds
    WriteInt(w, u % 60);
    u /= 60;  // minutes
    if (u > 0) {
      *--w = 'm';
      WriteInt(w, u % 60);
      u /= 60;  // hours
      if (u > 0) {
        *--w = 'h';
        WriteInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace orv
