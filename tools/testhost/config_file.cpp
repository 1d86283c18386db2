/*
 * Turns the text of a Terraform-style configuration into a Configuration, or a single value into
 * an Expr, and reports the first error with its file, line and column. The text passes through
 * three stages: Lexer makes tokens, Parser builds a tree of blocks and expressions, and
 * Interpreter checks the top-level blocks and sorts them into providers, variables, resources and
 * outputs. References are checked for their shape and kept as name parts; nothing here resolves or
 * evaluates them. The stages share nothing but the file name, which they hold by reference for
 * their messages.
 */
#include "tools/testhost/config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/utf8.h"

namespace testhost {

using orv::Error;
using orv::Ok;
using orv::Status;

namespace {

// Deep enough for any real configuration; keeps hostile input off the stack's end.
constexpr int kMaxDepth = 64;
// 16u << 20 is 16,777,216 bytes. A text of exactly that size is still accepted.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// Newline is a token of its own because it ends arguments, blocks and map entries. End closes the
// token list, so the parser can look at the current token without a bounds check.
enum class Tok { Ident, String, Number, Newline, LBrace, RBrace, LBracket, RBracket, LParen, RParen, Equals, Colon,
                 Comma, Dot, Minus, End };

// `text` is filled for Ident, String and Number and stays empty for the rest. For a String it
// holds the value after escapes are resolved, without the quotes. `position` is where the token
// starts.
struct Token {
  Tok kind = Tok::End;
  std::string text;
  Position position;
};

// Never shows a string's contents: it may be a secret.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::Ident: return "\"" + t.text + "\"";
    case Tok::String: return "a string";
    case Tok::Number: return "a number";
    case Tok::Newline: return "a newline";
    case Tok::LBrace: return "\"{\"";
    case Tok::RBrace: return "\"}\"";
    case Tok::LBracket: return "\"[\"";
    case Tok::RBracket: return "\"]\"";
    case Tok::LParen: return "\"(\"";
    case Tok::RParen: return "\")\"";
    case Tok::Equals: return "\"=\"";
    case Tok::Colon: return "\":\"";
    case Tok::Comma: return "\",\"";
    case Tok::Dot: return "\".\"";
    case Tok::Minus: return "\"-\"";
    case Tok::End: return "the end of the input";
  }
  return "a token";
}

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A "-" is part of a name once the name has begun, so "a-b" is one identifier and not a
// subtraction.
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c) || c == '-'; }

// Labels may come from quoted strings, which can hold anything, so names are checked again here.
// The empty string is refused before s[0] is read.
bool IsIdentifier(const std::string& s) {
  if (s.empty() || !IsIdentStart(s[0])) return false;
  for (char c : s) {
    if (!IsIdentChar(c)) return false;
  }
  return true;
}

// Length of the UTF-8 sequence at `i`, or 0 when it is not valid UTF-8.
std::size_t Utf8Length(std::string_view s, std::size_t i) { return orv::DecodeUtf8(s.substr(i)).length; }

// Splits the text into tokens in one forward pass. It keeps a view of the text and a reference to
// the file name, so both must outlive it. The cursor is not reset, so an object serves for one
// Run.
class Lexer {
 public:
  Lexer(std::string_view text, const std::string& file) : text_(text), file_(file) {}

