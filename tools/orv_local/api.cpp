/*
 * Turns one parsed request into one reply. Handle decodes the path, finds the first matching row
 * of the route table, checks credentials, lets the board inject a fault, and then calls the row's
 * handler through a member pointer. Handlers that take a body check it against the field rules,
 * call the store, and map store errors to statuses through FromError. Create has to settle which
 * token digest is in force before requests arrive; concurrent requests share that digest under
 * token_mutex_. The same table supplies the Allow header and the endpoint list in the
 * documentation.
 */
#include "tools/orv_local/api.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "tools/orv_local/body_rules.h"
#include "tools/orv_local/secrets.h"

namespace orv::local {

// What a handler gets. It holds a reference to the request, so it must not outlive the Handle call
// that built it.
struct Api::Call {
  const Request& request;
  // Values stand in pattern order, and handlers index them by position: for
  // .../clusters/{cluster}/command/{command}, params[0] is the environment, [1] the cluster and
  // [2] the command. Adding a placeholder to a pattern shifts the ones after it.
  std::vector<std::string> params;  // decoded values of the pattern's placeholders
  std::string query;
};

namespace {

struct MethodHandler {
  const char* method;
  Api::Handler handler;
};

struct Route {
  // The views point at string literals in the table; a part built at run time would dangle.
  std::vector<std::string_view> pattern;  // "{name}" matches any one segment
  bool authenticated;
  std::vector<MethodHandler> methods;
};

// Compared exactly, so "SQL" is refused.
constexpr std::array<std::string_view, 2> kCommandActions = {"sql", "tool"};

// Sent to the client as one JSON string rather than a nested object, with {{external_id}} left
// unfilled.
constexpr char kEnvironmentTemplate[] = R"({
  "role": {
    "trust": {"principal": "orv-service", "condition": {"external_id": "{{external_id}}"}},
    "permissions": ["ec2:*", "s3:*", "iam:PassRole"]
  }
})";

// Needs the same number of segments on both sides, so a placeholder never spans a slash. After a
// failed match params may hold values from the segments that did fit; the clear at the start of
// the next try drops them.
bool Matches(const Route& route, const std::vector<std::string>& segments,
             std::vector<std::string>* params) {
  if (route.pattern.size() != segments.size()) return false;
  params->clear();
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string_view part = route.pattern[i];
    // front() needs a non-empty part, so a pattern must not contain an empty segment.
    if (part.front() == '{') {
      params->push_back(segments[i]);
    } else if (part != segments[i]) {
      return false;
    }
  }
  return true;
}

// Rebuilds the path with its placeholders as written, for example "/v1/licenses/{license}".
std::string PatternText(const Route& route) {
  std::string text;
  for (std::string_view part : route.pattern) text.append("/").append(part);
  return text;
}

// OPTIONS is added here because Handle answers it itself for any route, so no row of the table
// lists it.
Json AllowedMethods(const Route& route) {
  Json allow = Json::array();
  for (const MethodHandler& m : route.methods) allow.push_back(m.method);
  allow.push_back("OPTIONS");
  return allow;
}

// Only application/json, with or without parameters, in any letter case.
bool IsJsonContentType(const std::string& value) {
  // With no semicolon, find gives npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", trimmed to 16 characters, and accepted.
  std::string media = value.substr(0, value.find(';'));
  const size_t first = media.find_first_not_of(" \t");
  const size_t last = media.find_last_not_of(" \t");
  media = first == std::string::npos ? std::string() : media.substr(first, last - first + 1);
  // The size test is what rejects longer types such as "application/json5", since strncasecmp
  // looks at the first 16 characters only.
  return media.size() == 16 && strncasecmp(media.c_str(), "application/json", 16) == 0;
}

// Gives the client id as a number, or 1 when it is not a plain decimal that fits 32 bits: "42"
// gives 42, while "", "a7" and "2147483648" give 1.
std::int32_t ClientNumber(const std::string& client_id) {
  if (client_id.empty() || client_id.size() > 10 ||
      !std::all_of(client_id.begin(), client_id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 1;
  }
  // At most ten digits get here, so the value is at most 9999999999 and stoll cannot throw.
  const long long value = std::stoll(client_id);
  return value <= INT32_MAX ? static_cast<std::int32_t>(value) : 1;
}

}  // namespace

