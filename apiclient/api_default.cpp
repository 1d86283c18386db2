#include "apiclient/api_default.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "apiclient/client.h"

namespace apiclient {
namespace {

// An APIKey in the request context replaces the "Authorization" argument.
constexpr bool kApiKey = true;

// One row of the operation table.
struct Operation {
  // The rows are temporaries, but their views point at string literals, so the copies of method
  // and path kept in an ApiResult stay valid after the call.
  std::string_view method;
  std::string_view path;
  // Slots a row leaves out are empty views, which Invoke skips.
  std::array<std::string_view, 3> placeholders;  // filled by the path values, in argument order
  // Slots a row leaves out are 0. They can't match by accident, because the list is searched only
  // for statuses of 300 and up.
  std::array<int, 5> errorCodes;                 // statuses whose body is an Error record
  // A row that leaves this out sends the "Authorization" argument even when the context holds an
  // APIKey. The OPTIONS rows, /health and /documentation do so.
  bool apiKey = false;
};

// The optional parameters of all the Opts types in one shape, so that Invoke needs no template
// parameter for them. The pointers lead into the caller's options, which must outlive the call.
struct OptionalValues {
  // Two kinds of absence: the pointer is null when the caller gave no options, and the optional is
  // empty when the options leave this value unset. Invoke tests both before it reads the string.
  const std::optional<std::string>* orvClientId = nullptr;
  const std::optional<std::string>* onlyShowActive = nullptr;
};

// Reduces an operation's own Opts type to OptionalValues without copying the strings. Opts must
// have an OrvClientId member, while OnlyShowActive may be missing. To support another optional
// parameter, add a pointer to OptionalValues, a line here and its use in Invoke.
template <class Opts>
OptionalValues optionsOf(const Opts* options) {
  OptionalValues values;
  // Null options are allowed and leave both pointers null, so neither parameter is sent.
  if (!options) return values;
  values.orvClientId = &options->OrvClientId;
  // The member is looked up at compile time. For an Opts type without it the branch is dropped,
  // and the pointer stays null as if the caller had left the value unset.
  if constexpr (requires { options->OnlyShowActive; }) values.onlyShowActive = &options->OnlyShowActive;
  return values;
}

// One call's arguments; a null authorization means the operation has none.
struct Arguments {
  // May be null; Invoke tests it before looking for an APIKey and passes it on to the client as it
  // is.
  const RequestContext* ctx;
  // Value i fills placeholder i of the row. The views borrow the caller's strings, which live
  // until Invoke returns because the call is synchronous.
  std::array<std::string_view, 3> pathValues;
  const std::string* authorization;
  // Empty for operations without a body. Invoke then gives prepareRequest a null pointer and sets
  // no Content-Type.
  std::optional<Body> body;
  OptionalValues options;
};

// Replaces every occurrence of `from` in place. `from` must not be empty: find would match at each
// position and the loop would not end, which is why Invoke skips empty placeholders first.
void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` itself is
  // not expanded again. With `from` "{a}" and `to` "x{a}", the text "/{a}/b" becomes "/x{a}/b" and
  // the loop stops.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The steps every operation takes: build the request from the row and the
// arguments, send it, and read the answer into `Result` or into an error.
template <class Result>
ApiResult<Result> Invoke(const APIClient& client, const Operation& op, const Arguments& args) {
  ApiResult<Result> out;
  out.method = op.method;
  out.path = op.path;
  // Ids fill the operation's path only: braces in the base path are its own.
  std::string path(op.path);
  for (std::size_t i = 0; i < op.placeholders.size(); ++i) {
    if (op.placeholders[i].empty()) continue;
    // These would name no object, or walk the path to another one once a
    // proxy on the way normalises it.
    const std::string_view value = args.pathValues[i];
    if (!NamesAnObject(value)) {
      const std::string_view name = op.placeholders[i].substr(1, op.placeholders[i].size() - 2);  // no braces
      out.error = orv::Error(std::string(op.method) + " " + std::string(op.path) + ": the " + std::string(name) +
                             " id \"" + std::string(value) + "\" names no object; the request was not sent");
      return out;
    }
    ReplaceAll(path, op.placeholders[i], QueryEscape(parameterToString(args.pathValues[i], "")));
  }

  std::map<std::string, std::string> headers;
  Values query;
  const Values form;
  if (args.body) {
    const std::string contentType = selectHeaderContentType({"application/json"});
    if (!contentType.empty()) headers["Content-Type"] = contentType;
  }
  const std::string accept = selectHeaderAccept({"application/json"});
  if (!accept.empty()) headers["Accept"] = accept;
  if (const auto* v = args.options.onlyShowActive; v && v->has_value()) {
    query["only_show_active"].push_back(parameterToString(**v, ""));
  }
  if (const auto* v = args.options.orvClientId; v && v->has_value()) {
    headers["Orv-Client-Id"] = parameterToString(**v, "");
  }
  if (args.authorization) headers["Authorization"] = *args.authorization;
  if (op.apiKey && args.ctx && args.ctx->apiKey) {
    const APIKey& key = *args.ctx->apiKey;
    headers["Authorization"] = key.Prefix.empty() ? key.Key : key.Prefix + " " + key.Key;
  }

  path.insert(0, client.GetConfig().BasePath);
  auto request = client.prepareRequest(args.ctx, path, std::string(op.method), args.body ? &*args.body : nullptr,
                                       headers, query, form, "", "", {});
  if (!request.ok()) {
    out.error = std::move(request).takeError();
    return out;
  }
  CallResult sent = client.callAPI(*request);
  out.sent = true;
  out.response = sent.response;
  if (sent.error) {
    out.error = std::move(sent.error);
    return out;
  }

  // The HTTP layer has read the whole body already.
  const std::string& body = out.response->Body;
  const std::string contentType = out.response->HeaderValue("Content-Type");
  if (out.response->StatusCode >= 300) {
    const bool declared =
        std::find(op.errorCodes.begin(), op.errorCodes.end(), out.response->StatusCode) != op.errorCodes.end();
    out.error = FailureAnswer(body, out.response->Status, contentType, declared);
    return out;
  }
  if (auto decoded = decode(out.value, body, contentType); !decoded.ok()) {
    GenericOpenAPIError failure(body, decoded.error().message(), out.response->Status, contentType);
    failure.undecodable = true;
    out.error = failure.ToError();
  }
  return out;
}

}  // namespace

// ---- Environments and tokens ------------------------------------------------------------

ApiResult<std::vector<V1EnvironmentResponse>> DefaultApiService::V1EnvironmentsGet(
    const RequestContext* ctx, const std::string& authorization, const V1EnvironmentsGetOpts* options) {
  // Both empty braces mean "no path ids": the first in the row for the placeholders, the first in
  // the arguments for their values.
  return Invoke<std::vector<V1EnvironmentResponse>>(*client, {"GET", "/v1/environments", {}, {401, 403, 500}, kApiKey},
                                                    {ctx, {}, &authorization, {}, optionsOf(options)});
}

// The answer has its own type, V1EnvironmentCreate201, not the V1EnvironmentResponse that the GET
// operations give.
ApiResult<V1EnvironmentCreate201> DefaultApiService::V1EnvironmentsPost(const RequestContext* ctx,
                                                                        const std::string& authorization,
                                                                        const V1EnvironmentCreate& body,
                                                                        const V1EnvironmentsPostOpts* options) {
  return Invoke<V1EnvironmentCreate201>(*client, {"POST", "/v1/environments", {}, {400, 401, 403, 409, 500}, kApiKey},
                                        {ctx, {}, &authorization, Body::Of(body), optionsOf(options)});
}

ApiResult<V1InitResponse> DefaultApiService::V1EnvironmentsInitGet(const RequestContext* ctx,
                                                                   const std::string& authorization,
                                                                   const V1EnvironmentsInitGetOpts* options) {
  // Declares 500 alone, so a 401 arrives with its status text and raw body but no Error model. The
  // path has the shape of /v1/environments/{environment}: asking V1EnvironmentsEnvironmentGet for
  // the id "init" builds the same request.
  return Invoke<V1InitResponse>(*client, {"GET", "/v1/environments/init", {}, {500}, kApiKey},
                                {ctx, {}, &authorization, {}, optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1EnvironmentsOptions(const RequestContext* ctx,
                                                                   const std::string& authorization,
                                                                   const V1EnvironmentsOptionsOpts* options) {
  // Pattern for the OPTIONS rows: no declared statuses, so no failure carries an Error model, and
  // no kApiKey, so the argument is what is sent.
  return Invoke<FreeFormObject>(*client, {"OPTIONS", "/v1/environments", {}, {}},
                                {ctx, {}, &authorization, {}, optionsOf(options)});
}

ApiResult<V1EnvironmentResponse> DefaultApiService::V1EnvironmentsEnvironmentGet(
    const RequestContext* ctx, const std::string& environment, const std::string& authorization,
    const V1EnvironmentsEnvironmentGetOpts* options) {
  // The placeholder appears twice, in the path and in the list. The two must agree letter for
  // letter, or the id is not filled in.
  return Invoke<V1EnvironmentResponse>(
      *client, {"GET", "/v1/environments/{environment}", {"{environment}"}, {400, 401, 403, 404, 500}, kApiKey},
      {ctx, {environment}, &authorization, {}, optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1EnvironmentsEnvironmentDelete(
    const RequestContext* ctx, const std::string& environment, const std::string& authorization,
    const V1EnvironmentsEnvironmentDeleteOpts* options) {
  // A DELETE answer is decoded like any other, so a body that can't be read as a FreeFormObject
  // gives an error even with a status below 300.
  return Invoke<FreeFormObject>(
      *client, {"DELETE", "/v1/environments/{environment}", {"{environment}"}, {400, 401, 403, 404, 500}, kApiKey},
      {ctx, {environment}, &authorization, {}, optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1EnvironmentsEnvironmentOptions(
    const RequestContext* ctx, const std::string& environment, const std::string& authorization,
    const V1EnvironmentsEnvironmentOptionsOpts* options) {
  return Invoke<FreeFormObject>(*client, {"OPTIONS", "/v1/environments/{environment}", {"{environment}"}, {}},
                                {ctx, {environment}, &authorization, {}, optionsOf(options)});
}

ApiResult<V1EnvironmentTokenPut200> DefaultApiService::V1EnvironmentsEnvironmentTokenPut(
    const RequestContext* ctx, const std::string& environment, const std::string& authorization,
    const V1EnvironmentsEnvironmentTokenPutOpts* options) {
  // A PUT without a body: the environment id in the path is all that the request says about its
  // target.
  return Invoke<V1EnvironmentTokenPut200>(
      *client, {"PUT", "/v1/environments/{environment}/token", {"{environment}"}, {400, 401, 403, 404, 500}, kApiKey},
      {ctx, {environment}, &authorization, {}, optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1EnvironmentsEnvironmentTokenOptions(
    const RequestContext* ctx, const std::string& environment, const std::string& authorization,
    const V1EnvironmentsEnvironmentTokenOptionsOpts* options) {
  return Invoke<FreeFormObject>(*client, {"OPTIONS", "/v1/environments/{environment}/token", {"{environment}"}, {}},
                                {ctx, {environment}, &authorization, {}, optionsOf(options)});
}

ApiResult<V1MasterTokenPut200> DefaultApiService::V1ClientTokenPut(const RequestContext* ctx,
                                                                   const std::string& authorization,
                                                                   const V1ClientTokenPutOpts* options) {
  // No id in the path. Its errors include 404 but not 400, unlike those of the environment's
  // token.
  return Invoke<V1MasterTokenPut200>(*client, {"PUT", "/v1/client/token", {}, {401, 403, 404, 500}, kApiKey},
                                     {ctx, {}, &authorization, {}, optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1ClientTokenOptions(const RequestContext* ctx,
                                                                  const std::string& authorization,
                                                                  const V1ClientTokenOptionsOpts* options) {
  return Invoke<FreeFormObject>(*client, {"OPTIONS", "/v1/client/token", {}, {}},
                                {ctx, {}, &authorization, {}, optionsOf(options)});
}

// ---- Clusters and commands ----------------------------------------------------------------

ApiResult<std::vector<V1ClusterResponse>> DefaultApiService::V1EnvironmentsEnvironmentClustersGet(
    const RequestContext* ctx, const std::string& environment, const std::string& authorization,
    const V1EnvironmentsEnvironmentClustersGetOpts* options) {
  // 404 is not declared, so for that status the caller gets the raw body and no Error model.
  return Invoke<std::vector<V1ClusterResponse>>(
      *client, {"GET", "/v1/environments/{environment}/clusters", {"{environment}"}, {401, 403, 500}, kApiKey},
      {ctx, {environment}, &authorization, {}, optionsOf(options)});
}

ApiResult<V1ClusterResponse> DefaultApiService::V1EnvironmentsEnvironmentClustersPost(
    const RequestContext* ctx, const std::string& environment, const std::string& authorization,
    const V1ClusterCreate& body, const V1EnvironmentsEnvironmentClustersPostOpts* options) {
  // Creates under an environment, so the path needs only that id; 409 is declared here but not for
  // the update or the deletion.
  return Invoke<V1ClusterResponse>(*client,
                                   {"POST", "/v1/environments/{environment}/clusters", {"{environment}"},
                                    {400, 401, 403, 409, 500}, kApiKey},
                                   {ctx, {environment}, &authorization, Body::Of(body), optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1EnvironmentsEnvironmentClustersOptions(
    const RequestContext* ctx, const std::string& environment, const std::string& authorization,
    const V1EnvironmentsEnvironmentClustersOptionsOpts* options) {
  return Invoke<FreeFormObject>(*client, {"OPTIONS", "/v1/environments/{environment}/clusters", {"{environment}"}, {}},
                                {ctx, {environment}, &authorization, {}, optionsOf(options)});
}

ApiResult<V1ClusterResponse> DefaultApiService::V1EnvironmentsEnvironmentClustersClusterGet(
    const RequestContext* ctx, const std::string& cluster, const std::string& environment,
    const std::string& authorization, const V1EnvironmentsEnvironmentClustersClusterGetOpts* options) {
  // The cluster comes first in both lists although the environment comes first in the path. With
  // cluster "c1" and environment "e1" the path is /v1/environments/e1/clusters/c1. Changing the
  // order in one list alone would swap the ids without a compile error.
  return Invoke<V1ClusterResponse>(*client,
                                   {"GET", "/v1/environments/{environment}/clusters/{cluster}",
                                    {"{cluster}", "{environment}"}, {401, 403, 500}, kApiKey},
                                   {ctx, {cluster, environment}, &authorization, {}, optionsOf(options)});
}

ApiResult<V1ClusterResponse> DefaultApiService::V1EnvironmentsEnvironmentClustersClusterPatch(
    const RequestContext* ctx, const std::string& cluster, const std::string& environment,
    const std::string& authorization, const V1ClusterUpdate& body,
    const V1EnvironmentsEnvironmentClustersClusterPatchOpts* options) {
  // Sends a V1ClusterUpdate and reads back a V1ClusterResponse, the type that the GET gives too.
  return Invoke<V1ClusterResponse>(
      *client,
      {"PATCH", "/v1/environments/{environment}/clusters/{cluster}", {"{cluster}", "{environment}"},
       {400, 401, 403, 404, 500}, kApiKey},
      {ctx, {cluster, environment}, &authorization, Body::Of(body), optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1EnvironmentsEnvironmentClustersClusterDelete(
    const RequestContext* ctx, const std::string& cluster, const std::string& environment,
    const std::string& authorization, const V1EnvironmentsEnvironmentClustersClusterDeleteOpts* options) {
  // Unlike the GET on the same path, this row declares 400 and 404, so those failures carry an
  // Error model.
  return Invoke<FreeFormObject>(*client,
                                {"DELETE", "/v1/environments/{environment}/clusters/{cluster}",
                                 {"{cluster}", "{environment}"}, {400, 401, 403, 404, 500}, kApiKey},
                                {ctx, {cluster, environment}, &authorization, {}, optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1EnvironmentsEnvironmentClustersClusterOptions(
    const RequestContext* ctx, const std::string& cluster, const std::string& environment,
    const std::string& authorization, const V1EnvironmentsEnvironmentClustersClusterOptionsOpts* options) {
  return Invoke<FreeFormObject>(
      *client,
      {"OPTIONS", "/v1/environments/{environment}/clusters/{cluster}", {"{cluster}", "{environment}"}, {}},
      {ctx, {cluster, environment}, &authorization, {}, optionsOf(options)});
}

ApiResult<V1ExecuteCommandResponse> DefaultApiService::V1EnvironmentsEnvironmentClustersClusterCommandPost(
    const RequestContext* ctx, const std::string& cluster, const std::string& environment,
    const std::string& authorization, const V1RunSql& body,
    const V1EnvironmentsEnvironmentClustersClusterCommandPostOpts* options) {
  // The V1RunSql goes out as the JSON body; the path stops at /command, with no command id.
  return Invoke<V1ExecuteCommandResponse>(
      *client,
      {"POST", "/v1/environments/{environment}/clusters/{cluster}/command", {"{cluster}", "{environment}"},
       {400, 401, 403, 409, 500}, kApiKey},
      {ctx, {cluster, environment}, &authorization, Body::Of(body), optionsOf(options)});
}

// Takes no path values: the placeholders go out as they stand, braces escaped.
ApiResult<FreeFormObject> DefaultApiService::V1EnvironmentsEnvironmentClustersClusterCommandOptions(
    const RequestContext* ctx, const std::string& authorization,
    const V1EnvironmentsEnvironmentClustersClusterCommandOptionsOpts* options) {
  // With no placeholders listed, Invoke's id check has nothing to test and can't refuse this call.
  return Invoke<FreeFormObject>(*client,
                                {"OPTIONS", "/v1/environments/{environment}/clusters/{cluster}/command", {}, {}},
                                {ctx, {}, &authorization, {}, optionsOf(options)});
}

ApiResult<V1CheckCommandResponse> DefaultApiService::V1EnvironmentsEnvironmentClustersClusterCommandCommandGet(
    const RequestContext* ctx, const std::string& cluster, const std::string& environment,
    const std::string& command, const std::string& authorization,
    const V1EnvironmentsEnvironmentClustersClusterCommandCommandGetOpts* options) {
  // Uses all three slots. A path with a fourth id would need larger arrays in both Operation and
  // Arguments.
  return Invoke<V1CheckCommandResponse>(
      *client,
      {"GET", "/v1/environments/{environment}/clusters/{cluster}/command/{command}",
       {"{cluster}", "{environment}", "{command}"}, {400, 401, 403, 409, 500}, kApiKey},
      {ctx, {cluster, environment, command}, &authorization, {}, optionsOf(options)});
}

// Takes no path values: the placeholders go out as they stand, braces escaped.
ApiResult<FreeFormObject> DefaultApiService::V1EnvironmentsEnvironmentClustersClusterCommandCommandOptions(
    const RequestContext* ctx, const std::string& authorization,
    const V1EnvironmentsEnvironmentClustersClusterCommandCommandOptionsOpts* options) {
  return Invoke<FreeFormObject>(
      *client, {"OPTIONS", "/v1/environments/{environment}/clusters/{cluster}/command/{command}", {}, {}},
      {ctx, {}, &authorization, {}, optionsOf(options)});
}

// ---- Licences, defaults and service information ----------------------------------------------

ApiResult<std::vector<V1LicenseResponse>> DefaultApiService::V1LicensesGet(const RequestContext* ctx,
                                                                          const std::string& authorization,
                                                                          const V1LicensesGetOpts* options) {
  // A plain list without ids; only the optional values in `options` can vary the request besides
  // the credentials.
  return Invoke<std::vector<V1LicenseResponse>>(*client, {"GET", "/v1/licenses", {}, {401, 403, 500}, kApiKey},
                                                {ctx, {}, &authorization, {}, optionsOf(options)});
}

ApiResult<V1LicenseResponse> DefaultApiService::V1LicensesPost(const RequestContext* ctx,
                                                               const std::string& authorization,
                                                               const V1LicenseCreate& body,
                                                               const V1LicensesPostOpts* options) {
  return Invoke<V1LicenseResponse>(*client, {"POST", "/v1/licenses", {}, {400, 401, 403, 409, 500}, kApiKey},
                                   {ctx, {}, &authorization, Body::Of(body), optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1LicensesOptions(const RequestContext* ctx,
                                                               const std::string& authorization,
                                                               const V1LicensesOptionsOpts* options) {
  return Invoke<FreeFormObject>(*client, {"OPTIONS", "/v1/licenses", {}, {}},
                                {ctx, {}, &authorization, {}, optionsOf(options)});
}

ApiResult<V1LicenseResponse> DefaultApiService::V1LicensesLicenseGet(const RequestContext* ctx,
                                                                     const std::string& license,
                                                                     const std::string& authorization,
                                                                     const V1LicensesLicenseGetOpts* options) {
  // Here 400 and 404 are declared, so a failure for a malformed or unknown id can carry the
  // service's Error record.
  return Invoke<V1LicenseResponse>(
      *client, {"GET", "/v1/licenses/{license}", {"{license}"}, {400, 401, 403, 404, 500}, kApiKey},
      {ctx, {license}, &authorization, {}, optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1LicensesLicenseDelete(const RequestContext* ctx,
                                                                     const std::string& license,
                                                                     const std::string& authorization,
                                                                     const V1LicensesLicenseDeleteOpts* options) {
  return Invoke<FreeFormObject>(
      *client, {"DELETE", "/v1/licenses/{license}", {"{license}"}, {400, 401, 403, 404, 500}, kApiKey},
      {ctx, {license}, &authorization, {}, optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1LicensesLicenseOptions(const RequestContext* ctx,
                                                                      const std::string& license,
                                                                      const std::string& authorization,
                                                                      const V1LicensesLicenseOptionsOpts* options) {
  return Invoke<FreeFormObject>(*client, {"OPTIONS", "/v1/licenses/{license}", {"{license}"}, {}},
                                {ctx, {license}, &authorization, {}, optionsOf(options)});
}

ApiResult<V1DefaultsResponse> DefaultApiService::V1DefaultsGet(const RequestContext* ctx,
                                                               const std::string& authorization,
                                                               const V1DefaultsGetOpts* options) {
  // Takes no id and declares neither 400 nor 404.
  return Invoke<V1DefaultsResponse>(*client, {"GET", "/v1/defaults", {}, {401, 403, 500}, kApiKey},
                                    {ctx, {}, &authorization, {}, optionsOf(options)});
}

ApiResult<FreeFormObject> DefaultApiService::V1DefaultsOptions(const RequestContext* ctx,
                                                               const std::string& authorization,
                                                               const V1DefaultsOptionsOpts* options) {
  return Invoke<FreeFormObject>(*client, {"OPTIONS", "/v1/defaults", {}, {}},
                                {ctx, {}, &authorization, {}, optionsOf(options)});
}

ApiResult<Health200> DefaultApiService::HealthGet(const RequestContext* ctx) {
  // A null authorization and no kApiKey: Invoke sets no "Authorization" header, even when the
  // context holds a key. The last braces give an OptionalValues with two null pointers, as there
  // are no options.
  return Invoke<Health200>(*client, {"GET", "/health", {}, {500}}, {ctx, {}, nullptr, {}, {}});
}

ApiResult<FreeFormObject> DefaultApiService::HealthOptions(const RequestContext* ctx,
                                                           const std::string& authorization) {
  // Unlike HealthGet, this one takes and sends an "Authorization" value.
  return Invoke<FreeFormObject>(*client, {"OPTIONS", "/health", {}, {}}, {ctx, {}, &authorization, {}, {}});
}

ApiResult<FreeFormObject> DefaultApiService::DocumentationGet(const RequestContext* ctx) {
  // Without credentials, like HealthGet. The answer must be decodable as a FreeFormObject, or the
  // call ends in an error although the response is there.
  return Invoke<FreeFormObject>(*client, {"GET", "/documentation", {}, {500}}, {ctx, {}, nullptr, {}, {}});
}

}  // namespace apiclient