  Result<std::vector<Token>> Run() {
    // The whole text is checked before any token is made. The code below may then step byte by
    // byte, copy multi-byte characters unseen and rely on there being no NUL byte.
    ORV_RETURN_IF_ERROR(CheckCharacters());
    std::vector<Token> tokens;
    while (i_ < text_.size()) {
      char c = text_[i_];
      Position at = here();
      // Dropping "\r" makes a Windows line end count as a single newline.
      if (c == ' ' || c == '\t' || c == '\r') {
        advance();
      } else if (c == '\n') {
        tokens.push_back({Tok::Newline, "", at});
        advance();
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (i_ < text_.size() && text_[i_] != '\n') advance();
      } else if (c == '/' && peek(1) == '*') {
        // A block comment that spans lines acts as one newline, so an argument before it and one
        // after it stay separate. A comment within one line yields no token.
        bool newline = false;
        advance();
        advance();
        while (i_ < text_.size() && !(text_[i_] == '*' && peek(1) == '/')) {
          newline = newline || text_[i_] == '\n';
          advance();
        }
        if (i_ >= text_.size()) return Fail(at, "unterminated comment: \"/*\" without \"*/\"");
        advance();
        advance();
        if (newline) tokens.push_back({Tok::Newline, "", at});
      } else if (IsIdentStart(c)) {
        std::size_t start = i_;
        while (i_ < text_.size() && IsIdentChar(text_[i_])) advance();
        tokens.push_back({Tok::Ident, std::string(text_.substr(start, i_ - start)), at});
      } else if (IsDigit(c)) {
        auto number = LexNumber();
        if (!number.ok()) return number.takeError();
        tokens.push_back({Tok::Number, std::move(*number), at});
      } else if (c == '"') {
        auto text = LexString();
        if (!text.ok()) return text.takeError();
        tokens.push_back({Tok::String, std::move(*text), at});
      } else if (c == '<' && peek(1) == '<') {
        // Tested before the operators below, whose list also holds "<".
        return Fail(at, "heredoc strings are not supported");
      } else if (c == '=' && (peek(1) == '=' || peek(1) == '>')) {
        // Catches "==" and "=>" before the switch would take their first character for an
        // assignment.
        return Fail(at, "operators are not supported");
      } else if (std::strchr("+*/%<>!?&|", c) != nullptr) {
        // strchr also matches the terminating NUL, but CheckCharacters has refused that byte
        // already.
        return Fail(at, "operators and conditional expressions are not supported");
      } else {
        Tok kind;
        switch (c) {
          case '{': kind = Tok::LBrace; break;
          case '}': kind = Tok::RBrace; break;
          case '[': kind = Tok::LBracket; break;
          case ']': kind = Tok::RBracket; break;
          case '(': kind = Tok::LParen; break;
          case ')': kind = Tok::RParen; break;
          case '=': kind = Tok::Equals; break;
          case ':': kind = Tok::Colon; break;
          case ',': kind = Tok::Comma; break;
          case '.': kind = Tok::Dot; break;
          case '-': kind = Tok::Minus; break;
          default: {
            // The character is shown when it is printable ASCII. A byte of a multi-byte character
            // would be broken UTF-8 on its own, so it is left out.
            std::string shown = (c > ' ' && c < 0x7f) ? std::string(" '") + c + "'" : std::string();
            return Fail(at, "unexpected character" + shown);
          }
        }
        tokens.push_back({kind, "", at});
        advance();
      }
    }
    // Added even for empty input; the parser relies on this token being last.
    tokens.push_back({Tok::End, "", here()});
    return tokens;
  }

 private:
  Position here() const { return {line_, column_}; }
  // Gives NUL past the end. The text itself holds no NUL, so callers can look ahead without
  // checking the length.
  char peek(std::size_t k) const { return i_ + k < text_.size() ? text_[i_ + k] : '\0'; }
  // The one place that moves the cursor, which keeps line and column in step with it. The caller
  // must know that a character is left.
  void advance() {
    char c = text_[i_++];
    if (c == '\n') {
      ++line_;
      // Continuation bytes of UTF-8 have the top bits 10. "é" is the bytes C3 A9, and A9 & C0 is
      // 80, so just the first byte moves the column.
      column_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;  // columns count characters, not bytes
    }
  }
  Error Fail(Position at, const std::string& what) const { return Error(FormatPosition(file_, at) + ": " + what); }

  // Valid UTF-8 without control characters other than tab and line ends.
  Status CheckCharacters() const {
    // Counts on its own because it runs before the cursor moves. It steps by whole characters and
    // so arrives at the same columns as advance().
    int line = 1, column = 1;
    for (std::size_t i = 0; i < text_.size();) {
      unsigned char c = static_cast<unsigned char>(text_[i]);
      std::size_t n = Utf8Length(text_, i);
      if (n == 0) return Fail({line, column}, "invalid UTF-8");
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
        return Fail({line, column}, "control characters are not allowed");
      }
      if (c == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
      i += n;
    }
    return Ok();
  }

