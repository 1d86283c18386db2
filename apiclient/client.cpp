#include "apiclient/client.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "base/base64.h"
#include "base/log.h"

namespace apiclient {
namespace {

// The mask has a fixed width, so the log does not show how long the hidden value was.
constexpr std::string_view kMask = "********";
// Whole names, compared in any letter case by IsSecretMember. A new secret member must be listed
// here before the debug log masks it.
constexpr std::string_view kSecretMembers[] = {"database_master_password", "api_token", "token"};
constexpr std::string_view kSecretHeaders[] = {"Authorization", "Orv-Client-Id"};
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool StartsWithFold(std::string_view s, std::size_t at, std::string_view prefix) {
  // The test of at against the size comes first because the subtraction is unsigned and would wrap
  // to a huge number for a position past the end.
  return at <= s.size() && s.size() - at >= prefix.size() && codec::EqualFoldAscii(s.substr(at, prefix.size()), prefix);
}

// After "application/" or "text/": "json", or "vnd." + non-";" characters + "+json".
bool JsonSubtypeAt(std::string_view s, std::size_t at) {
  if (StartsWithFold(s, at, "json")) return true;
  if (!StartsWithFold(s, at, "vnd.")) return false;
  // At least one character must stand between "vnd." and "+json", hence k > at + 4: "vnd.api+json"
  // matches and "vnd.+json" does not. The scan stops at ";" so that a parameter such as ";
  // x=+json" cannot make the type count as JSON.
  for (std::size_t k = at + 4; k < s.size() && s[k] != ';'; ++k) {
    if (k > at + 4 && s[k] == '+' && StartsWithFold(s, k + 1, "json")) return true;
  }
  return false;
}

// Shared by the host, path, method and query code. Letting another character in here changes what
// all of them accept or leave unescaped.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Gives -1 for a character that is no hex digit; callers test for a negative value before they
// combine two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes query escaping ("+" is a blank); nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be there: "%4" at the end of the text is malformed, while "%41" gives 4 *
      // 16 + 1 = 65, which is "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Has no way to report an error: empty pairs, pairs with a ";" and pairs with a malformed escape
// are dropped. "a=1&&b;c=2&d" gives a with "1" and d with an empty value. prepareRequest rebuilds
// the query from this result, so a dropped pair is not sent.
Values ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // The first "=" splits the pair, so "a=1=2" has the value "1=2".
    const auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) values[*key].push_back(std::move(*value));
  }
  return values;
}

// A request URL, with its path kept in escaped form.
struct Url {
  std::string scheme;
  bool hasAuthority = false;
  std::string userinfo;
  std::string host;
  std::string path;
  std::string rawQuery;

  std::string String() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (hasAuthority || !host.empty()) out += "//" + (userinfo.empty() ? "" : userinfo + "@") + host;
    out += path;
    if (!rawQuery.empty()) out += "?" + rawQuery;
    return out;
  }
  std::string RequestUri() const {
    return (path.empty() ? "/" : path) + (rawQuery.empty() ? "" : "?" + rawQuery);
  }
};