// Stands outside the unnamed namespace because Api befriends orv::local::RouteTable by name; that
// friendship lets it take the addresses of private handlers.
struct RouteTable {
  static const std::vector<Route>& Get() {
    // Order matters, since the first match wins: "init" has to come before "{environment}", or GET
    // /v1/environments/init would look up an environment called init. The choice ignores the
    // method, so DELETE /v1/environments/init gets 405 instead of reaching DeleteEnvironment. The
    // vector is built once and never changes, so pointers into it stay valid.
    static const std::vector<Route> routes = {
        {{"v1", "environments"}, true,
         {{"GET", &Api::ListEnvironments}, {"POST", &Api::CreateEnvironment}}},
        {{"v1", "environments", "init"}, true, {{"GET", &Api::EnvironmentInit}}},
        {{"v1", "environments", "{environment}"}, true,
         {{"GET", &Api::GetEnvironment}, {"DELETE", &Api::DeleteEnvironment}}},
        {{"v1", "environments", "{environment}", "token"}, true,
         {{"PUT", &Api::RenewEnvironmentToken}}},
        {{"v1", "environments", "{environment}", "clusters"}, true,
         {{"GET", &Api::ListClusters}, {"POST", &Api::CreateCluster}}},
        {{"v1", "environments", "{environment}", "clusters", "{cluster}"}, true,
         {{"GET", &Api::GetCluster},
          {"PATCH", &Api::UpdateCluster},
          {"DELETE", &Api::DeleteCluster}}},
        {{"v1", "environments", "{environment}", "clusters", "{cluster}", "command"}, true,
         {{"POST", &Api::StartCommand}}},
        {{"v1", "environments", "{environment}", "clusters", "{cluster}", "command", "{command}"},
         true,
         {{"GET", &Api::GetCommand}}},
        {{"v1", "client", "token"}, true, {{"PUT", &Api::RenewClientToken}}},
        {{"v1", "licenses"}, true,
         {{"GET", &Api::ListLicenses}, {"POST", &Api::CreateLicense}}},
        {{"v1", "licenses", "{license}"}, true,
         {{"GET", &Api::GetLicense}, {"DELETE", &Api::DeleteLicense}}},
        {{"v1", "defaults"}, true, {{"GET", &Api::Defaults}}},
        {{"health"}, false, {{"GET", &Api::Health}}},
        {{"documentation"}, false, {{"GET", &Api::Documentation}}},
    };
    return routes;
  }
};

// Settles the token in four cases. With no stored digest, the given token is stored. With a
// matching one, nothing is written. A different digest that was renewed wins over the given token,
// and a different one that was not renewed is overwritten. Any store failure stops creation.
Result<std::unique_ptr<Api>> Api::Create(Store& store, Board& board,
                                         const std::string& client_token,
                                         const std::string& client_id) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<Api> api(new Api(store, board));
  auto stored = store.StoredClientToken();
  if (!stored) return std::move(stored).takeError();
  const std::string given = Sha256Hex(client_token);
  api->token_digest_ = given;
  if (stored->digest.empty()) {
    ORV_RETURN_IF_ERROR(store.SetClientToken({given, false}));
  } else if (!DigestMatches(client_token, stored->digest)) {
    // A renewed token stays valid across restarts; one that a start gave
    // gives way to the token given at this start.
    if (stored->renewed) {
      api->token_digest_ = stored->digest;
      log::Print(
          "the client token in this database was renewed by PUT /v1/client/token; "
          "the token given at start is not accepted");
    } else {
      ORV_RETURN_IF_ERROR(store.SetClientToken({given, false}));
      log::Print("the client token stored in this database was replaced by the one given at start");
    }
  }
  api->client_id_ = client_id;
  api->client_number_ = ClientNumber(client_id);
  return api;
}

// Passes on the whole header value without removing a scheme prefix such as "Bearer". A repeated
// header is refused, because it would be unclear which value counts.
bool Api::TokenValid(const Request& request) const {
  auto token = request.Header("Authorization");
  if (!token || request.HeaderCount("Authorization") != 1) return false;
  // RenewClientToken may replace the digest from another thread while this one compares.
  std::lock_guard lock(token_mutex_);
  return DigestMatches(*token, token_digest_);
}