  // Returns the digits as written rather than a converted value, so no precision is lost here.
  // "1.5e-3" is read as "1", then ".5", then "e-3".
  Result<std::string> LexNumber() {
    Position at = here();
    std::size_t start = i_;
    while (IsDigit(peek(0))) advance();
    // The point belongs to the number if a digit follows it. Otherwise it is left for a Dot token.
    if (peek(0) == '.' && IsDigit(peek(1))) {
      advance();
      while (IsDigit(peek(0))) advance();
    }
    // Looks up to two characters ahead, so that "e" is consumed when a complete exponent follows.
    // In "2e" the "e" stays and the check below refuses it.
    if ((peek(0) == 'e' || peek(0) == 'E') &&
        (IsDigit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && IsDigit(peek(2))))) {
      advance();
      if (peek(0) == '+' || peek(0) == '-') advance();
      while (IsDigit(peek(0))) advance();
    }
    // A number must not run into a name: "12abc" fails. So does "1-2", since "-" counts as a name
    // character.
    if (IsIdentChar(peek(0))) return Fail(at, "invalid number");
    return std::string(text_.substr(start, i_ - start));
  }

  // Starts on the opening quote and returns the value with its escapes resolved, leaving the
  // cursor behind the closing quote.
  Result<std::string> LexString() {
    Position open = here();
    advance();
    std::string out;
    while (true) {
      // A string cannot span lines. The error points at the opening quote, since the place where
      // the line ends says little about the mistake.
      if (i_ >= text_.size() || text_[i_] == '\n') return Fail(open, "unterminated string");
      char c = text_[i_];
      Position at = here();
      if (c == '"') {
        advance();
        return out;
      }
      if (c == '\\') {
        advance();
        char e = peek(0);
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          default: {
            // A backslash at the end of a line or of the input means that the string was never
            // closed, which is reported in preference to an unknown escape.
            if (e == '\n' || i_ >= text_.size()) return Fail(open, "unterminated string");
            std::string shown = (e > ' ' && e < 0x7f) ? std::string(" \\") + e : std::string();
            return Fail(at, "unsupported escape sequence" + shown);
          }
        }
        advance();
        continue;
      }
      // Handled while standing on the first of the doubled characters. "$${x}" puts "${" into the
      // result, skips three characters and goes on with "x}" as plain text. Without this step the
      // first "$" would be copied and the "${" after it refused as interpolation.
      if ((c == '$' || c == '%') && peek(1) == c && peek(2) == '{') {
        out += c;  // "$${" and "%%{" stand for a literal "${" and "%{"
        out += '{';
        advance();
        advance();
        advance();
        continue;
      }
      if (c == '$' && peek(1) == '{') {
        return Fail(at, "template interpolation \"${...}\" is not supported; write the reference without quotes "
                        "(name = var.x), or \"$${\" for a literal \"${\"");
      }
      if (c == '%' && peek(1) == '{') {
        return Fail(at, "template directives \"%{...}\" are not supported; write \"%%{\" for a literal \"%{\"");
      }
      // A "$" or "%" without a brace behind it ends up here as an ordinary character, as in
      // "100%". Multi-byte characters are copied one byte per round.
      out += c;
      advance();
    }
  }

  std::string_view text_;
  const std::string& file_;
  std::size_t i_ = 0;
  int line_ = 1;
  int column_ = 1;
};

// Roots that have a meaning in Terraform but none here. ParseReference looks them up before it
// counts parts, so that "path.module" is reported as unsupported and not as a resource lacking an
// attribute.
const std::set<std::string>& UnsupportedRoots() {
  static const std::set<std::string> roots = {"local", "module", "path", "terraform", "count", "each", "self"};
  return roots;
}

