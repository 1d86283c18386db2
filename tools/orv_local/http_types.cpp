/*
 * Turns request targets into decoded values and JSON values into replies. SplitTarget cuts a
 * target into a path and a query that are still escaped, the forms DecodeSegments and QueryValue
 * take. Both split first and decode each piece through DecodeComponent afterwards, so an escaped
 * "&" or "=" stays data. A bad escape comes back as an error Result. On the way out, ErrorReply
 * builds on JsonReply, which takes its body from Serialize.
 */
#include "tools/orv_local/http_types.h"

#include <strings.h>

#include <algorithm>

namespace orv::local {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  // The sizes must match first: strncasecmp is bounded by a's length alone, so "Host" would
  // otherwise equal "Host-Name".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

size_t Request::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& header) { return SameName(header.first, name); }));
}

std::string Serialize(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply JsonReply(int status, const Json& json) {
  Reply reply;
  reply.status = status;
  reply.body = Serialize(json);
  return reply;
}

Reply ErrorReply(int status, const std::string& message) {
  return JsonReply(status, ErrorJson(message));
}

std::pair<std::string, std::string> SplitTarget(const std::string& target) {
  const size_t mark = target.find('?');
  std::string path = target.substr(0, mark);
  std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
  // Stops on the last leading slash, so one remains: "//v1/" gives lead 1 and "/v1/", which the
  // trailing-slash step makes "/v1".
  size_t lead = 0;
  while (lead + 1 < path.size() && path[lead] == '/' && path[lead + 1] == '/') ++lead;
  path.erase(0, lead);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return {path, query};
}

Result<std::string> DecodeComponent(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: for "%4", i + 2 is 2 and so is the size, and it is
      // refused before text[2] is read.
      if (i + 2 >= text.size()) {
        return Error("malformed percent escape in the request path or query");
      }
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high < 0 || low < 0) return Error("malformed percent escape in the request path or query");
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::vector<std::string>> DecodeSegments(const std::string& path) {
  std::vector<std::string> segments;
  if (path.empty() || path.front() != '/') return Error("the request path must begin with \"/\"");
  if (path == "/") return segments;
  size_t start = 1;
  for (;;) {
    const size_t slash = path.find('/', start);
    auto decoded = DecodeComponent(
        std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                         : slash - start));
    if (!decoded) return std::move(decoded).takeError();
    segments.push_back(std::move(*decoded));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

Result<std::optional<std::string>> QueryValue(const std::string& query, std::string_view key) {
  size_t start = 0;
  // With "<=", an empty query or a trailing "&" yields one last empty pair; start then passes the
  // size and the loop ends.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string_view pair = std::string_view(query).substr(start, amp - start);
    const size_t eq = pair.find('=');
    auto name = DecodeComponent(pair.substr(0, eq));
    if (!name) return std::move(name).takeError();
    // The first match wins and only its value is decoded. A bad escape in an earlier name fails
    // the call, but one in another pair's value goes unnoticed. A key without "=" gives an empty
    // value.
    if (*name == key) {
      auto value = DecodeComponent(eq == std::string_view::npos ? std::string_view()
                                                                : pair.substr(eq + 1));
      if (!value) return std::move(value).takeError();
      return std::optional<std::string>(std::move(*value));
    }
    start = amp + 1;
  }
  return std::optional<std::string>();
}

}  // namespace orv::local