// Returns status 0 for accepted and a ready error reply otherwise; callers test for 0. The token
// is checked before the client id, so a caller without a valid token gets 401 and learns nothing
// about the id. With a valid token, a missing or wrong id gives 403.
Reply Api::Authenticate(const Request& request) const {
  if (request.HeaderCount("Authorization") > 1 || request.HeaderCount("Orv-Client-Id") > 1) {
    return ErrorReply(400, "send the Authorization and Orv-Client-Id headers once each");
  }
  auto token = request.Header("Authorization");
  if (!token || token->empty()) {
    return ErrorReply(401, "missing API token: send it in the Authorization header");
  }
  if (!TokenValid(request)) return ErrorReply(401, "invalid API token");
  auto client = request.Header("Orv-Client-Id");
  if (!client) return ErrorReply(403, "missing client id: send it in the Orv-Client-Id header");
  if (!SecretEquals(*client, client_id_)) {
    return ErrorReply(403, "the client id does not belong to this API token");
  }
  Reply accepted;
  accepted.status = 0;
  return accepted;
}

// Bad input, not found and conflict carry the store's message to the client. An internal error
// goes to the log, and the client gets a fixed text without the details.
Reply Api::FromError(const Error& error) const {
  switch (ProblemOf(error)) {
    case Problem::kBadInput:
      return ErrorReply(400, error.message());
    case Problem::kNotFound:
      return ErrorReply(404, error.message());
    case Problem::kConflict:
      return ErrorReply(409, error.message());
    case Problem::kInternal:
      break;
  }
  log::Printv("internal error: ", error.message());
  return ErrorReply(500, "internal error; see the service's log");
}

namespace {

// The route that serves these path segments, with its placeholders' values; null when none does.
const Route* FindRoute(const std::vector<std::string>& segments, std::vector<std::string>* params) {
  for (const Route& route : RouteTable::Get()) {
    if (Matches(route, segments, params)) return &route;
  }
  return nullptr;
}

// A route anyone may use with this method, credentials or not.
bool IsOpen(const Route* route, const std::string& method) {
  // A null route counts as closed, so a request for an unknown path must pass authentication
  // before a fault can apply to it.
  return route != nullptr && (!route->authenticated || method == "OPTIONS");
}

}  // namespace

bool Api::Admitted(const Request& request) const {
  auto segments = DecodeSegments(SplitTarget(request.target).first);
  std::vector<std::string> params;
  // A path that cannot be decoded is treated as having no route, which leaves valid credentials as
  // the only way in.
  const Route* route = segments ? FindRoute(*segments, &params) : nullptr;
  // Looks at the methods listed in the row, without the HEAD to GET mapping that Handle does, so
  // HEAD and OPTIONS requests are admitted by credentials alone.
  const bool served =
      route != nullptr && std::any_of(route->methods.begin(), route->methods.end(),
                                      [&](const MethodHandler& m) { return request.method == m.method; });
  return (served && IsOpen(route, request.method)) || Authenticate(request).status == 0;
}

Reply Api::Handle(const Request& request) {
  auto [path, query] = SplitTarget(request.target);
  auto segments = DecodeSegments(path);
  // Returned before the board is asked, so a malformed path uses up no fault.
  if (!segments) return ErrorReply(400, segments.error().message());

  // HEAD is routed and handled as GET. The board and the 405 text still get the method as it was
  // sent.
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  Call call{request, {}, query};
  const Route* route = FindRoute(*segments, &call.params);
  // Faults only reach requests that pass authentication, so no stranger uses them up.
  const Reply refused = IsOpen(route, method) ? Reply{0, "", "", {}, false} : Authenticate(request);
  if (refused.status == 0) {
    // Asked before the null route test, so an authenticated request can trigger a fault on a path
    // the API does not serve. It gets the path still escaped, which is the form the rules are
    // written in.
    if (auto fault = board_.TakeRule(request.method, path)) {
      // Blocks the calling thread. A rule with only a delay then falls through to the normal
      // answer; one with delay_ms 500 and status 503 answers 503 after half a second.
      if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
      // Tested before the status, so a rule that sets both cuts the connection.
      if (fault->cut) return Reply{0, "", "", {}, true};
      if (fault->status) return Reply{*fault->status, fault->body, fault->content_type, fault->headers, false};
    }
  }
  if (route == nullptr) return ErrorReply(404, "no such path: " + path);

  const Json allow = AllowedMethods(*route);
  std::string allow_header;
  // For /v1/licenses this gives "GET, POST, OPTIONS".
  for (const auto& m : allow) allow_header += (allow_header.empty() ? "" : ", ") + m.get<std::string>();
  // Has to come before the handler search, which would find no OPTIONS entry and answer 405.
  if (method == "OPTIONS") {
    Reply reply = JsonReply(200, Json{{"allow", allow}});
    reply.headers.emplace_back("Allow", allow_header);
    return reply;
  }
  auto handler = std::find_if(route->methods.begin(), route->methods.end(),
                              [&](const MethodHandler& m) { return method == m.method; });
  if (handler == route->methods.end()) {
    Reply reply = ErrorReply(405, "method " + request.method + " is not allowed on " +
                                      PatternText(*route) + "; allowed: " + allow_header);
    reply.headers.emplace_back("Allow", allow_header);
    return reply;
  }
  // From here on the request reaches a handler, so the refusal held since authentication takes
  // effect.
  if (refused.status != 0) return refused;
  auto type = request.Header("Content-Type");
  // An empty body needs no content type, which lets a bare PUT renew a token.
  if (!request.body.empty() && (!type || !IsJsonContentType(*type))) {
    return ErrorReply(415, "the request body must be sent as application/json");
  }
  return (this->*(handler->handler))(call);
}