// Recursive descent over the token list. A parse method starts on the first token of its construct
// and, on success, leaves the cursor behind the last one. ParseBody differs: it stops on its end
// token, which the caller consumes. The file name is held by reference and must outlive the
// parser.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::string& file) : tokens_(std::move(tokens)), file_(file) {}

  Result<Block> ParseFile() {
    Block root;
    // The file is a body without braces that ends at Tok::End. The empty position never reaches a
    // message: depth 0 passes the depth check, and End is recognised as the wanted end before the
    // error for a missing brace.
    ORV_RETURN_IF_ERROR(ParseBody(root, Tok::End, Position{}, /*root=*/true, /*variableBody=*/false, 0));
    return root;
  }

  // Newlines around the value are allowed, but anything else after it is an error, so "1 2" is not
  // silently read as 1.
  Result<Expr> ParseSingleExpression() {
    skipNewlines();
    auto expr = ParseExpr(0);
    if (!expr.ok()) return expr;
    skipNewlines();
    if (tok().kind != Tok::End) return Fail(tok(), "expected the end of the value, found " + Describe(tok()));
    return expr;
  }

 private:
  const Token& tok() const { return tokens_[i_]; }
  void next() {
    // Stays on the last token instead of running past it, which keeps tok() valid however often
    // this is called.
    if (i_ + 1 < tokens_.size()) ++i_;
  }
  void skipNewlines() {
    while (tok().kind == Tok::Newline) next();
  }
  Error Fail(const Token& t, const std::string& what) const { return Fail(t.position, what); }
  Error Fail(Position at, const std::string& what) const { return Error(FormatPosition(file_, at) + ": " + what); }

  // Reads arguments and nested blocks into `into` until the token `end`. The token after a name
  // decides between the two: "=" makes it an argument, anything else must be labels and a "{".
  // `variableBody` is set for the body of a top-level variable block, where "type" holds a type
  // and not a value.
  Status ParseBody(Block& into, Tok end, Position open, bool root, bool variableBody, int depth) {
    if (depth > kMaxDepth) return Fail(open, "blocks are nested too deeply");
    while (true) {
      skipNewlines();
      // Compared before the check for End, because for the file's own body the two are the same
      // token.
      if (tok().kind == end) return Ok();
      if (tok().kind == Tok::End) {
        return Fail(tok(), "expected \"}\" to close the block opened at line " + std::to_string(open.line));
      }
      if (tok().kind != Tok::Ident) {
        return Fail(tok(), "expected an argument name or a block type, found " + Describe(tok()));
      }
      Token name = tok();
      next();
      if (tok().kind == Tok::Equals) {
        next();
        // An argument may be set once per body. Blocks are not compared here, since a block type
        // may be repeated.
        for (const auto& a : into.attributes) {
          if (a.name == name.text) {
            return Fail(name, "the argument \"" + name.text + "\" was already set at line " +
                                  std::to_string(a.position.line));
          }
        }
        Attribute attribute{name.text, Expr{}, name.position};
        // A type such as list(string) would be refused by ParseExpr because of its parentheses. It
        // is skipped, and the attribute is kept with an empty value so that a second "type" is
        // still caught as a duplicate.
        if (variableBody && name.text == "type") {
          ORV_RETURN_IF_ERROR(SkipTypeExpr(depth + 1));
          attribute.value.position = name.position;
        } else {
          auto value = ParseExpr(depth + 1);
          if (!value.ok()) return value.takeError();
          attribute.value = std::move(*value);
        }
        into.attributes.push_back(std::move(attribute));
        // The end token may follow directly, so "{ a = 1 }" fits on one line and the last line of
        // a file needs no newline. Two arguments on one line are refused.
        if (tok().kind == Tok::Newline) {
          next();
        } else if (tok().kind != end) {
          return Fail(tok(), "expected a newline after the argument, found " + Describe(tok()));
        }
        continue;
      }
      Block block;
      block.type = name.text;
      block.position = name.position;
      // Labels may be quoted or bare: resource "a" "b" and resource a b give the same block. Their
      // number and spelling are checked later by the Interpreter.
      while (tok().kind == Tok::String || tok().kind == Tok::Ident) {
        block.labels.push_back(tok().text);
        next();
      }
      if (tok().kind != Tok::LBrace) {
        return Fail(tok(), "expected \"=\" or a block after \"" + name.text + "\", found " + Describe(tok()));
      }
      // Kept so that a missing "}" can be reported with the line of the brace it belongs to.
      Position blockOpen = tok().position;
      next();
      // Requiring `root` keeps a nested block that happens to be called "variable" from having its
      // "type" argument read as a type.
      ORV_RETURN_IF_ERROR(ParseBody(block, Tok::RBrace, blockOpen, false, root && name.text == "variable", depth + 1));
      next();  // the closing brace
      into.blocks.push_back(std::move(block));
      if (tok().kind == Tok::Newline) {
        next();
      } else if (tok().kind != end) {
        return Fail(tok(), "expected a newline after the block, found " + Describe(tok()));
      }
    }
  }

  // Dispatches on the first token. Lists and maps pass depth + 1 for what they contain, so the
  // limit bounds the recursion; depth 64 is accepted and 65 refused. Newlines are not skipped
  // here: a value has to start on the line of its "=".
  Result<Expr> ParseExpr(int depth) {
    if (depth > kMaxDepth) return Fail(tok(), "values are nested too deeply");
    Token t = tok();
    Expr e;
    e.position = t.position;
    switch (t.kind) {
      case Tok::String:
        next();
        e.kind = Expr::Kind::String;
        e.text = t.text;
        return e;
      case Tok::Number:
        next();
        e.kind = Expr::Kind::Number;
        e.text = t.text;
        return e;
      // A sign is a token of its own and is joined to the number here, giving the text "-5" for
      // both "-5" and "- 5". Before anything but a number it is refused.
      case Tok::Minus:
        next();
        if (tok().kind != Tok::Number) return Fail(t, "expected a number after \"-\"; operators are not supported");
        e.kind = Expr::Kind::Number;
        e.text = "-" + tok().text;
        next();
        return e;
      case Tok::Ident:
        return ParseReference();
      case Tok::LBracket:
        return ParseList(depth);
      case Tok::LBrace:
        return ParseMap(depth);
      case Tok::LParen:
        return Fail(t, "parentheses and function calls are not supported");
      default:
        return Fail(t, "expected a value, found " + Describe(t));
    }
  }

  // Handles what starts with a bare name: true, false, null and dotted references. The number of
  // parts decides whether a reference is valid: 2 for var.NAME, 4 for data.TYPE.NAME.ATTRIBUTE and
  // 3 for TYPE.NAME.ATTRIBUTE.
  Result<Expr> ParseReference() {
    Token first = tok();
    Expr e;
    e.position = first.position;
    next();
    if (first.text == "true" || first.text == "false") {
      e.kind = Expr::Kind::Bool;
      e.flag = first.text == "true";
      return e;
    }
    // The untouched Expr, with just its position set, stands for null.
    if (first.text == "null") return e;
    std::vector<std::string> parts{first.text};
    while (tok().kind == Tok::Dot) {
      next();
      if (tok().kind == Tok::Number) return Fail(tok(), "index steps are not supported");
      if (tok().kind != Tok::Ident) return Fail(tok(), "expected an attribute name after \".\"");
      parts.push_back(tok().text);
      next();
    }
    // Checked after the dotted parts are read, so the caller gets a message about calls or indexes
    // instead of a complaint about the part count.
    if (tok().kind == Tok::LParen) return Fail(first, "function calls are not supported");
    if (tok().kind == Tok::LBracket) return Fail(tok(), "index expressions are not supported");
    // Refers into `parts`, so it must not be used once `parts` is moved into the expression below.
    const std::string& root = parts[0];
    if (root == "var") {
      if (parts.size() != 2) return Fail(first, "a variable reference is var.NAME; attributes of variables are not supported");
    } else if (root == "data") {
      if (parts.size() != 4) return Fail(first, "a reference to a data source is data.TYPE.NAME.ATTRIBUTE");
    } else if (UnsupportedRoots().count(root)) {
      return Fail(first, "references to \"" + root + "\" are not supported");
    } else if (parts.size() == 1) {
      return Fail(first, "unknown keyword \"" + root +
                             "\"; values are literals, var.NAME or references TYPE.NAME.ATTRIBUTE");
    } else if (parts.size() == 2) {
      return Fail(first, "a reference to a resource needs an attribute: " + parts[0] + "." + parts[1] + ".ATTRIBUTE");
    } else if (parts.size() > 3) {
      return Fail(first, "references to nested attributes are not supported");
    }
    e.kind = Expr::Kind::Reference;
    e.reference = std::move(parts);
    return e;
  }

  // Items are separated by commas, and a trailing comma is allowed: "[1, 2,]" has two items.
  // Newlines may appear around items but do not separate them, unlike in a map.
  Result<Expr> ParseList(int depth) {
    Token open = tok();
    next();
    Expr e;
    e.kind = Expr::Kind::List;
    e.position = open.position;
    while (true) {
      skipNewlines();
      if (tok().kind == Tok::RBracket) break;
      // Reached after "[" or a comma when the input ends. The error names the opening bracket, as
      // the end of the input would not show which list is meant.
      if (tok().kind == Tok::End) return Fail(open, "unterminated list: \"[\" without \"]\"");
      auto item = ParseExpr(depth + 1);
      if (!item.ok()) return item;
      e.items.push_back(std::move(*item));
      skipNewlines();
      if (tok().kind == Tok::Comma) {
        next();
      } else if (tok().kind != Tok::RBracket) {
        return Fail(tok(), "expected \",\" or \"]\" in the list, found " + Describe(tok()));
      }
    }
    next();
    return e;
  }

  // Entries are kept in the order written. Either a comma or a newline separates them, and "=" and
  // ":" are both accepted after the key.
  Result<Expr> ParseMap(int depth) {
    Token open = tok();
    next();
    Expr e;
    e.kind = Expr::Kind::Map;
    e.position = open.position;
    while (true) {
      skipNewlines();
      if (tok().kind == Tok::RBrace) break;
      if (tok().kind == Tok::End) return Fail(open, "unterminated map: \"{\" without \"}\"");
      if (tok().kind != Tok::Ident && tok().kind != Tok::String) {
        return Fail(tok(), "expected a map key (a name or a quoted string), found " + Describe(tok()));
      }
      Token key = tok();
      // Keys are compared by their text, so the bare key a and the quoted key "a" are duplicates.
      for (const auto& [existing, value] : e.entries) {
        if (existing == key.text) return Fail(key, "duplicate map key \"" + key.text + "\"");
      }
      next();
      if (tok().kind != Tok::Equals && tok().kind != Tok::Colon) {
        return Fail(tok(), "expected \"=\" after the map key, found " + Describe(tok()));
      }
      next();
      auto value = ParseExpr(depth + 1);
      if (!value.ok()) return value;
      e.entries.emplace_back(key.text, std::move(*value));
      // Consumes one separator; the newlines after a comma are skipped at the top of the loop. Two
      // commas in a row therefore fail as a missing key.
      if (tok().kind == Tok::Comma || tok().kind == Tok::Newline) {
        next();
      } else if (tok().kind != Tok::RBrace) {
        return Fail(tok(), "expected \",\", a newline or \"}\" after the map entry, found " + Describe(tok()));
      }
    }
    next();
    return e;
  }

  // Consumes the current token if it is of the wanted kind. On a mismatch the cursor stays put, so
  // the error shows the offending token.
  Status Expect(Tok kind, const std::string& what) {
    if (tok().kind != kind) return Fail(tok(), "expected " + what + ", found " + Describe(tok()));
    next();
    return Ok();
  }

  // Type constraints are read only to be skipped: the test host does not check them.
  Status SkipTypeExpr(int depth) {
    if (depth > kMaxDepth) return Fail(tok(), "types are nested too deeply");
    Token t = tok();
    // A quoted type is accepted whatever it says, since nothing is done with it.
    if (t.kind == Tok::String) {
      next();
      return Ok();
    }
    if (t.kind != Tok::Ident) return Fail(t, "expected a type, found " + Describe(t));
    next();
    const std::string& name = t.text;
    if (name == "string" || name == "number" || name == "bool" || name == "any") return Ok();
    if (name != "list" && name != "set" && name != "map" && name != "object" && name != "tuple" &&
        name != "optional") {
      return Fail(t, "unknown type \"" + name + "\"");
    }
    ORV_RETURN_IF_ERROR(Expect(Tok::LParen, "\"(\" after \"" + name + "\""));
    skipNewlines();
    // An object lists attribute names with a type each, so every one recurses. Separators work as
    // in ParseMap: a comma or a newline.
    if (name == "object") {
      ORV_RETURN_IF_ERROR(Expect(Tok::LBrace, "\"{\""));
      while (true) {
        skipNewlines();
        if (tok().kind == Tok::RBrace) break;
        if (tok().kind != Tok::Ident && tok().kind != Tok::String) {
          return Fail(tok(), "expected an attribute name, found " + Describe(tok()));
        }
        next();
        if (tok().kind != Tok::Equals && tok().kind != Tok::Colon) return Fail(tok(), "expected \"=\"");
        next();
        ORV_RETURN_IF_ERROR(SkipTypeExpr(depth + 1));
        if (tok().kind == Tok::Comma || tok().kind == Tok::Newline) {
          next();
        } else if (tok().kind != Tok::RBrace) {
          return Fail(tok(), "expected \",\", a newline or \"}\", found " + Describe(tok()));
        }
      }
      next();
    } else if (name == "tuple") {
      ORV_RETURN_IF_ERROR(Expect(Tok::LBracket, "\"[\""));
      while (true) {
        skipNewlines();
        if (tok().kind == Tok::RBracket) break;
        ORV_RETURN_IF_ERROR(SkipTypeExpr(depth + 1));
        skipNewlines();
        if (tok().kind == Tok::Comma) {
          next();
        } else if (tok().kind != Tok::RBracket) {
          return Fail(tok(), "expected \",\" or \"]\", found " + Describe(tok()));
        }
      }
      next();
    } else {
      // The remaining constructors, list, set, map and optional, take one type. Nested forms such
      // as map(list(string)) come from the recursion.
      ORV_RETURN_IF_ERROR(SkipTypeExpr(depth + 1));
      // optional(string, "x") may carry a default. It goes through ParseExpr, so its syntax must
      // be valid, and the result is then dropped.
      if (name == "optional" && tok().kind == Tok::Comma) {
        next();
        skipNewlines();
        auto defaultValue = ParseExpr(depth + 1);
        if (!defaultValue.ok()) return defaultValue.takeError();
      }
    }
    skipNewlines();
    return Expect(Tok::RParen, "\")\"");
  }

  std::vector<Token> tokens_;
  std::size_t i_ = 0;
  const std::string& file_;
};

