#include "apiclient/codec.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace apiclient::codec {
namespace {

using orv::AppendUtf8;
using orv::DecodeUtf8;
using orv::Utf8Sequence;

constexpr char kHex[] = "0123456789abcdef";
// The tree is walked recursively afterwards; service answers nest a few levels.
constexpr std::size_t kMaxDepth = 1000;
constexpr char32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 sequence at s[i]; an invalid byte gives (U+FFFD, 1), as Go reads it.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const Utf8Sequence sequence = DecodeUtf8(s.substr(i));
  if (sequence.length == 0) return {kReplacement, 1};
  return {sequence.codePoint, sequence.length};
}

std::string ShortestScientific(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, res.ptr);
}

std::string ShortestFixed(double v) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest needs over 320 places after it. The buffer must hold these, as res.ec is not looked
  // at.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// What the JSON library refuses anywhere and Go's reader does not: a number
// beyond a double's range (Go checks a value it skips for its syntax only)
// and an escaped surrogate that pairs with nothing (Go reads U+FFFD). Before
// the library parses, such a number becomes "0" padded with blanks and is
// remembered by its place among the numbers, and such a surrogate becomes
// "\ufffd": the same length, so every offset in an error stays right.
struct LenientText {
  std::string rewritten;  // empty: the text needs no change
  struct Number {
    std::size_t ordinal;  // among the text's numbers, in order
    std::size_t lastAt;   // offset of its last character
  };
  std::vector<Number> outOfRange;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at `at`, or -1.
long EscapedUnit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = HexDigit(s[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Scans the text once without validating it, only telling strings from numbers, and leaves syntax
// errors for the parser to report. Digits inside strings are stepped over, so the number count
// matches the number events TreeBuilder receives.
LenientText MakeLenient(std::string_view s) {
  LenientText out;
  // The copy is made at the first change, so ordinary text costs no allocation here. The scan goes
  // on reading s, and since each replacement has the length of what it covers, positions in s and
  // in the copy stay equal.
  auto change = [&](std::size_t at, std::string_view with) {
    if (out.rewritten.empty()) out.rewritten.assign(s);
    out.rewritten.replace(at, with.size(), with);
  };
  std::size_t numbers = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') {
        if (s[j] != '\\') {
          ++j;
          continue;
        }
        const long unit = EscapedUnit(s, j);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const long next = EscapedUnit(s, j + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            j += 12;
            continue;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) change(j, "\\ufffd");
        j += unit >= 0 ? 6 : 2;
      }
      i = j + 1;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < s.size() && std::strchr("0123456789+-.eE", s[j]) != nullptr) ++j;
      const std::string literal(s.substr(i, j - i));
      char* end = nullptr;
      const double value = std::strtod(literal.c_str(), &end);
      // strtod must consume the whole run, so a malformed one such as "1e400-" is left for the
      // parser to refuse. For "1e400" the value is infinite and the five characters become "0" and
      // four blanks. A number too small for a double does not give infinity and is left alone.
      if (end == literal.c_str() + literal.size() && std::isinf(value)) {
        out.outOfRange.push_back({numbers, j - 1});
        change(i, "0" + std::string(j - i - 1, ' '));
      }
      // Every number is counted, not just the replaced ones, because TreeBuilder finds a replaced
      // number by this ordinal.
      ++numbers;
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

// Builds a JsonNode tree from the parser's events.
class TreeBuilder {
 public:
  // size must be the length of the text given to the parser, since parse_error compares positions
  // with it. element is held as a pointer, so the function has to outlive the builder; null keeps
  // the whole tree.
  TreeBuilder(std::size_t size, std::vector<LenientText::Number> outOfRange,
              const std::function<void(const JsonNode&)>* element = nullptr)
      : size_(size), outOfRange_(std::move(outOfRange)), element_(element) {}

  // In this and the other handlers the comma operator fixes the order: the value is added and
  // filled in before done() may hand it to the callback. Returning false from a handler stops the
  // parse.
  bool null() { return add(JsonNode::Type::Null), done(); }
  bool boolean(bool v) { return add(JsonNode::Type::Bool).boolean = v, done(); }
  bool number_integer(std::int64_t v) { return number(add(JsonNode::Type::Integer)).integer = v, done(); }
  bool number_unsigned(std::uint64_t v) {
    JsonNode& n = number(add(JsonNode::Type::Unsigned));
    // The "0" put in place of an out-of-range number has no minus sign, so the parser reports it
    // as unsigned and it arrives here. number() has already turned the node into a marked Float,
    // so the 0 is not stored.
    if (!n.outOfRange) n.unsignedInteger = v;
    return done();
  }
  bool number_float(double v, const std::string& literal) {
    JsonNode& n = number(add(JsonNode::Type::Float));
    n.number = v;
    // The literal is kept so that an error message can quote the number as it was written.
    n.text = literal;
    return done();
  }
  bool string(std::string& v) { return add(JsonNode::Type::String).text = std::move(v), done(); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Type::Object); }
  // Held until the member's value arrives, when add() moves it into the new member.
  bool key(std::string& k) { return pendingKey_ = std::move(k), true; }
  // The pop comes before done(), which has to see the depth outside the closed container. An
  // object inside a top-level array leaves a depth of 1 and is delivered; the array's own end
  // leaves 0 and is not.
  bool end_object() { return stack_.pop_back(), done(); }
  bool start_array(std::size_t) { return open(JsonNode::Type::Array); }
  bool end_array() { return stack_.pop_back(), done(); }
  // position counts the characters read, including the attempt to read past the end, so a value
  // above size_ means the text ran out. Otherwise position - 1 is the zero-based offset of the
  // last character read. Id 406 is the library's number overflow error.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The texts name the offset only, never the input itself.
    if (position > size_) {
      error_ = "unexpected end of JSON input";
    } else if (ex.id == 406) {
      error_ = "json: number out of range at offset " + std::to_string(position - 1);
    } else {
      error_ = "json: syntax error at offset " + std::to_string(position - 1);
    }
    return false;
  }

