/*
 * Holds, behind one mutex, faults to apply to requests, scripted events and gone marks per
 * cluster, and a log of requests, and serves the /admin paths that edit and show them. Handle
 * checks authorisation, splits the path and either works on the state directly or passes the body
 * to AddRuleFrom or ScriptFrom, which validate it against the field tables before storing
 * anything. The other side takes the state out again: TakeRule and NextScripted use up what was
 * queued, while Gone only looks. Methods that lock are called from Handle before it takes the
 * mutex itself; the JSON builders rely on Handle already holding it.
 */
#include "tools/orv_local/admin.h"

#include <array>
#include <chrono>
#include <utility>

namespace orv::local {
namespace {

// Cap on the request log; past it, Record drops the oldest entry for each new one.
constexpr size_t kMaxRecords = 10000;

// The integer ranges all fit an int, which the casts in AddRuleFrom depend on. "headers" has no
// entry because AddRuleFrom takes it out of the object before checking against this table.
constexpr std::array kRuleFields = {
    FieldRule{"method", FieldKind::kText, false, 0, 16},
    FieldRule{"path", FieldKind::kText, true, 0, 4096},
    FieldRule{"times", FieldKind::kInteger, false, 1, 1000000},
    FieldRule{"delay_ms", FieldKind::kInteger, false, 0, 600000},
    FieldRule{"status", FieldKind::kInteger, false, 100, 599},
    FieldRule{"body", FieldKind::kText, false},
    FieldRule{"content_type", FieldKind::kText, false, 0, 256},
    FieldRule{"cut", FieldKind::kFlag, false},
};

// The range of "state" is that of a 32-bit integer, so the cast to int in ScriptFrom loses
// nothing.
constexpr std::array kEventFields = {
    FieldRule{"state", FieldKind::kInteger, true, INT32_MIN, INT32_MAX},
    FieldRule{"message", FieldKind::kText, false},
    FieldRule{"description", FieldKind::kText, false},
    FieldRule{"available", FieldKind::kFlag, false},
};

constexpr std::array kGoneFields = {FieldRule{"enabled", FieldKind::kFlag, true}};

constexpr std::array kPasswordCheckFields = {
    FieldRule{"environment_id", FieldKind::kText, true, 0, 256},
    FieldRule{"password", FieldKind::kText, true},
};

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

}  // namespace

void Board::AddRule(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

// Finds the first rule, in the order added, that fits the request and uses up one of its times. A
// broad rule queued early therefore hides a narrower one behind it until it runs out. An empty
// method fits any method.
std::optional<FaultRule> Board::TakeRule(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if ((!it->method.empty() && it->method != method) || !PathMatches(it->path, path)) continue;
    // Copied before the count drops, since the erase below may destroy the rule. With times at 2,
    // the first call leaves 1 and the second removes the rule; both return a copy.
    FaultRule taken = *it;
    if (--it->times <= 0) rules_.erase(it);
    return taken;
  }
  return std::nullopt;
}

// Appends to what is still queued for the cluster, so a second script plays after the first
// instead of replacing it.
void Board::Script(const std::string& cluster_id, const std::vector<Event>& events) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[cluster_id];
  queue.insert(queue.end(), events.begin(), events.end());
}

// Removes and returns the oldest event. A cluster without a script and one whose script has run
// out both give nullopt.
std::optional<Event> Board::NextScripted(const std::string& cluster_id) {
  std::lock_guard lock(mutex_);
  auto found = scripts_.find(cluster_id);
  if (found == scripts_.end() || found->second.empty()) return std::nullopt;
  Event next = found->second.front();
  found->second.pop_front();
  if (found->second.empty()) scripts_.erase(found);
  return next;
}

void Board::SetGone(const std::string& cluster_id, bool gone) {
  std::lock_guard lock(mutex_);
  if (gone) {
    gone_.insert(cluster_id);
  } else {
    gone_.erase(cluster_id);
  }
}

bool Board::Gone(const std::string& cluster_id) const {
  std::lock_guard lock(mutex_);
  return gone_.count(cluster_id) != 0;
}

// Counted apart from Record, and not subject to its cap, so "begun" can exceed the number of
// requests listed.
void Board::Begun() {
  std::lock_guard lock(mutex_);
  ++begun_;
}

void Board::SetPasswordCheck(PasswordCheck check) {
  std::lock_guard lock(mutex_);
  password_check_ = std::move(check);
}