// Reads the file's top-level blocks into the configuration.
class Interpreter {
 public:
  explicit Interpreter(const std::string& file) : file_(file) {}

  // Handles the blocks in file order and stops at the first error. Duplicate checks look at what
  // `config` holds so far, so it is the later of two equal blocks that gets reported.
  Result<Configuration> Run(const Block& root) {
    Configuration config;
    config.fileName = file_;
    if (!root.attributes.empty()) {
      const Attribute& a = root.attributes[0];
      return Fail(a.position, "an argument \"" + a.name + "\" is not expected at the top level");
    }
    for (const auto& b : root.blocks) {
      if (b.type == "terraform") {
        // The block must have no labels; what it contains is ignored.
        ORV_RETURN_IF_ERROR(Labels(b, 0, "terraform {"));
      } else if (b.type == "provider") {
        ORV_RETURN_IF_ERROR(Provider(b, config));
      } else if (b.type == "variable") {
        ORV_RETURN_IF_ERROR(VariableBlock(b, config));
      } else if (b.type == "resource" || b.type == "data") {
        ORV_RETURN_IF_ERROR(Resource(b, config));
      } else if (b.type == "output") {
        ORV_RETURN_IF_ERROR(OutputBlock(b, config));
      } else if (b.type == "locals" || b.type == "module" || b.type == "moved" || b.type == "import" ||
                 b.type == "check" || b.type == "removed") {
        // These block types exist in Terraform, so they get a message that blames the tool's
        // limits and not the spelling.
        return Fail(b.position, "blocks of type \"" + b.type + "\" are not supported by orv-testhost");
      } else {
        return Fail(b.position, "unsupported block type \"" + b.type + "\"");
      }
    }
    return config;
  }