  JsonNode& root() { return root_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Places a new node as the root when no container is open, otherwise as the last item or member
  // of the innermost open one. The returned reference is good only until that container changes
  // again.
  JsonNode& add(JsonNode::Type type) {
    JsonNode* n = &root_;
    if (!stack_.empty()) {
      JsonNode* top = stack_.back();
      if (top->type == JsonNode::Type::Array) {
        n = &top->items.emplace_back();
      } else {
        n = &top->members.emplace_back(JsonNode::Member{std::move(pendingKey_), JsonNode{}}).second;
      }
    }
    n->type = type;
    return *n;
  }

  // After a value is complete: an element of a top-level array goes to the
  // element callback, when there is one, and is not kept.
  bool done() {
    // A depth of 1 under an array root means that a direct element has just been completed; values
    // nested deeper are still part of an unfinished element. Popping it keeps memory to one
    // element at a time, and the root array ends up empty.
    if (element_ && stack_.size() == 1 && root_.type == JsonNode::Type::Array && !root_.items.empty()) {
      (*element_)(root_.items.back());
      root_.items.pop_back();
    }
    return true;
  }

  // A number the text had beyond a double's range stands in its place as 0.
  JsonNode& number(JsonNode& n) {
    // outOfRange_ is in text order, so comparing its next entry with the running count is enough.
    // With an entry of ordinal 2, the third number in the text is the one marked.
    if (next_ < outOfRange_.size() && outOfRange_[next_].ordinal == numbers_) {
      // The type becomes Float so that the int32 reader does not accept the placeholder as a real
      // 0. The integer field then carries the offset that mismatch() reports.
      n.type = JsonNode::Type::Float;
      n.outOfRange = true;
      n.integer = static_cast<std::int64_t>(outOfRange_[next_].lastAt);
      ++next_;
    }
    ++numbers_;
    return n;
  }

  bool open(JsonNode::Type type) {
    // The limit is checked before the node is added. 1000 nested containers are accepted and the
    // next one ends the parse, which bounds the recursion of the functions that walk the tree.
    if (stack_.size() >= kMaxDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    stack_.push_back(&add(type));
    return true;
  }

  std::size_t size_;
  std::vector<LenientText::Number> outOfRange_;
  const std::function<void(const JsonNode&)>* element_;
  std::size_t next_ = 0;     // the next of outOfRange_
  std::size_t numbers_ = 0;  // seen so far
  JsonNode root_;
  // The open containers, outermost first. The pointers stay good because only the innermost
  // container grows: an open node is the last child of its parent, and the parent gets no further
  // child until that node is closed and popped.
  std::vector<JsonNode*> stack_;
  std::string pendingKey_;
  std::optional<std::string> error_;
};

// Names a value for a mismatch message. Numbers are quoted, but a string is given by its kind
// only, so its content stays out of the error.
std::string Describe(const JsonNode& n) {
  switch (n.type) {
    case JsonNode::Type::Null: return "null";
    case JsonNode::Type::Bool: return "bool";
    case JsonNode::Type::Integer: return "number " + std::to_string(n.integer);
    case JsonNode::Type::Unsigned: return "number " + std::to_string(n.unsignedInteger);
    case JsonNode::Type::Float: return "number " + n.text;
    case JsonNode::Type::String: return "string";
    case JsonNode::Type::Array: return "array";
    case JsonNode::Type::Object: return "object";
  }
  return "value";
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// ---- XML parsing --------------------------------------------------------------

class XmlParser {
 public:
  // Only a view is kept, so the text must outlive the parser. Position and open elements carry
  // over between calls, so one object serves one parse().
  explicit XmlParser(std::string_view s) : s_(s) {}

  orv::Result<XmlElement> parse() {
    // XML text is UTF-8; a byte outside it is an error rather than a text that
    // no later writer (JSON, the host's state) could carry unchanged.
    for (std::size_t i = 0; i < s_.size();) {
      const auto [rune, size] = DecodeRune(s_, i);
      // The size test lets a properly encoded U+FFFD through. pos_ is set first because fail()
      // derives the line number from it.
      if (rune == kReplacement && size == 1) {
        pos_ = i;
        return fail("invalid UTF-8");
      }
      i += size;
    }
    while (pos_ < s_.size()) {
      // Text outside any element is dropped. Inside one it is appended, so the pieces around a
      // child are joined: in <a>x<b/>y</a> the text of a is "xy".
      if (s_[pos_] != '<') {
        auto text = takeUntil("<");
        if (!open_.empty()) ORV_RETURN_IF_ERROR(decodeText(text, open_.back().text));
        continue;
      }
      // The order of these tests matters: "<!--" and "<![CDATA[" also begin with "<!", whose
      // branch would skip only to the next '>' and so could stop inside a comment or lose the
      // CDATA text.
      if (startsWith("<?")) {
        if (!skipPast("?>")) return fail("unexpected EOF");
      } else if (startsWith("<!--")) {
        if (!skipPast("-->")) return fail("unexpected EOF");
      } else if (startsWith("<![CDATA[")) {
        pos_ += 9;
        const auto end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) return fail("unexpected EOF in CDATA section");
        // CDATA content is taken as it stands, without entity decoding, so "&lt;" in it remains
        // four characters.
        if (!open_.empty()) open_.back().text.append(s_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (startsWith("<!")) {
        if (!skipPast(">")) return fail("unexpected EOF");
      } else if (startsWith("</")) {
        pos_ += 2;
        const std::string name(TrimSpace(takeUntil(">")));
        // takeUntil stops on the '>' or at the end of the text, so reaching the end here means
        // that the tag was not closed.
        if (pos_ >= s_.size()) return fail("unexpected EOF");
        ++pos_;
        if (open_.empty()) return fail("unexpected end element </" + name + ">");
        if (open_.back().name != name) {
          return fail("element <" + open_.back().name + "> closed by </" + name + ">");
        }
        // The parse ends with the first top-level element. What follows it has been checked for
        // valid UTF-8 but for nothing else.
        if (closeElement()) return std::move(*done_);
      } else {
        ++pos_;
        const auto nameEnd = s_.find_first_of(" \t\r\n/>", pos_);
        if (nameEnd == std::string_view::npos) return fail("unexpected EOF");
        if (nameEnd == pos_) return fail("expected element name after <");
        if (open_.size() >= kMaxDepth) return fail("exceeded max depth");
        open_.push_back(XmlElement{std::string(s_.substr(pos_, nameEnd - pos_)), {}, {}});
        pos_ = nameEnd;
        bool selfClosing = false;
        // Holds the quote character while inside an attribute value, so that a '>' there, as in <a
        // b="x>y">, does not end the tag.
        char quote = 0;
        for (;; ++pos_) {  // attributes are skipped
          if (pos_ >= s_.size()) return fail("unexpected EOF");
          const char c = s_[pos_];
          if (quote) {
            if (c == quote) quote = 0;
          } else if (c == '"' || c == '\'') {
            quote = c;
          } else if (c == '>') {
            // A tag closes itself when '/' comes directly before '>'. An element opened and closed
            // this way at the top level completes the document.
            selfClosing = pos_ > 0 && s_[pos_ - 1] == '/';
            ++pos_;
            break;
          }
        }
        if (selfClosing && closeElement()) return std::move(*done_);
      }
    }
    return fail(open_.empty() ? "EOF" : "unexpected EOF");
  }

 private:
  // Closes the innermost element; true when it was the document's first one.
  bool closeElement() {
    XmlElement e = std::move(open_.back());
    open_.pop_back();
    if (open_.empty()) {
      done_ = std::move(e);
      return true;
    }
    open_.back().children.push_back(std::move(e));
    return false;
  }

  // Appends text to out with its entities replaced: the five predefined names and numeric
  // references. On an error, out keeps what was decoded before it.
  orv::Status decodeText(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size();) {
      if (text[i] != '&') {
        out += text[i++];
        continue;
      }
      const auto semi = text.find(';', i);
      if (semi == std::string_view::npos) return fail("invalid character entity");
      const std::string_view name = text.substr(i + 1, semi - i - 1);
      i = semi + 1;
      if (name == "lt") out += '<';
      else if (name == "gt") out += '>';
      else if (name == "amp") out += '&';
      else if (name == "quot") out += '"';
      else if (name == "apos") out += '\'';
      else if (name.size() > 1 && name[0] == '#') {
        // For "&#x41;" the name is "#x41", the digits are "41" in base 16, and 'A' is appended.
        // Only a lower-case x selects hexadecimal.
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        std::uint32_t code = 0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        // from_chars stops at the first character that is no digit, so the end pointer must be
        // compared to refuse "&#12a;". Zero, surrogates and values above 0x10FFFF name no usable
        // character.
        if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size() ||
            code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0) {
          return fail("invalid character entity &" + std::string(name) + ";");
        }
        AppendUtf8(out, code);
      } else {
        return fail("invalid character entity &" + std::string(name) + ";");
      }
    }
    return orv::Ok();
  }

  bool startsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }

  // Leaves pos_ where it was when end is not found, so the error names the line where the
  // construct began.
  bool skipPast(std::string_view end) {
    const auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  std::string_view takeUntil(std::string_view stop) {
    // find gives npos, the largest size_t, when stop is missing, so min turns that into the end of
    // the text.
    const auto at = std::min(s_.find(stop, pos_), s_.size());
    auto out = s_.substr(pos_, at - pos_);
    pos_ = at;
    return out;
  }

  // The line is one more than the number of newlines before pos_, so pos_ has to stand at the
  // trouble before this is called.
  orv::Error fail(const std::string& what) const {
    const auto line = 1 + std::count(s_.begin(), s_.begin() + std::min(pos_, s_.size()), '\n');
    return orv::Error("XML syntax error on line " + std::to_string(line) + ": " + what);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<XmlElement> open_;
  std::optional<XmlElement> done_;
};

}  // namespace

// Appends s as a quoted JSON string. Besides what JSON requires, it escapes '<', '>', '&', U+2028
// and U+2029, so the result can be embedded in HTML or script. Unescaped stretches are copied in
// one piece: start marks where the pending stretch begins.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s.substr(start, i - start)); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const auto [rune, size] = DecodeRune(s, i);
    // A U+FFFD that is really in the text has size 3 and is copied unchanged; only an invalid byte
    // is written as an escape.
    if ((rune == kReplacement && size == 1) || rune == 0x2028 || rune == 0x2029) {
      flush(i);
      out += rune == kReplacement ? "\\ufffd" : rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + size;
    }
    i += size;
  }
  flush(s.size());
  out += '"';
}