// ---- environments and tokens ----

Reply Api::ListEnvironments(const Call&) {
  auto list = store_.ListEnvironments();
  if (!list) return FromError(list.error());
  Json out = Json::array();
  for (const Environment& env : *list) out.push_back(EnvironmentJson(env));
  return JsonReply(200, out);
}

Reply Api::CreateEnvironment(const Call& call) {
  auto body = Body::Parse(call.request.body, kEnvironmentFields);
  if (!body) return ErrorReply(400, body.error().message());
  // The store receives only the digest, so this answer is the one chance to read the token. If it
  // is lost, RenewEnvironmentToken issues another.
  auto token = NewToken();
  if (!token) return FromError(token.error());
  auto env = store_.CreateEnvironment(body->Text("name"), body->Text("aws_iam_role_arn"),
                                      Sha256Hex(*token));
  if (!env) return FromError(env.error());
  return JsonReply(201, EnvironmentCreatedJson(*env, client_number_, *token));
}

Reply Api::EnvironmentInit(const Call&) {
  Json out;
  out["instructions_url"] = base_url_ + "/documentation";
  out["template"] = kEnvironmentTemplate;
  return JsonReply(200, out);
}

Reply Api::GetEnvironment(const Call& call) {
  auto env = store_.GetEnvironment(call.params[0]);
  if (!env) return FromError(env.error());
  return JsonReply(200, EnvironmentJson(*env));
}

Reply Api::DeleteEnvironment(const Call& call) {
  auto done = store_.DeleteEnvironment(call.params[0]);
  if (!done) return FromError(done.error());
  return JsonReply(200, Json{{"id", call.params[0]}, {"message", "environment deleted"}});
}

Reply Api::RenewEnvironmentToken(const Call& call) {
  auto token = NewToken();
  if (!token) return FromError(token.error());
  auto done = store_.SetEnvironmentToken(call.params[0], Sha256Hex(*token));
  if (!done) return FromError(done.error());
  return JsonReply(200, Json{{"api_token", *token}});
}

Reply Api::RenewClientToken(const Call&) {
  auto token = NewToken();
  if (!token) return FromError(token.error());
  const std::string digest = Sha256Hex(*token);
  // Held over both the store write and the change in memory, so two renewals at once cannot leave
  // the database and token_digest_ with different tokens. If the write fails, the old token stays
  // in force.
  std::lock_guard lock(token_mutex_);
  // The true marks the token as renewed, which makes Create prefer it over the token given at the
  // next start.
  auto done = store_.SetClientToken({digest, true});
  if (!done) return FromError(done.error());
  token_digest_ = digest;
  return JsonReply(200, Json{{"token", *token}});
}

// ---- clusters and commands ----

bool Api::Hidden(const Cluster& cluster) const {
  return cluster.destroyed() && board_.Gone(cluster.id);
}

Reply Api::ListClusters(const Call& call) {
  // Two layers: the outer result fails on a query that cannot be read, and the inner optional is
  // empty when the parameter is absent, which leaves the filter off.
  auto active = QueryValue(call.query, "only_show_active");
  if (!active) return ErrorReply(400, active.error().message());
  bool only_active = false;
  if (*active) {
    const std::string& v = **active;
    if (v == "true" || v == "1") {
      only_active = true;
    } else if (!(v == "false" || v == "0" || v.empty())) {
      // Matching is exact, so "TRUE" and "yes" end here, while an empty value counts as false.
      return ErrorReply(400, "only_show_active must be true or false");
    }
  }
  auto list = store_.ListClusters(call.params[0]);
  if (!list) return FromError(list.error());
  Json out = Json::array();
  for (const Cluster& cluster : *list) {
    // Destroyed clusters are listed by default; they drop out when the board marks them gone or
    // the caller asks for active ones.
    if (Hidden(cluster) || (only_active && cluster.destroyed())) continue;
    out.push_back(ClusterJson(cluster));
  }
  return JsonReply(200, out);
}