void Board::SetConnectionCounts(std::function<Json()> counts) {
  std::lock_guard lock(mutex_);
  connection_counts_ = std::move(counts);
}

// The time is in milliseconds since made_, on the steady clock, so changes to the wall clock do
// not disturb it. It is taken before the lock, so neighbouring entries may be slightly out of time
// order when threads compete.
void Board::Record(RequestRecord record) {
  record.at_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made_).count();
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(record));
  if (requests_.size() > kMaxRecords) requests_.pop_front();
}

// Takes no lock: the caller must hold mutex_. "times" is what remains, not what was first asked
// for.
Json Board::RulesJson() const {
  Json rules = Json::array();
  for (const FaultRule& rule : rules_) {
    Json j;
    j["method"] = rule.method;
    j["path"] = rule.path;
    j["times"] = rule.times;
    j["delay_ms"] = rule.delay_ms;
    if (rule.status) j["status"] = *rule.status;
    j["cut"] = rule.cut;
    rules.push_back(std::move(j));
  }
  return Json{{"faults", std::move(rules)}};
}

// Also needs mutex_ held by the caller. Headers are listed by name only, without their values.
Json Board::RequestsJson() const {
  Json list = Json::array();
  for (const RequestRecord& record : requests_) {
    Json j;
    j["method"] = record.method;
    j["path"] = record.target;
    j["headers"] = record.header_names;
    j["status"] = record.status;
    j["at_ms"] = record.at_ms;
    list.push_back(std::move(j));
  }
  return Json{{"requests", std::move(list)}, {"begun", begun_}};
}

// A fault's "headers": an object of header names to texts, neither with a line break.
Result<HeaderList> FaultHeaders(const Json& headers) {
  HeaderList out;
  if (!headers.is_object()) return Error("headers: must be an object of texts");
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) return Error("headers: \"" + name + "\" must be a text");
    const std::string text = value.get<std::string>();
    // A colon or space would break the name apart from its value, and a line break in either would
    // start another header line.
    if (name.empty() || name.find_first_of(" :\r\n") != std::string::npos ||
        text.find_first_of("\r\n") != std::string::npos) {
      return Error("headers: \"" + name + "\" is not a header that can be sent");
    }
    out.emplace_back(name, text);
  }
  return out;
}

Reply Board::AddRuleFrom(const std::string& text) {
  // Parsing without exceptions gives a discarded value for malformed text; that text then goes to
  // Body::Parse below, which supplies the error for the reply.
  Json parsed = Json::parse(text, nullptr, false);
  HeaderList headers;
  if (parsed.is_object() && parsed.contains("headers")) {
    auto read = FaultHeaders(parsed["headers"]);
    if (!read) return ErrorReply(400, read.error().message());
    headers = std::move(*read);
    parsed.erase("headers");
  }
  auto body = parsed.is_discarded() ? Body::Parse(text, kRuleFields) : Body::FromJson(parsed, kRuleFields);
  if (!body) return ErrorReply(400, body.error().message());
  FaultRule rule;
  rule.headers = std::move(headers);
  rule.method = body->Text("method");
  rule.path = body->Text("path");
  // Set only when present, as with "content_type", so that an absent field leaves the default of
  // FaultRule standing.
  if (body->Has("times")) rule.times = static_cast<int>(body->Integer("times"));
  rule.delay_ms = static_cast<int>(body->Integer("delay_ms"));
  if (body->Has("status")) rule.status = static_cast<int>(body->Integer("status"));
  rule.body = body->Text("body");
  if (body->Has("content_type")) rule.content_type = body->Text("content_type");
  rule.cut = body->Flag("cut");
  // A delay of 0 counts as none: {"path": "/x", "delay_ms": 0} is refused, while a delay of 1
  // alone is accepted.
  if (!rule.status && !rule.cut && rule.delay_ms == 0) {
    return ErrorReply(400, "a fault needs \"status\", \"cut\" or \"delay_ms\"");
  }
  AddRule(rule);
  return JsonReply(201, Json{{"queued", rule.times}});
}

