// Transport-neutral request and reply values, and the helpers that build JSON
// answers and read request targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tools/orv_local/records.h"

namespace orv::local {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: escaped path and optional query
  HeaderList headers;
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
  // How many headers of that name (case-insensitive) were sent.
  size_t HeaderCount(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
  bool cut = false;  // close the connection without answering
};

// Compact JSON text; invalid UTF-8 from outside input is replaced, never thrown on.
std::string Serialize(const Json& json);
Reply JsonReply(int status, const Json& json);
Reply ErrorReply(int status, const std::string& message);

// The escaped path of a target, with a run of leading slashes and one
// trailing slash removed; and its query text (after "?"), possibly empty.
std::pair<std::string, std::string> SplitTarget(const std::string& target);
// Decodes one query-escaped component ("+" is a space, "%41" is "A").
Result<std::string> DecodeComponent(std::string_view text);
// The path's decoded segments; an escaped "/" stays inside its segment.
Result<std::vector<std::string>> DecodeSegments(const std::string& path);
// The decoded value of `key` in a query text, if present.
Result<std::optional<std::string>> QueryValue(const std::string& query, std::string_view key);

}  // namespace orv::local
