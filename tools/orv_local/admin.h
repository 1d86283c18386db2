// Fault injection and request recording, driven over the admin listener.
// Nothing here is persisted: a restart starts with a clean board.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/orv_local/http_types.h"
#include "tools/orv_local/store.h"

namespace orv::local {

// What the next request(s) matching a method and path get instead of, or
// before, their normal answer.
struct FaultRule {
  std::string method;  // empty matches any method
  std::string path;    // the escaped request path; a trailing "*" matches a prefix
  int times = 1;       // how many requests it still applies to
  int delay_ms = 0;    // wait this long first
  std::optional<int> status;  // answer with this status, body and content type
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;  // sent with `status`
  bool cut = false;  // close the connection without answering
};

// One request as received, without any header value.
struct RequestRecord {
  std::string method;
  std::string target;
  std::vector<std::string> header_names;
  int status = 0;  // 0 when the connection was cut
  std::int64_t at_ms = 0;  // when it was recorded, in ms since the board was made
};

class Board {
 public:
  void AddRule(FaultRule rule);
  // The first rule matching the request, with one use taken from it.
  std::optional<FaultRule> TakeRule(const std::string& method, const std::string& path);

  // Queues events that successive reads of the cluster report, one per read.
  void Script(const std::string& cluster_id, const std::vector<Event>& events);
  std::optional<Event> NextScripted(const std::string& cluster_id);

  // A destroyed cluster marked gone answers 404 instead of its record.
  void SetGone(const std::string& cluster_id, bool gone);
  bool Gone(const std::string& cluster_id) const;

  void Record(RequestRecord record);
  // The API listener has the first byte of a request: a client that sends its
  // head slowly counts from then, long before it is recorded.
  void Begun();
  // What GET /admin/connections answers: each listener's connections by phase.
  void SetConnectionCounts(std::function<Json()> counts);
  // What POST /admin/clusters/{id}/password-check answers: whether the
  // password matches the one the cluster was created with (404 when there is
  // no such cluster). The password is compared, never stored or logged.
  using PasswordCheck = std::function<Result<bool>(const std::string& environment_id,
                                                   const std::string& cluster_id, const std::string& password)>;
  void SetPasswordCheck(PasswordCheck check);

  // The admin API over this board. `authorised` checks the admin request's credentials.
  Reply Handle(const Request& request, const std::function<bool(const Request&)>& authorised);

 private:
  Json RulesJson() const;
  Json RequestsJson() const;
  Reply AddRuleFrom(const std::string& body);
  Reply ScriptFrom(const std::string& cluster_id, const std::string& body);

  mutable std::mutex mutex_;
  std::deque<FaultRule> rules_;
  std::map<std::string, std::deque<Event>> scripts_;
  std::set<std::string> gone_;
  std::deque<RequestRecord> requests_;
  std::uint64_t begun_ = 0;
  const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
  std::function<Json()> connection_counts_;
  PasswordCheck password_check_;
};

}  // namespace orv::local