Reply Board::ScriptFrom(const std::string& cluster_id, const std::string& text) {
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("events") ||
      !parsed["events"].is_array()) {
    return ErrorReply(400, "the body must be an object with an \"events\" array");
  }
  // Events are gathered here first, so one bad item rejects the whole request and leaves the
  // cluster's script as it was.
  std::vector<Event> events;
  for (const Json& item : parsed["events"]) {
    auto body = Body::FromJson(item, kEventFields);
    if (!body) return ErrorReply(400, "events: " + body.error().message());
    events.push_back(Event{0, static_cast<int>(body->Integer("state")), body->Text("message"),
                           body->Text("description"), body->Flag("available")});
  }
  Script(cluster_id, events);
  return JsonReply(200, Json{{"queued", events.size()}});
}

Reply Board::Handle(const Request& request,
                    const std::function<bool(const Request&)>& authorised) {
  // Comes before any look at the path, so an unauthorised caller gets 401 even for a path that
  // does not exist.
  if (!authorised(request)) return ErrorReply(401, "missing or invalid API token");
  auto [path, query] = SplitTarget(request.target);
  auto segments = DecodeSegments(path);
  if (!segments) return ErrorReply(400, segments.error().message());
  const auto& s = *segments;
  const std::string& m = request.method;
  if (s.size() < 2 || s[0] != "admin") return ErrorReply(404, "no such admin path: " + path);

  // Each branch below settles the path first, then the method. A known path with an unhandled
  // method falls out of the chain to the 405 at the end; an unknown path gets 404.
  if (s.size() == 2 && s[1] == "requests") {
    std::lock_guard lock(mutex_);
    if (m == "GET") return JsonReply(200, RequestsJson());
    if (m == "DELETE") {
      requests_.clear();
      begun_ = 0;
      return JsonReply(200, Json::object());
    }
  } else if (s.size() == 2 && s[1] == "connections") {
    if (m == "GET") {
      std::lock_guard lock(mutex_);
      // The callback runs with mutex_ held, so it must not call back into methods of this board
      // that lock.
      return JsonReply(200, connection_counts_ ? connection_counts_() : Json::object());
    }
  } else if (s.size() == 2 && s[1] == "faults") {
    // Called before the lock below because AddRule takes mutex_ itself.
    if (m == "POST") return AddRuleFrom(request.body);
    std::lock_guard lock(mutex_);
    if (m == "GET") return JsonReply(200, RulesJson());
    if (m == "DELETE") {
      rules_.clear();
      return JsonReply(200, Json::object());
    }
  } else if (s.size() == 2 && s[1] == "reset") {
    // Clears queued and recorded state but keeps both callbacks and made_, so later timestamps
    // continue from the same origin.
    if (m == "POST") {
      std::lock_guard lock(mutex_);
      rules_.clear();
      scripts_.clear();
      gone_.clear();
      requests_.clear();
      begun_ = 0;
      return JsonReply(200, Json::object());
    }
  } else if (s.size() == 4 && s[1] == "clusters" && s[3] == "script") {
    if (m == "POST") return ScriptFrom(s[2], request.body);
    if (m == "DELETE") {
      std::lock_guard lock(mutex_);
      scripts_.erase(s[2]);
      return JsonReply(200, Json::object());
    }
  } else if (s.size() == 4 && s[1] == "clusters" && s[3] == "password-check") {
    if (m == "POST") {
      auto body = Body::Parse(request.body, kPasswordCheckFields);
      if (!body) return ErrorReply(400, body.error().message());
      // The callback is copied out under the lock and run after its release, so a slow check does
      // not hold up other users of the board.
      PasswordCheck check;
      {
        std::lock_guard lock(mutex_);
        check = password_check_;
      }
      if (!check) return ErrorReply(404, "no password check on this board");
      auto matches = check(body->Text("environment_id"), s[2], body->Text("password"));
      // A check that could not be made gives 404; a password that is merely wrong gives 200 with
      // "matches" false.
      if (!matches) return ErrorReply(404, matches.error().message());
      return JsonReply(200, Json{{"matches", *matches}});
    }
  } else if (s.size() == 4 && s[1] == "clusters" && s[3] == "gone-after-delete") {
    if (m == "PUT") {
      auto body = Body::Parse(request.body, kGoneFields);
      if (!body) return ErrorReply(400, body.error().message());
      SetGone(s[2], body->Flag("enabled"));
      return JsonReply(200, Json{{"enabled", body->Flag("enabled")}});
    }
  } else {
    return ErrorReply(404, "no such admin path: " + path);
  }
  return ErrorReply(405, "method " + m + " is not allowed on " + path);
}

}  // namespace orv::local