// Cuts the text from both ends: the fragment is dropped, the query is split off unparsed, then
// scheme and authority are taken from the front, and what remains is the path. The order matters,
// since "/", ":" and "@" may also occur in a query or fragment and must not be read as part of the
// address there.
orv::Result<Url> ParseUrl(const std::string& text) {
  // Refusals quote this redacted form and not the text itself, since they can end up in logs and
  // error messages.
  const std::string shown = RedactUrl(text);
  auto fail = [&](const std::string& why) { return orv::Error("parse \"" + shown + "\": " + why); };
  // A part of the URL (a view into it) quoted in a refusal; not when it has a
  // piece of a password, which a malformed URL can put anywhere (a port, a path).
  std::size_t secretFrom = 0, secretTo = 0;
  if (shown != text) {
    secretFrom = text.find(':', text.find("://") + 3) + 1;
    secretTo = text.rfind('@');
  }
  auto quoted = [&](std::string_view part) {
    // The subtraction gives an offset only because the part is a view into text itself; a view of
    // a copied string must not be passed here.
    const std::size_t from = static_cast<std::size_t>(part.data() - text.data());
    if (from < secretTo && from + part.size() > secretFrom) return std::string();
    return " \"" + std::string(part) + "\"";
  };
  // Runs before any splitting. It also keeps a zero byte away from the strchr tests below, which
  // would match it against the terminator of their list.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");
  }
  Url url;
  std::string_view rest(text);
  rest = rest.substr(0, rest.find('#'));
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Looks for a scheme: a letter first, then letters, digits, "+", "-" or "." up to a ":".
  // Anything else ends the search without one, so "/v1:x" is all path, while "host:80/x" has the
  // scheme "host" and the path "80/x".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.starts_with("//")) {
    url.hasAuthority = true;
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information, so a password may hold one: "a:p@q@h" has the user
    // information "a:p@q" and the host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view hostname = authority, port;
    // The colons inside a bracketed IPv6 address are not port separators, so the port is looked
    // for after the "]" only: "[::1]:8080" splits into "[::1]" and ":8080".
    if (authority.starts_with("[")) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      hostname = authority.substr(0, close + 1);
      port = authority.substr(close + 1);
      if (!port.empty() && port[0] != ':') return fail("invalid port" + quoted(port) + " after host");
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      hostname = authority.substr(0, colon);
      port = authority.substr(colon);
    }
    // The view port still has its colon here, which the loop skips. A colon with no digits after
    // it is accepted.
    for (char c : port.substr(port.empty() ? 0 : 1)) {
      if (c < '0' || c > '9') return fail("invalid port" + quoted(port) + " after host");
    }
    for (std::size_t i = 0; i < hostname.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(hostname[i]);
      if (!IsUnreserved(c) && !std::strchr("!$&'()*+,;=%[]:", c)) {
        return fail("invalid character" + quoted(hostname.substr(i, 1)) + " in host name");
      }
      // An escape in a host stands for a byte of a non-ASCII name, or for the
      // '%' of an IPv6 zone ("%25"); any other would read differently to
      // another parser.
      if (c == '%') {
        // Near the end of the name substr gives fewer than three characters, which the size test
        // catches before the digits are read. "%C3" passes because its first digit is 12; "%41" is
        // refused because 4 is below 8.
        const std::string_view escape = hostname.substr(i, 3);
        if (escape.size() < 3 || HexValue(escape[1]) < 0 || HexValue(escape[2]) < 0 ||
            (HexValue(escape[1]) < 8 && escape != "%25")) {
          return fail("invalid URL escape" + quoted(escape));
        }
      }
    }
    // The port stays part of host, as String and the Host line need it; ReadUrl splits it off for
    // its own callers.
    url.host = std::string(authority);
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    // An escape that is already there is checked and copied as it stands, so it is not escaped
    // twice: "/a b%2F" becomes "/a%20b%2F". The "%2F" is not decoded, since that would turn it
    // into a path separator.
    if (c == '%') {
      if (i + 2 >= rest.size() || HexValue(rest[i + 1]) < 0 || HexValue(rest[i + 2]) < 0) {
        return fail("invalid URL escape" + quoted(rest.substr(i, 3)));
      }
      url.path.append(rest.substr(i, 3));
      i += 2;
    } else if (IsUnreserved(c) || std::strchr("!$&'()*+,;=:@/", c)) {
      url.path += static_cast<char>(c);
    } else {
      url.path += '%';
      url.path += kUpperHex[c >> 4];
      url.path += kUpperHex[c & 0xF];
    }
  }
  return url;
}

// The known types are written in one fixed spelling whatever case the token source used, and an
// empty type counts as Bearer. Other types pass through unchanged.
std::string TokenTypeWord(const std::string& type) {
  if (type.empty() || codec::EqualFoldAscii(type, "bearer")) return "Bearer";
  if (codec::EqualFoldAscii(type, "mac")) return "MAC";
  if (codec::EqualFoldAscii(type, "basic")) return "Basic";
  return type;
}