bool JsonWriter::leftOut(std::string_view key) const {
  for (auto k : leaveOut_) {
    if (k == key) return true;
  }
  return false;
}

void JsonWriter::newline() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (int i = 0; i < depth_; ++i) out_.append(indent_);
}

// The caller starts each container with first set to true. Depth rises with the first item only,
// so a container without items is written as [] or {} with no line break.
void JsonWriter::beginItem(bool& first) {
  if (first) {
    ++depth_;
  } else {
    out_ += ',';
  }
  first = false;
  newline();
}

// wasEmpty is the caller's first flag: still true if beginItem was not called, in which case there
// is no depth to take back.
void JsonWriter::end(char close, bool wasEmpty) {
  if (!wasEmpty) {
    --depth_;
    newline();
  }
  out_ += close;
}

void JsonWriter::write(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: return write(v.get<bool>());
    case T::number_integer: out_ += std::to_string(v.get<std::int64_t>()); return;
    case T::number_unsigned: out_ += std::to_string(v.get<std::uint64_t>()); return;
    case T::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        // JSON has no form for NaN or infinity. The first such value is recorded as the error, and
        // null is written so that the output keeps its shape.
        if (!error_) error_ = "json: unsupported value: " + FormatFloat(d);
        out_ += "null";
        return;
      }
      const double a = std::fabs(d);
      // Plain notation is used from 1e-6 up to but not including 1e21: 0.000001 is written out,
      // while 1e21 becomes 1e+21.
      if (a == 0 || (a >= 1e-6 && a < 1e21)) {
        out_ += ShortestFixed(d);
      } else {
        std::string e = ShortestScientific(d);  // "1e-07" is written "1e-7"
        const auto at = e.find('e');
        if (at != std::string::npos && e.size() - at == 4 && e[at + 2] == '0') e.erase(at + 2, 1);
        out_ += e;
      }
      return;
    }
    case T::string: return AppendJsonString(out_, v.get_ref<const std::string&>());
    case T::array: {
      out_ += '[';
      bool first = true;
      for (const auto& item : v) {
        beginItem(first);
        write(item);
      }
      return end(']', first);
    }
    case T::object: {
      out_ += '{';
      bool first = true;
      // nlohmann::json keeps object members in a sorted map, so keys come out in sorted order, not
      // in the order they were added.
      for (const auto& [key, item] : v.items()) {
        beginItem(first);
        AppendJsonString(out_, key);
        out_ += indent_.empty() ? ":" : ": ";
        write(item);
      }
      return end('}', first);
    }
    default: out_ += "null";
  }
}