Reply Api::CreateCluster(const Call& call) {
  auto body = Body::Parse(call.request.body, kClusterFields);
  if (!body) return ErrorReply(400, body.error().message());
  // Only the hash goes into the settings; the plain password is not passed to the store.
  auto password = HashPassword(body->Text("database_master_password"));
  if (!password) return FromError(password.error());
  ClusterSettings settings;
  settings.name = body->Text("name");
  settings.node_count = static_cast<int>(body->Integer("node_count"));
  settings.storage_size = static_cast<int>(body->Integer("storage_size"));
  settings.aws_instance_type = body->Text("aws_instance_type");
  settings.vertica_version = body->Text("vertica_version");
  settings.use_aws_spot_instances = body->Flag("use_aws_spot_instances");
  settings.enable_backups = body->Flag("enable_backups");
  settings.aws_vpc_id = body->Text("aws_vpc_id");
  settings.aws_subnet_id = body->Text("aws_subnet_id");
  settings.aws_region = body->Text("aws_region");
  settings.enable_eon_mode = body->Flag("enable_eon_mode");
  settings.database_name = body->Text("database_name");
  settings.password_hash = *password;
  settings.license_id = body->Text("license_id");
  settings.source_database_config = body->Text("source_database_config");
  settings.protected_delete = body->Flag("protected_delete");
  settings.additional_configuration = body->Text("additional_configuration");
  auto cluster = store_.CreateCluster(call.params[0], settings);
  if (!cluster) return FromError(cluster.error());
  return JsonReply(201, ClusterJson(*cluster));
}

// A read that can change state: when the board has a scripted event for the cluster, this records
// it in the store and answers with the updated record. Listing clusters does not advance the
// script.
Reply Api::GetCluster(const Call& call) {
  const std::string& env = call.params[0];
  const std::string& id = call.params[1];
  auto cluster = store_.GetCluster(env, id);
  if (!cluster) return FromError(cluster.error());
  // Checked before the script, so a hidden cluster uses up no event.
  if (Hidden(*cluster)) return ErrorReply(404, "cluster \"" + id + "\" not found");
  if (auto scripted = board_.NextScripted(id)) {
    cluster = store_.RecordEvent(env, id, *scripted);
    if (!cluster) return FromError(cluster.error());
  }
  return JsonReply(200, ClusterJson(*cluster));
}

Reply Api::UpdateCluster(const Call& call) {
  auto body = Body::Parse(call.request.body, kClusterChangeFields);
  if (!body) return ErrorReply(400, body.error().message());
  // Both fields are optional in the rules, so an empty object passes the parser and has to be
  // caught here.
  if (!body->Has("node_count") && !body->Has("protected_delete")) {
    return ErrorReply(400, "nothing to change: give \"node_count\" or \"protected_delete\"");
  }
  // Read first only to apply the Hidden test, which depends on the board and not just on the
  // store.
  auto current = store_.GetCluster(call.params[0], call.params[1]);
  if (!current) return FromError(current.error());
  if (Hidden(*current)) return ErrorReply(404, "cluster \"" + call.params[1] + "\" not found");
  ClusterChange change;
  if (body->Has("node_count")) change.node_count = static_cast<int>(body->Integer("node_count"));
  // Presence decides, not the value: {"protected_delete": false} is a real change that turns
  // protection off.
  if (body->Has("protected_delete")) change.protected_delete = body->Flag("protected_delete");
  auto cluster = store_.UpdateCluster(call.params[0], call.params[1], change);
  if (!cluster) return FromError(cluster.error());
  return JsonReply(200, ClusterJson(*cluster));
}

Reply Api::DeleteCluster(const Call& call) {
  auto current = store_.GetCluster(call.params[0], call.params[1]);
  if (!current) return FromError(current.error());
  if (Hidden(*current)) return ErrorReply(404, "cluster \"" + call.params[1] + "\" not found");
  auto cluster = store_.DeleteCluster(call.params[0], call.params[1]);
  if (!cluster) return FromError(cluster.error());
  // The text comes from the latest event on the record the store returns.
  return JsonReply(202, Json{{"id", cluster->id}, {"message", cluster->latest->message}});
}