// A blank or line break is refused, so a method such as "GET /x" cannot change the shape of the
// request line it is written into.
bool IsMethodToken(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (!IsUnreserved(c) && !std::strchr("!#$%&'*+^`|", c)) return false;
  }
  return true;
}

// ---- Sniffing ---------------------------------------------------------------------

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

// The first match wins. Entries with a zero byte give their length explicitly, because a
// string_view made from a plain literal would end at that byte. The last literal is in two pieces
// because the "a" would otherwise be read as one more hex digit of the escape.
constexpr Signature kSignatures[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"OggS", "application/ogg"},
    {"ID3", "audio/mpeg"},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"Rar!\x1A\x07", "application/x-rar-compressed"},
    {std::string_view("\x00" "asm", 4), "application/wasm"},
};

constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY",
                                          "<BR", "<P", "<!--"};

std::string Sniff(std::string_view data) {
  // Only the first 512 bytes decide the type, however long the body is.
  data = data.substr(0, 512);
  // Leading blanks are skipped for the HTML and XML tests alone; the signatures must stand at the
  // very first byte. The test for zero is needed because strchr also finds the terminator of its
  // list.
  std::size_t start = 0;
  while (start < data.size() && std::strchr("\t\n\x0C\r ", data[start]) && data[start] != 0) ++start;
  const std::string_view text = data.substr(start);
  for (auto tag : kHtmlTags) {
    // The tag must be followed by a blank or ">", so "<a href" counts as HTML, but "<article>"
    // does not pass as "<A".
    if (StartsWithFold(text, 0, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Bytes 4 to 7 are not compared. The six characters at offset 8 end at 14, hence the size test.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  for (const auto& sig : kSignatures) {
    if (data.starts_with(sig.prefix)) return std::string(sig.type);
  }
  // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed in text; another
  // control byte below 0x20 makes the data binary. Bytes from 0x80 up pass, so UTF-8 text stays
  // text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// ---- Debug renderings ----------------------------------------------------------------

std::size_t StringEnd(std::string_view s, std::size_t i) {
  // i is the index of the opening quote and the result is the index just past the closing one, or
  // npos when the string does not end. A backslash skips the character after it: in "a\"b" the
  // quote at index 3 is passed over, the one at 5 closes, and the result is 6.
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if (s[k] == '\\') {
      ++k;
    } else if (s[k] == '"') {
      return k + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Gives the index just past the JSON value that starts at i. A value that is cut off counts as
// reaching to the end of the text, so that masking covers all of it.
std::size_t ValueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return std::min(StringEnd(s, i), s.size());
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter, and strings are stepped over so that a brace inside
    // one does not count. For {"a":[1]} the depth goes 1, 2, 1, 0 and the result is 9.
    int depth = 0;
    for (std::size_t k = i; k < s.size(); ++k) {
      if (s[k] == '"') {
        const auto end = StringEnd(s, k);
        if (end == std::string_view::npos) return s.size();
        // The loop's own increment moves on to the first character after the string.
        k = end - 1;
      } else if (s[k] == '{' || s[k] == '[') {
        ++depth;
      } else if ((s[k] == '}' || s[k] == ']') && --depth == 0) {
        return k + 1;
      }
    }
    return s.size();
  }
  std::size_t k = i;
  while (k < s.size() && !std::strchr(",}] \t\r\n", s[k])) ++k;
  return k;
}

// Expects the name with both its quotes, at least two characters, which is what StringEnd
// delimits.
bool IsSecretMember(std::string_view quoted) {
  std::string name(quoted.substr(1, quoted.size() - 2));
  if (name.find('\\') != std::string::npos) {
    auto node = codec::ParseJson(quoted);
    if (!node.ok() || node->type != codec::JsonNode::Type::String) return false;
    name = node->text;
  }
  for (auto secret : kSecretMembers) {
    if (codec::EqualFoldAscii(name, secret)) return true;
  }
  return false;
}

// The text with the values of secret JSON members replaced by the mask.
std::string MaskJsonSecrets(std::string_view s) {
  // Scans for strings instead of parsing, so a body that is cut off or is not JSON at all still
  // comes out, unmasked parts byte for byte. {"token": 12, "id": 3} becomes {"token": "********",
  // "id": 3}.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    const auto end = StringEnd(s, i);
    if (end == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    const std::string_view token = s.substr(i, end - i);
    out.append(token);
    i = end;
    const auto colon = SkipSpace(s, i);
    // A string is a member name only when a colon follows, so the word "token" as a value masks
    // nothing.
    if (colon < s.size() && s[colon] == ':' && IsSecretMember(token)) {
      const auto value = SkipSpace(s, colon + 1);
      out.append(s.substr(i, value - i));
      out.append("\"").append(kMask).append("\"");
      // Jumping past the value is what keeps it out of the output. An object or array under a
      // secret name is replaced as a whole.
      i = ValueEnd(s, value);
    }
  }
  return out;
}

bool IsSecretHeader(std::string_view name) {
  for (auto secret : kSecretHeaders) {
    if (codec::EqualFoldAscii(name, secret)) return true;
  }
  return false;
}

void AppendHeaderLine(std::string& out, const std::string& name, const std::string& value) {
  out.append(name).append(": ").append(IsSecretHeader(name) ? kMask : std::string_view(value)).append("\r\n");
}

// DumpRequest writes the first three of these itself or leaves them out on purpose, so the values
// in the header map must not be printed a second time.
bool IsLayerHeader(std::string_view name) {
  for (auto own : {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (codec::EqualFoldAscii(name, own)) return true;
  }
  return false;
}

}  // namespace

orv::Result<UrlParts> ReadUrl(const std::string& text) {
  auto url = ParseUrl(text);
  if (!url.ok()) return std::move(url).takeError();
  // A bare "?" at the end leaves rawQuery empty, so the text is searched as well.
  UrlParts parts{url->scheme, url->host, "", url->path, !url->rawQuery.empty() || text.find('?') != std::string::npos,
                 text.find('#') != std::string::npos};
  // The colon must come after the "]" to start a port. In "[::1]:80" the bracket is at 4 and the
  // colon at 5, so the port is "80"; in "[::1]" the last colon is at 2 and nothing is split. The
  // brackets stay in hostname.
  const std::size_t close = parts.hostname.starts_with("[") ? parts.hostname.find(']') : 0;
  if (const std::size_t colon = parts.hostname.rfind(':');
      colon != std::string::npos && (close == 0 || colon > close)) {
    parts.port = parts.hostname.substr(colon + 1);
    parts.hostname.resize(colon);
  }
  return parts;
}

// A returned text is the reason for the refusal; nullopt means that the URL can be used.
std::optional<std::string> UnusableServiceUrl(const std::string& url) {
  auto parts = ReadUrl(url);
  if (!parts.ok()) return parts.error().message();
  if (parts->scheme != "http" && parts->scheme != "https") {
    return "its scheme is \"" + parts->scheme + "\"; it must be http or https";
  }
  if (parts->hostname.empty()) return "it has no host";
  return std::nullopt;
}

// ---- Content types and bodies ------------------------------------------------------------

std::string GenericOpenAPIError::Explained() const {
  if (!undecodable) return error;
  return error + " (answer: " + (status.empty() ? "no status text" : status) + ", " +
         (contentType.empty() ? "no content type" : contentType) + ")";
}

// Tries each position, so a type is found inside a longer list such as "text/html,
// application/json". For XML only "xml" directly after the slash counts, so "application/soap+xml"
// does not match.
bool ContentPattern::MatchString(std::string_view s) const {
  for (std::size_t p = 0; p < s.size(); ++p) {
    for (std::string_view type : {std::string_view("application/"), std::string_view("text/")}) {
      if (!StartsWithFold(s, p, type)) continue;
      const std::size_t at = p + type.size();
      if (kind_ == Kind::Json ? JsonSubtypeAt(s, at) : StartsWithFold(s, at, "xml")) return true;
    }
  }
  return false;
}

orv::Result<std::string> setBody(const Body& body, std::string_view contentType) {
  std::string buffer;
  switch (body.kind()) {
    case Body::Kind::Stream: {
      std::istream& in = *body.stream();
      // Reads the stream to its end, so the same stream cannot supply a second request unless the
      // caller rewinds it. Reaching the end is normal; bad() tells a real read failure from it.
      buffer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) return orv::Error("reading the body stream failed");
      break;
    }
    case Body::Kind::Bytes:
    case Body::Kind::Text:
      buffer = std::string(body.bytes());
      break;
    default:
      // Values are encoded according to the content type and JSON is tried first. A type that is
      // neither JSON nor XML leaves the buffer empty and ends in the error below.
      if (jsonContentPattern.MatchString(contentType)) {
        ORV_RETURN_IF_ERROR(body.writeJson(buffer));
        buffer += '\n';
      } else if (xmlContentPattern.MatchString(contentType)) {
        ORV_RETURN_IF_ERROR(body.writeXml(buffer));
      }
  }
  // Empty bytes, an empty text and an empty stream are refused here too, so a body that was passed
  // in is never sent with no content.
  if (buffer.empty()) return orv::Error("Invalid body type " + std::string(contentType) + "\n");
  return buffer;
}

std::string detectContentType(const Body& body) {
  // Comes before the kind because it overrides it: a number is sent as plain text, but a pointer
  // to a number as JSON. A stream also counts as a reference.
  if (body.isReference()) return "application/json; charset=utf-8";
  switch (body.kind()) {
    case Body::Kind::Text:
    case Body::Kind::Scalar:
      return "text/plain; charset=utf-8";
    case Body::Kind::Bytes:
      return Sniff(body.bytes());
    default:
      return "application/json; charset=utf-8";
  }
}

// ---- Multipart -------------------------------------------------------------------------

MultipartWriter::MultipartWriter() {
  // Thirty random bytes give 60 hex digits. The parts are not searched for the boundary, so its
  // randomness is what keeps it from occurring in their content.
  std::random_device random;
  for (int i = 0; i < 30; ++i) {
    const auto byte = random() & 0xFF;
    boundary_ += "0123456789abcdef"[byte >> 4];
    boundary_ += "0123456789abcdef"[byte & 0xF];
  }
}

namespace {
// Without this a quote in a name would end the quoted parameter early: a"b is written as a\"b.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

void MultipartWriter::beginPart(std::string_view headers) {
  // The line break before a later boundary belongs to the delimiter, so a part's content needs
  // none added. The headers must end with their own line break; the one appended here makes the
  // blank line that separates them from the content.
  out_.append(out_.empty() ? "--" : "\r\n--").append(boundary_).append("\r\n").append(headers).append("\r\n");
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  beginPart("Content-Disposition: form-data; name=\"" + EscapeQuotes(name) + "\"\r\n");
  out_.append(value);
}

void MultipartWriter::WriteFile(std::string_view field, std::string_view fileName, std::string_view content) {
  beginPart("Content-Disposition: form-data; name=\"" + EscapeQuotes(field) + "\"; filename=\"" +
            EscapeQuotes(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n");
  out_.append(content);
}

std::string MultipartWriter::Close() {
  out_.append(out_.empty() ? "--" : "\r\n--").append(boundary_).append("--\r\n");
  // Moves the form out of the writer, so this must be the last call and must be made once.
  // boundary_ stays valid, and a form without parts is just the closing line.
  return std::move(out_);
}

orv::Status addFile(MultipartWriter& writer, std::string_view fieldName, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // errno is read right after the failed open, before another call can change it.
  if (!file) return orv::Error("open " + path + ": " + std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return orv::Error("read " + path + ": input/output error");
  // Only the last component is sent, so "/tmp/a.txt" is named "a.txt" and the local directories
  // stay private to this machine.
  const auto slash = path.find_last_of('/');
  writer.WriteFile(fieldName, slash == std::string::npos ? path : path.substr(slash + 1), content);
  return orv::Ok();
}

// ---- Parameters and headers --------------------------------------------------------------

std::string FormatListParameter(std::string text, std::string_view collectionFormat) {
  // Works on the list's text form: blanks become the separator, then the outer brackets are cut.
  // "[1 2 3]" gives "1,2,3" for "csv" and "123" for a format that is not known.
  std::string separator;
  if (collectionFormat == "csv") separator = ",";
  if (collectionFormat == "ssv") separator = " ";
  if (collectionFormat == "tsv") separator = "\t";
  if (collectionFormat == "pipes") separator = "|";
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += separator;
    } else {
      out += c;
    }
  }
  const auto first = out.find_first_not_of("[]");
  // A text of nothing but brackets, such as "[]", is an empty list and gives an empty parameter.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of("[]") - first + 1);
}

std::string FormatTimeParameter(const ZonedTime& t) {
  using namespace std::chrono;
  // The offset is added first and the sum is then split as if it were UTC. 1970-01-01 23:30 UTC
  // with an offset of 90 minutes is written as "1970-01-02T01:00:00+01:30", with the date moved on
  // as well.
  const auto local = t.time + t.offset;
  // floor rounds towards the earlier day, so a time before 1970 still leaves a time of day that is
  // not negative.
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> clock(local - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out(buf);
  if (t.offset.count() == 0) return out + "Z";
  // The sign is written separately, so the division works on the absolute value: -90 gives "-", 90
  // / 60 = 1 and 90 % 60 = 30, which is "-01:30".
  const long minutes = std::labs(t.offset.count());
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", t.offset.count() < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + buf;
}

bool contains(const std::vector<std::string>& haystack, std::string_view needle) {
  for (const auto& item : haystack) {
    if (codec::EqualFoldAscii(item, needle)) return true;
  }
  return false;
}

std::string selectHeaderAccept(const std::vector<std::string>& accepts) {
  if (accepts.empty()) return {};
  // The whole entry is compared, so "application/json; charset=utf-8" does not count as this
  // offer.
  if (contains(accepts, "application/json")) return "application/json";
  std::string out;
  for (const auto& a : accepts) out += (out.empty() ? "" : ",") + a;
  return out;
}

std::string selectHeaderContentType(const std::vector<std::string>& contentTypes) {
  if (contentTypes.empty()) return {};
  if (contains(contentTypes, "application/json")) return "application/json";
  return contentTypes.front();
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: c >> 4 would be negative for a signed byte from 0x80 up and index
  // outside the digit table. 0xC3 gives 12 and 3, written "%C3".
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

// A key with no values writes nothing, while a key with one empty value writes "key=".
std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

// ---- The client --------------------------------------------------------------------------

APIClient::APIClient(std::shared_ptr<Configuration> cfg) : DefaultApi(this), cfg_(std::move(cfg)) {
  if (!cfg_) cfg_ = NewConfiguration();
}

std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg) {
  if (!cfg) cfg = NewConfiguration();
  // Fills in the caller's own configuration object, so others who share it see the same HTTP
  // client from then on.
  if (!cfg->HTTPClient) cfg->HTTPClient = DefaultHttpClient();
  return std::make_shared<APIClient>(std::move(cfg));
}

// The order of the steps counts: body and forms settle the Content-Type in headerParams before the
// headers are copied, and the default headers come last. Nothing is sent here, though form files
// are read and the token source may be called.
orv::Result<HttpRequest> APIClient::prepareRequest(const RequestContext* ctx, const std::string& path,
                                                   const std::string& method, const Body* body,
                                                   std::map<std::string, std::string>& headerParams,
                                                   const Values& queryParams, const Values& formParams,
                                                   const std::string& formFileName, const std::string& fileName,
                                                   std::string_view fileBytes) const {
  std::optional<std::string> payload;
  // Looks the header up afresh each time, because the steps below change it. Only the exact
  // spelling "Content-Type" is found.
  auto contentType = [&]() -> std::string {
    const auto it = headerParams.find("Content-Type");
    return it == headerParams.end() ? std::string() : it->second;
  };

  if (body) {
    std::string type = contentType();
    // A Content-Type set by the operation decides how the body is encoded; the type is detected
    // only when there is none.
    if (type.empty()) {
      type = detectContentType(*body);
      headerParams["Content-Type"] = type;
    }
    auto bytes = setBody(*body, type);
    if (!bytes.ok()) return std::move(bytes).takeError();
    payload = std::move(*bytes);
  }

  // The file takes part only when it has both a name and content; with either one empty it is left
  // out.
  const bool withFile = !fileBytes.empty() && !fileName.empty();
  if ((contentType().starts_with("multipart/form-data") && !formParams.empty()) || withFile) {
    if (payload) return orv::Error("Cannot specify postBody and multipart form at the same time.");
    MultipartWriter writer;
    for (const auto& [key, values] : formParams) {
      for (const auto& value : values) {
        // A key such as "@photo" means that its values are paths: each file is read and sent as a
        // part named "photo". Other values are sent as plain fields.
        if (key.starts_with("@")) {
          ORV_RETURN_IF_ERROR(addFile(writer, std::string_view(key).substr(1), value));
        } else {
          writer.WriteField(key, value);
        }
      }
    }
    if (withFile) {
      const auto slash = fileName.find_last_of('/');
      writer.WriteFile(formFileName, slash == std::string::npos ? fileName : fileName.substr(slash + 1), fileBytes);
    }
    // Replaces a plain "multipart/form-data", since the receiver needs the boundary to split the
    // form. It also keeps the urlencoded step below from acting on a form that was sent with a
    // file.
    headerParams["Content-Type"] = writer.FormDataContentType();
    payload = writer.Close();
  }

  if (contentType().starts_with("application/x-www-form-urlencoded") && !formParams.empty()) {
    if (payload) return orv::Error("Cannot specify postBody and x-www-form-urlencoded form at the same time.");
    payload = EncodeQuery(formParams);
  }

  auto url = ParseUrl(path);
  if (!url.ok()) return std::move(url).takeError();
  // A configured host or scheme wins even over one that the path itself carries.
  if (!cfg_->Host.empty()) url->host = cfg_->Host;
  if (!cfg_->Scheme.empty()) url->scheme = cfg_->Scheme;
  Values query = ParseQuery(url->rawQuery);
  for (const auto& [key, values] : queryParams) {
    // Values from the path come first and those from queryParams are added after them:
    // "/p?b=2&a=1" with a third value a=3 is sent as "a=1&a=3&b=2", with its keys sorted.
    auto& merged = query[key];
    merged.insert(merged.end(), values.begin(), values.end());
  }
  url->rawQuery = EncodeQuery(query);

  if (!IsMethodToken(method)) return orv::Error("net/http: invalid method \"" + method + "\"");
  HttpRequest request;
  request.Method = method;
  request.Url = url->String();
  request.Body = std::move(payload);

  // Each assignment replaces the whole list, so two spellings of one header collapse into one and
  // the later in map order stays.
  for (const auto& [name, value] : headerParams) request.Header[CanonicalHeaderKey(name)] = {value};
  // Added after a User-Agent from headerParams, if there is one. DumpRequest shows the first
  // value.
  request.Header["User-Agent"].push_back(cfg_->UserAgent);

  if (ctx) {
    request.Cancelled = ctx->done;
    request.CancelReason = ctx->doneReason;
    // The token source is asked anew for each request, and its failure ends the build. Basic
    // credentials replace its value, while a plain access token is added beside whatever is
    // already there.
    if (ctx->tokenSource) {
      auto token = ctx->tokenSource();
      if (!token.ok()) return std::move(token).takeError();
      request.Header["Authorization"] = {TokenTypeWord(token->TokenType) + " " + token->AccessToken};
    }
    if (ctx->basicAuth) {
      request.Header["Authorization"] = {"Basic " +
                                         orv::Base64Encode(ctx->basicAuth->UserName + ":" + ctx->basicAuth->Password)};
    }
    if (ctx->accessToken) request.Header["Authorization"].push_back("Bearer " + *ctx->accessToken);
  }

  // Default headers are added to the values already set and do not replace them.
  for (const auto& [name, value] : cfg_->DefaultHeader) request.Header[CanonicalHeaderKey(name)].push_back(value);
  return request;
}

CallResult APIClient::callAPI(const HttpRequest& request) const {
  if (cfg_->Debug) {
    auto dump = DumpRequest(request);
    // With Debug on, a request that cannot be rendered is not sent at all.
    if (!dump.ok()) return {nullptr, std::move(dump).takeError()};
    orv::log::Print("\n" + *dump + "\n");
  }
  // Covers a client built without NewAPIClient. The local pointer keeps the HTTP client alive
  // through the call even if the configuration is given another one.
  const std::shared_ptr<HttpClient> http = cfg_->HTTPClient ? cfg_->HTTPClient : DefaultHttpClient();
  auto response = http->Do(request);
  if (!response.ok()) return {nullptr, std::move(response).takeError()};
  if (cfg_->Debug) orv::log::Print("\n" + DumpResponse(**response) + "\n");
  // The status is not looked at here, so a failure status comes back as a response without an
  // error and the caller must check it.
  return {std::move(*response), std::nullopt};
}

orv::Result<std::string> DumpRequest(const HttpRequest& request) {
  auto url = ParseUrl(request.Url);
  if (!url.ok()) return std::move(url).takeError();
  std::string out = request.Method + " " + url->RequestUri() + " HTTP/1.1\r\n";
  out += "Host: " + url->host + "\r\n";
  // An empty first value writes no User-Agent line.
  if (auto ua = request.Header.find("User-Agent"); ua != request.Header.end() && !ua->second.empty() &&
                                                   !ua->second.front().empty()) {
    out += "User-Agent: " + ua->second.front() + "\r\n";
  }
  if (request.Body) {
    out += "Content-Length: " + std::to_string(request.Body->size()) + "\r\n";
  } else if (request.Method == "POST" || request.Method == "PUT") {
    out += "Content-Length: 0\r\n";
  }
  for (const auto& [name, values] : request.Header) {
    if (IsLayerHeader(name)) continue;
    for (const auto& value : values) AppendHeaderLine(out, name, value);
  }
  out += "\r\n";
  if (request.Body) out += MaskJsonSecrets(*request.Body);
  return out;
}

std::string DumpResponse(const ApiResponse& response) {
  std::string out = response.Proto + " " + response.Status + "\r\n";
  // The copy sorts the headers by name for a steady log, and a multimap keeps repeated headers, in
  // the order in which they came.
  std::multimap<std::string, std::string> sorted(response.Header.begin(), response.Header.end());
  for (const auto& [name, value] : sorted) AppendHeaderLine(out, name, value);
  out += "\r\n";
  out += MaskJsonSecrets(response.Body);
  return out;
}

orv::Error FailureAnswer(const std::string& body, const std::string& status, const std::string& contentType,
                         bool declaredStatus) {
  GenericOpenAPIError failure(body, status, status, contentType);
  if (declaredStatus) {
    Error model;
    if (auto decoded = decode(model, body, contentType); decoded.ok()) {
      failure.model = std::move(model);
    } else {
      failure.error = decoded.error().message();
      failure.undecodable = true;
    }
  }
  return failure.ToError();
}

}  // namespace apiclient