 private:
  Error Fail(Position at, const std::string& what) const { return Error(FormatPosition(file_, at) + ": " + what); }

  // Checks the number of labels and that each is a plain name. Callers run it first, since they
  // then index b.labels without a bounds check. A label with a dot, possible in a quoted string,
  // could not be matched by a reference, whose parts are split at dots.
  Status Labels(const Block& b, std::size_t count, const std::string& form) const {
    if (b.labels.size() != count) {
      return Fail(b.position, "a " + b.type + " block needs " + std::to_string(count) + " label" +
                                  (count == 1 ? "" : "s") + ": " + form);
    }
    for (const auto& label : b.labels) {
      if (!IsIdentifier(label)) {
        return Fail(b.position, "invalid name \"" + label +
                                    "\": a name starts with a letter or \"_\" and holds letters, digits, \"_\" and \"-\"");
      }
    }
    return Ok();
  }

  Status NoBlocks(const Block& b) const {
    if (!b.blocks.empty()) {
      return Fail(b.blocks[0].position, "blocks of type \"" + b.blocks[0].type + "\" are not supported here");
    }
    return Ok();
  }

  // Accepts the bare words true and false. The quoted "true" is a String expression and is
  // refused.
  Result<bool> BoolLiteral(const Attribute& a) const {
    if (a.value.kind != Expr::Kind::Bool) return Fail(a.value.position, "\"" + a.name + "\" must be true or false");
    return a.value.flag;
  }