// The null argument becomes an empty std::function, which selects the mode that keeps the whole
// tree.
orv::Result<JsonNode> ParseJson(std::string_view text) { return ParseJsonStreamingArray(text, nullptr); }

// Elements of a top-level array are handed over while parsing goes on, so some may have been
// delivered before an error further on is returned. The reference passed to element is good only
// during the call. A text whose root is not an array is returned whole.
orv::Result<JsonNode> ParseJsonStreamingArray(std::string_view text,
                                              const std::function<void(const JsonNode&)>& element) {
  LenientText lenient = MakeLenient(text);
  // text now views the string inside lenient, which therefore has to live until the parse is over.
  if (!lenient.rewritten.empty()) text = lenient.rewritten;
  TreeBuilder builder(text.size(), std::move(lenient.outOfRange), element ? &element : nullptr);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const std::exception&) {
    return orv::Error("json: invalid JSON input");
  }
  // The builder's message is preferred because it names the cause or offset; the general one below
  // covers a parse that failed without leaving a message.
  if (builder.error()) return orv::Error(*builder.error());
  if (!parsed) return orv::Error("json: invalid JSON input");
  return std::move(builder.root());
}

// Every number becomes a double, so integers beyond 2^53 may be rounded: 9007199254740993 turns
// into 9007199254740992.
nlohmann::json ToFreeForm(const JsonNode& n) {
  switch (n.type) {
    case JsonNode::Type::Null: return nullptr;
    case JsonNode::Type::Bool: return n.boolean;
    case JsonNode::Type::Integer: return static_cast<double>(n.integer);
    case JsonNode::Type::Unsigned: return static_cast<double>(n.unsignedInteger);
    case JsonNode::Type::Float: return n.number;
    case JsonNode::Type::String: return n.text;
    case JsonNode::Type::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : n.items) out.push_back(ToFreeForm(item));
      return out;
    }
    case JsonNode::Type::Object: {
      nlohmann::json out = nlohmann::json::object();
      // Assignment by key means that the last of several members with the same name wins.
      for (const auto& [key, value] : n.members) out[key] = ToFreeForm(value);
      return out;
    }
  }
  return nullptr;
}