Reply Api::StartCommand(const Call& call) {
  auto body = Body::Parse(call.request.body, kCommandFields);
  if (!body) return ErrorReply(400, body.error().message());
  const std::string action = body->Text("action");
  // The field rule limits only the length of the action, so the permitted words are checked here.
  if (std::find(kCommandActions.begin(), kCommandActions.end(), action) == kCommandActions.end()) {
    return ErrorReply(400, "\"action\" must be \"sql\" or \"tool\"");
  }
  auto id = store_.StartCommand(call.params[0], call.params[1], action, body->Text("command"));
  if (!id) return FromError(id.error());
  return JsonReply(202, Json{{"command_id", *id}});
}

Reply Api::GetCommand(const Call& call) {
  auto status = store_.GetCommand(call.params[0], call.params[1], call.params[2]);
  if (!status) return FromError(status.error());
  Json out;
  out["status"] = status->status;
  // Empty output is left out, so clients must expect the member to be absent.
  if (!status->output.empty()) out["output"] = status->output;
  return JsonReply(200, out);
}

// ---- licences ----

Reply Api::ListLicenses(const Call&) {
  auto list = store_.ListLicenses();
  if (!list) return FromError(list.error());
  Json out = Json::array();
  for (const License& license : *list) out.push_back(LicenseJson(license));
  return JsonReply(200, out);
}

Reply Api::CreateLicense(const Call& call) {
  auto body = Body::Parse(call.request.body, kLicenseFields);
  if (!body) return ErrorReply(400, body.error().message());
  auto license = store_.CreateLicense(body->Text("name"), body->Text("content"));
  if (!license) return FromError(license.error());
  return JsonReply(201, LicenseJson(*license));
}

Reply Api::GetLicense(const Call& call) {
  auto license = store_.GetLicense(call.params[0]);
  if (!license) return FromError(license.error());
  return JsonReply(200, LicenseJson(*license));
}

Reply Api::DeleteLicense(const Call& call) {
  auto done = store_.DeleteLicense(call.params[0]);
  if (!done) return FromError(done.error());
  return JsonReply(200, Json{{"id", call.params[0]}, {"message", "licence deleted"}});
}

// ---- defaults and service information ----

Reply Api::Defaults(const Call&) {
  auto operation = [](const char* key, const char* description, const char* text) {
    Json j;
    j["key"] = key;
    j["description"] = description;
    j["operation"] = text;
    return j;
  };
  Json vertica;
  vertica["versions"] = {"12.0.4", "12.0.3", "11.1.1"};
  // A brace list turns into a JSON object only if each element is a pair starting with a string,
  // as in the "aws" value below; a list of objects like this one becomes an array.
  vertica["tool_commands"] = {
      operation("node_status", "Show the state of every database node", "node_status"),
      operation("rebalance", "Spread the data evenly over the nodes", "rebalance_data"),
  };
  vertica["sql_templates"] = {
      operation("table_sizes", "Storage used by each table",
                "SELECT table_schema, table_name, used_bytes FROM table_storage"),
      operation("sessions", "Open sessions", "SELECT user_name, session_id FROM sessions"),
  };
  Json out;
  out["vertica"] = vertica;
  out["aws"] = Json{{"instance_types", {"m4.large", "m4.xlarge", "m5.large", "m5.xlarge",
                                        "r5.xlarge", "c5.2xlarge"}}};
  return JsonReply(200, out);
}

// Does not touch the store, so "ok" says only that the service is answering.
Reply Api::Health(const Call&) { return JsonReply(200, Json{{"status", "ok"}}); }

Reply Api::Documentation(const Call&) {
  Json endpoints = Json::array();
  for (const Route& route : RouteTable::Get()) {
    // One entry per method, so /v1/licenses yields three: GET, POST and OPTIONS. Reading the route
    // table keeps this list in step with what Handle serves.
    for (const Json& method : AllowedMethods(route)) {
      Json j;
      j["method"] = method;
      j["path"] = PatternText(route);
      // Follows the same rule as IsOpen: OPTIONS needs no credentials even on a protected route.
      j["authenticated"] = route.authenticated && method != "OPTIONS";
      endpoints.push_back(std::move(j));
    }
  }
  Json out;
  out["title"] = "orv API";
  out["version"] = "v1";
  out["authentication"] =
      "send the API token in the Authorization header and the client id in Orv-Client-Id";
  out["endpoints"] = std::move(endpoints);
  return JsonReply(200, out);
}

}  // namespace orv::local