  // Checks the kind alone; the callers use it for descriptions, which they do not keep.
  Status StringLiteral(const Attribute& a) const {
    if (a.value.kind != Expr::Kind::String) return Fail(a.value.position, "\"" + a.name + "\" must be a string");
    return Ok();
  }

  Status Provider(const Block& b, Configuration& config) const {
    ORV_RETURN_IF_ERROR(Labels(b, 1, "provider \"NAME\" {}"));
    if (!b.attributes.empty() || !b.blocks.empty()) {
      // Points at the first argument if there is one, otherwise at the first nested block. The
      // condition above ensures that one of them exists.
      Position at = !b.attributes.empty() ? b.attributes[0].position : b.blocks[0].position;
      return Fail(at, "the provider block must be empty: the provider is configured from the environment");
    }
    for (const auto& p : config.providers) {
      if (p == b.labels[0]) return Fail(b.position, "duplicate provider block \"" + p + "\"");
    }
    config.providers.push_back(b.labels[0]);
    return Ok();
  }

  Status VariableBlock(const Block& b, Configuration& config) const {
    ORV_RETURN_IF_ERROR(Labels(b, 1, "variable \"NAME\" { ... }"));
    ORV_RETURN_IF_ERROR(NoBlocks(b));
    if (const Variable* prior = config.findVariable(b.labels[0])) {
      return Fail(b.position, "duplicate variable \"" + b.labels[0] + "\", first declared at line " +
                                  std::to_string(prior->position.line));
    }
    Variable v;
    v.name = b.labels[0];
    v.position = b.position;
    for (const auto& a : b.attributes) {
      if (a.name == "default") {
        // The search goes into lists and maps, so a default such as [var.x] is refused as well as
        // a plain var.x.
        std::vector<const Expr*> refs;
        CollectReferences(a.value, refs);
        if (!refs.empty()) return Fail(refs[0]->position, "a variable's default cannot refer to anything");
        v.defaultValue = a.value;
      } else if (a.name == "sensitive") {
        auto flag = BoolLiteral(a);
        if (!flag.ok()) return flag.takeError();
        v.sensitive = *flag;
      } else if (a.name == "description") {
        ORV_RETURN_IF_ERROR(StringLiteral(a));
      } else if (a.name != "type") {
        return Fail(a.position, "an argument \"" + a.name + "\" is not expected in a variable block");
      }
    }
    config.variables.push_back(std::move(v));
    return Ok();
  }

  // Stores resources and data sources alike, told apart by the `data` flag. Arguments and nested
  // blocks are copied as parsed, with their references unresolved and their names unchecked
  // against any schema.
  Status Resource(const Block& b, Configuration& config) const {
    ORV_RETURN_IF_ERROR(Labels(b, 2, b.type + " \"TYPE\" \"NAME\" { ... }"));
    for (const auto& a : b.attributes) {
      if (a.name == "count" || a.name == "for_each" || a.name == "depends_on" || a.name == "provider") {
        return Fail(a.position, "the meta-argument \"" + a.name + "\" is not supported by orv-testhost");
      }
    }
    // Looks at the direct children. Deeper blocks are stored as they are.
    for (const auto& nested : b.blocks) {
      if (nested.type == "lifecycle" || nested.type == "provisioner" || nested.type == "connection") {
        return Fail(nested.position, "blocks of type \"" + nested.type + "\" are not supported by orv-testhost");
      }
    }
    ResourceConfig r;
    r.data = b.type == "data";
    r.type = b.labels[0];
    r.name = b.labels[1];
    r.attributes = b.attributes;
    r.blocks = b.blocks;
    r.position = b.position;
    // `prior` points into config.resources and would dangle if the vector grew, so it is used
    // before the push below.
    if (const ResourceConfig* prior = config.find(r.address())) {
      return Fail(b.position, "duplicate " + std::string(r.data ? "data source" : "resource") + " \"" + r.address() +
                                  "\", first declared at line " + std::to_string(prior->position.line));
    }
    config.resources.push_back(std::move(r));
    return Ok();
  }