// In the string, int32 and bool readers a JSON null leaves v as it was, and so does a mismatch,
// which is only recorded.
void JsonReader::read(const JsonNode& n, std::string& v, const PathLink* at) {
  if (n.type == JsonNode::Type::Null) return;
  if (n.type != JsonNode::Type::String) return mismatch(n, "string", at);
  v = n.text;
}

void JsonReader::read(const JsonNode& n, std::int32_t& v, const PathLink* at) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (n.type == JsonNode::Type::Null) return;
  // The parser reports integers without a minus sign as Unsigned and negative ones as Integer, so
  // both need a range check. A number written with a fraction or exponent, such as 1.0, arrives as
  // Float and is refused.
  if (n.type == JsonNode::Type::Integer && n.integer >= lo && n.integer <= hi) {
    v = static_cast<std::int32_t>(n.integer);
  } else if (n.type == JsonNode::Type::Unsigned && n.unsignedInteger <= static_cast<std::uint64_t>(hi)) {
    v = static_cast<std::int32_t>(n.unsignedInteger);
  } else {
    mismatch(n, "int32", at);
  }
}

void JsonReader::read(const JsonNode& n, bool& v, const PathLink* at) {
  if (n.type == JsonNode::Type::Null) return;
  if (n.type != JsonNode::Type::Bool) return mismatch(n, "bool", at);
  v = n.boolean;
}

namespace {

// Searches depth first in document order, so the error names the earliest out-of-range number.
const JsonNode* OutOfRangeWithin(const JsonNode& n) {
  if (n.outOfRange) return &n;
  for (const JsonNode& item : n.items) {
    if (const JsonNode* found = OutOfRangeWithin(item)) return found;
  }
  for (const JsonNode::Member& member : n.members) {
    if (const JsonNode* found = OutOfRangeWithin(member.second)) return found;
  }
  return nullptr;
}

}  // namespace

void JsonReader::read(const JsonNode& n, FreeFormObject& v, const PathLink* at) {
  if (n.type == JsonNode::Type::Null) {
    // Unlike the scalar readers, null empties the target here.
    v.clear();
    return;
  }
  if (n.type != JsonNode::Type::Object) return mismatch(n, "object", at);
  // A free-form object is read whole: a number in it beyond range is refused.
  if (const JsonNode* beyond = OutOfRangeWithin(n)) return mismatch(*beyond, "object", at);
  // Members are merged into v: keys it already holds stay unless the text names them too. The
  // range check above comes first, so a refused object leaves v untouched.
  for (const auto& [key, value] : n.members) v[key] = ToFreeForm(value);
}

void JsonReader::mismatch(const JsonNode& n, std::string_view type, const PathLink* at) {
  // The first error is kept, since later ones would hide where the trouble began.
  if (error_) return;
  // Refused as the JSON library refuses it anywhere: where it is read, it still is.
  if (n.outOfRange) {
    error_ = "json: number out of range at offset " + std::to_string(n.integer);
    return;
  }
  std::vector<std::string_view> parts;
  // The links run from the innermost field outwards, so the parts are collected and then joined in
  // reverse, giving for example "field a.b". With no links the message says "value".
  for (const PathLink* p = at; p; p = p->parent) parts.push_back(p->part);
  std::string where = parts.empty() ? "value" : "field ";
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it != parts.rbegin()) where += '.';
    where.append(*it);
  }
  error_ = "json: cannot unmarshal " + Describe(n) + " into " + where + " of type " + std::string(type);
}