  Status OutputBlock(const Block& b, Configuration& config) const {
    ORV_RETURN_IF_ERROR(Labels(b, 1, "output \"NAME\" { value = ... }"));
    ORV_RETURN_IF_ERROR(NoBlocks(b));
    for (const auto& o : config.outputs) {
      if (o.name == b.labels[0]) {
        return Fail(b.position, "duplicate output \"" + o.name + "\", first declared at line " +
                                    std::to_string(o.position.line));
      }
    }
    Output o;
    o.name = b.labels[0];
    o.position = b.position;
    // A separate flag is needed because "value = null" is a valid output and leaves the same
    // expression as no value at all.
    bool hasValue = false;
    for (const auto& a : b.attributes) {
      if (a.name == "value") {
        o.value = a.value;
        hasValue = true;
      } else if (a.name == "sensitive") {
        auto flag = BoolLiteral(a);
        if (!flag.ok()) return flag.takeError();
        o.sensitive = *flag;
      } else if (a.name == "description") {
        ORV_RETURN_IF_ERROR(StringLiteral(a));
      } else {
        return Fail(a.position, "an argument \"" + a.name + "\" is not expected in an output block");
      }
    }
    if (!hasValue) return Fail(b.position, "the output \"" + o.name + "\" needs a value");
    config.outputs.push_back(std::move(o));
    return Ok();
  }

  const std::string& file_;
};

}  // namespace

// Gives the form "main.tf:3:7", with line and column counted from 1 for positions that come from
// the lexer.
std::string FormatPosition(const std::string& fileName, Position position) {
  return fileName + ":" + std::to_string(position.line) + ":" + std::to_string(position.column);
}

// Drops the attribute from a reference to get the address of its block: data.T.N.A becomes
// "data.T.N" and T.N.A becomes "T.N". A variable reference has two parts and gives the empty
// string, as does any expression that is not a reference.
std::string Expr::referencedAddress() const {
  if (kind != Kind::Reference) return "";
  if (reference.size() == 4 && reference[0] == "data") return "data." + reference[1] + "." + reference[2];
  if (reference.size() == 3 && reference[0] != "var") return reference[0] + "." + reference[1];
  return "";
}

// Linear search; returns null when nothing matches. The pointer goes into `resources` and is valid
// until that vector changes.
const ResourceConfig* Configuration::find(const std::string& address) const {
  for (const auto& r : resources) {
    if (r.address() == address) return &r;
  }
  return nullptr;
}

const Variable* Configuration::findVariable(const std::string& name) const {
  for (const auto& v : variables) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Appends to `out` without clearing it, in the order in which the references are written. The
// pointers refer to nodes inside `expr`, which must stay alive and unchanged while they are used.
void CollectReferences(const Expr& expr, std::vector<const Expr*>& out) {
  if (expr.kind == Expr::Kind::Reference) out.push_back(&expr);
  for (const auto& item : expr.items) CollectReferences(item, out);
  for (const auto& [key, value] : expr.entries) CollectReferences(value, out);
}

// `fileName` is used in messages and stored in the result; no file is opened. The tokens own
// copies of their text, so `text` is not needed after the lexer has run.
Result<Configuration> ParseConfiguration(std::string_view text, const std::string& fileName) {
  if (text.size() > kMaxFileBytes) return Error(fileName + ": the file is larger than 16 MiB");
  auto tokens = Lexer(text, fileName).Run();
  if (!tokens.ok()) return tokens.takeError();
  Parser parser(std::move(*tokens), fileName);
  auto root = parser.ParseFile();
  if (!root.ok()) return root.takeError();
  return Interpreter(fileName).Run(*root);
}

// Reads one literal, list, map or reference with the same rules as a value in a file. A string
// must therefore be quoted, since a bare word counts as a keyword or reference.
Result<Expr> ParseExpression(std::string_view text, const std::string& fileName) {
  if (text.size() > kMaxFileBytes) return Error(fileName + ": the value is larger than 16 MiB");
  auto tokens = Lexer(text, fileName).Run();
  if (!tokens.ok()) return tokens.takeError();
  return Parser(std::move(*tokens), fileName).ParseSingleExpression();
}

Result<Configuration> LoadConfiguration(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Error("cannot read " + path + ": " + std::strerror(errno));
  // Refused before opening: a directory has no text to read, and opening a pipe could block until
  // someone writes to it.
  if (!S_ISREG(st.st_mode)) return Error("cannot read " + path + ": not a regular file");
  // Avoids reading a huge file into memory. ParseConfiguration checks again, on the bytes actually
  // read, in case the file has grown since.
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) return Error(path + ": the file is larger than 16 MiB");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream and not `text`: copying an empty file sets the fail bit on `text`,
  // though nothing went wrong. Such a file gives a configuration without any blocks.
  if (in.bad()) return Error("cannot read " + path);
  return ParseConfiguration(text.str(), path);
}

}  // namespace testhost