// Appends s escaped for XML. Tab, line feed and carriage return are written as references because
// an XML parser may normalise the literal characters, such as a carriage return to a line feed.
void AppendXmlText(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [rune, size] = DecodeRune(s, i);
    const bool valid = !(rune == kReplacement && size == 1);
    switch (rune) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: {
        // Control characters, U+FFFE and U+FFFF are not allowed in XML, even as references, so
        // they are replaced with U+FFFD just as invalid bytes are.
        const bool xmlChar = rune >= 0x20 && (rune <= 0xD7FF || (rune >= 0xE000 && rune <= 0xFFFD) || rune >= 0x10000);
        if (valid && xmlChar) {
          out.append(s.substr(i, size));
        } else {
          AppendUtf8(out, kReplacement);
        }
      }
    }
    i += size;
  }
}

orv::Result<XmlElement> ParseXml(std::string_view text) { return XmlParser(text).parse(); }

orv::Status XmlReader::read(const XmlElement& e, std::int32_t& v) {
  const std::string_view t = TrimSpace(e.text);
  // An empty or blank element counts as 0 and overwrites v, unlike a JSON null.
  if (t.empty()) {
    v = 0;
    return orv::Ok();
  }
  // from_chars does not accept a leading '+', so it is removed first.
  const std::string_view digits = t[0] == '+' ? t.substr(1) : t;
  std::int32_t parsed = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), parsed, 10);
  // The whole text must be used up, so "12a" is refused, and 2147483648 fails as out of range. v
  // is assigned only after this check.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return orv::Error("xml: invalid int32 in element <" + e.name + ">");
  }
  v = parsed;
  return orv::Ok();
}

orv::Status XmlReader::read(const XmlElement& e, bool& v) {
  const std::string_view t = TrimSpace(e.text);
  // Blank text counts as false. Only these exact spellings are known, so a mixed one such as
  // "tRUE" is an error.
  if (t.empty() || t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    v = false;
  } else if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    v = true;
  } else {
    return orv::Error("xml: invalid bool in element <" + e.name + ">");
  }
  return orv::Ok();
}

// Takes the shortest digits that read back as the same double and picks the notation by exponent:
// 123456 has exponent 5 and is written plainly, while 1000000 has 6 and stays 1e+06.
std::string FormatFloat(double v) {
  // NaN and infinity must be dealt with first, as their text has no exponent for the code below to
  // find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sci = ShortestScientific(v);
  const auto at = sci.find('e');
  const int exp = std::stoi(sci.substr(at + 1));
  if (exp < -4 || exp >= 6) return sci;
  return ShortestFixed(v);
}

// Writes a display form, not JSON: strings are unquoted, array items are separated by blanks, and
// an object looks like map[a:1 b:2] with its keys sorted. It cannot be parsed back without
// ambiguity.
void ValueFormatter::write(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out_ += "<nil>"; return;
    case T::boolean: return write(v.get<bool>());
    case T::number_integer: return write(v.get<std::int64_t>());
    case T::number_unsigned: return write(v.get<std::uint64_t>());
    case T::number_float: return write(v.get<double>());
    case T::string: out_ += v.get_ref<const std::string&>(); return;
    case T::array: {
      out_ += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out_ += ' ';
        write(v[i]);
      }
      out_ += ']';
      return;
    }
    case T::object: {
      out_ += "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out_ += ' ';
        first = false;
        out_.append(key).append(":");
        write(item);
      }
      out_ += ']';
      return;
    }
    default: out_ += "<nil>";
  }
}

}  // namespace apiclient::codec
