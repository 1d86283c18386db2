// One operation per endpoint and method of the service's API. Every operation
// takes the request context (may be null), its path values, the
// "Authorization" value, its body and its options (may be null), and gives the
// decoded answer, the HTTP response and an error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/configuration.h"
#include "apiclient/http_client.h"
#include "apiclient/models.h"
#include "base/result.h"

namespace apiclient {

// Whether an id can fill a path: an empty one names no object, and "." or
// ".." would walk the path to another once a proxy on the way normalises it.
inline bool NamesAnObject(std::string_view id) { return !id.empty() && id != "." && id != ".."; }


// A declaration is enough here, since the class below only holds a pointer; the .cpp includes the
// full type.
class APIClient;

// The three results of an operation. `value` is meaningful only without an
// error; `response` is set whenever an answer was received.
template <class T>
struct ApiResult {
  // Value-initialised, so T needs a default constructor. After a failure it holds that default or
  // a partly decoded answer.
  T value{};
  // Null when the call was refused or the request could not be built. Shared, so copies of a
  // result point to the same response and its body.
  std::shared_ptr<ApiResponse> response;
  // Test this first. It is set for a refused id, a request that could not be built, a failed send,
  // a status of 300 or more, and a body that could not be decoded.
  std::optional<orv::Error> error;
  // The operation's method and path pattern ("GET", "/v1/licenses/{license}").
  std::string_view method;
  // Keeps its placeholders, so it names the operation and not the object asked for. Both views
  // point at string literals and need no owner.
  std::string_view path;
  // Whether the request reached the HTTP layer: false when it was refused
  // before sending (a bad path value, say).
  bool sent = false;
};

// Each method blocks until the answer is read and reports failures through ApiResult. The object
// holds nothing but the client pointer, so calls leave no trace in it and copies are
// interchangeable.
class DefaultApiService {
 public:
  // Does not take ownership. The client must outlive this object and must not be null, since each
  // operation dereferences it without a test.
  explicit DefaultApiService(APIClient* client) : client(client) {}

  // Read again at each call, so a change applies from the next operation on.
  APIClient* client;

  // ---- Environments and tokens ----
  ApiResult<std::vector<V1EnvironmentResponse>> V1EnvironmentsGet(const RequestContext* ctx,
                                                                  const std::string& authorization,
                                                                  const V1EnvironmentsGetOpts* options);
  // A 409 is among the failures that carry an Error model.
  ApiResult<V1EnvironmentCreate201> V1EnvironmentsPost(const RequestContext* ctx, const std::string& authorization,
                                                       const V1EnvironmentCreate& body,
                                                       const V1EnvironmentsPostOpts* options);
  // Answers with a V1InitResponse and takes the same optional values as its neighbours.
  ApiResult<V1InitResponse> V1EnvironmentsInitGet(const RequestContext* ctx, const std::string& authorization,
                                                  const V1EnvironmentsInitGetOpts* options);
  // An APIKey in the context is not used for the OPTIONS operations; pass the value in
  // `authorization`.
  ApiResult<FreeFormObject> V1EnvironmentsOptions(const RequestContext* ctx, const std::string& authorization,
                                                  const V1EnvironmentsOptionsOpts* options);
  // `environment` is given unescaped; the operation escapes it. An empty id, "." or ".." is
  // refused with `sent` false.
  ApiResult<V1EnvironmentResponse> V1EnvironmentsEnvironmentGet(const RequestContext* ctx,
                                                                const std::string& environment,
                                                                const std::string& authorization,
                                                                const V1EnvironmentsEnvironmentGetOpts* options);
  // With `sent` true and an error, the deletion may still have happened; look at `response` before
  // trying again.
  ApiResult<FreeFormObject> V1EnvironmentsEnvironmentDelete(const RequestContext* ctx, const std::string& environment,
                                                            const std::string& authorization,
                                                            const V1EnvironmentsEnvironmentDeleteOpts* options);
  ApiResult<FreeFormObject> V1EnvironmentsEnvironmentOptions(const RequestContext* ctx,
                                                             const std::string& environment,
                                                             const std::string& authorization,
                                                             const V1EnvironmentsEnvironmentOptionsOpts* options);
  // Needs no body argument, though it is a PUT. The answer type differs from that of
  // V1ClientTokenPut.
  ApiResult<V1EnvironmentTokenPut200> V1EnvironmentsEnvironmentTokenPut(
      const RequestContext* ctx, const std::string& environment, const std::string& authorization,
      const V1EnvironmentsEnvironmentTokenPutOpts* options);
  // Takes the id like the PUT, and refuses a bad one in the same way.
  ApiResult<FreeFormObject> V1EnvironmentsEnvironmentTokenOptions(
      const RequestContext* ctx, const std::string& environment, const std::string& authorization,
      const V1EnvironmentsEnvironmentTokenOptionsOpts* options);
  // Has no id argument, so the credentials and the options are all that tell calls apart.
  ApiResult<V1MasterTokenPut200> V1ClientTokenPut(const RequestContext* ctx, const std::string& authorization,
                                                  const V1ClientTokenPutOpts* options);
  ApiResult<FreeFormObject> V1ClientTokenOptions(const RequestContext* ctx, const std::string& authorization,
                                                 const V1ClientTokenOptionsOpts* options);

  // ---- Clusters and commands (a cluster's id comes before its environment's) ----
  ApiResult<std::vector<V1ClusterResponse>> V1EnvironmentsEnvironmentClustersGet(
      const RequestContext* ctx, const std::string& environment, const std::string& authorization,
      const V1EnvironmentsEnvironmentClustersGetOpts* options);
  // The cluster to create is described by `body`; there is no cluster id to pass.
  ApiResult<V1ClusterResponse> V1EnvironmentsEnvironmentClustersPost(
      const RequestContext* ctx, const std::string& environment, const std::string& authorization,
      const V1ClusterCreate& body, const V1EnvironmentsEnvironmentClustersPostOpts* options);
  ApiResult<FreeFormObject> V1EnvironmentsEnvironmentClustersOptions(
      const RequestContext* ctx, const std::string& environment, const std::string& authorization,
      const V1EnvironmentsEnvironmentClustersOptionsOpts* options);
  // Both ids are strings, so the compiler won't notice if they are swapped: pass the cluster
  // first, then the environment.
  ApiResult<V1ClusterResponse> V1EnvironmentsEnvironmentClustersClusterGet(
      const RequestContext* ctx, const std::string& cluster, const std::string& environment,
      const std::string& authorization, const V1EnvironmentsEnvironmentClustersClusterGetOpts* options);
  // `body` is borrowed for the call and comes after `authorization`, as in the other operations
  // with a body.
  ApiResult<V1ClusterResponse> V1EnvironmentsEnvironmentClustersClusterPatch(
      const RequestContext* ctx, const std::string& cluster, const std::string& environment,
      const std::string& authorization, const V1ClusterUpdate& body,
      const V1EnvironmentsEnvironmentClustersClusterPatchOpts* options);
  // Same id order as the GET. Both ids are checked, the cluster first, before anything is sent.
  ApiResult<FreeFormObject> V1EnvironmentsEnvironmentClustersClusterDelete(
      const RequestContext* ctx, const std::string& cluster, const std::string& environment,
      const std::string& authorization, const V1EnvironmentsEnvironmentClustersClusterDeleteOpts* options);
  ApiResult<FreeFormObject> V1EnvironmentsEnvironmentClustersClusterOptions(
      const RequestContext* ctx, const std::string& cluster, const std::string& environment,
      const std::string& authorization, const V1EnvironmentsEnvironmentClustersClusterOptionsOpts* options);
  // An error after sending does not show that the statement was not run, so a blind retry could
  // run it twice.
  ApiResult<V1ExecuteCommandResponse> V1EnvironmentsEnvironmentClustersClusterCommandPost(
      const RequestContext* ctx, const std::string& cluster, const std::string& environment,
      const std::string& authorization, const V1RunSql& body,
      const V1EnvironmentsEnvironmentClustersClusterCommandPostOpts* options);
  // Takes no ids, unlike the POST on the same path.
  ApiResult<FreeFormObject> V1EnvironmentsEnvironmentClustersClusterCommandOptions(
      const RequestContext* ctx, const std::string& authorization,
      const V1EnvironmentsEnvironmentClustersClusterCommandOptionsOpts* options);
  // The order is cluster, environment, command: the first two as in the cluster operations, then
  // the id of the command.
  ApiResult<V1CheckCommandResponse> V1EnvironmentsEnvironmentClustersClusterCommandCommandGet(
      const RequestContext* ctx, const std::string& cluster, const std::string& environment,
      const std::string& command, const std::string& authorization,
      const V1EnvironmentsEnvironmentClustersClusterCommandCommandGetOpts* options);
  // Takes no ids either, although the GET on this path takes three.
  ApiResult<FreeFormObject> V1EnvironmentsEnvironmentClustersClusterCommandCommandOptions(
      const RequestContext* ctx, const std::string& authorization,
      const V1EnvironmentsEnvironmentClustersClusterCommandCommandOptionsOpts* options);

  // ---- Licences, defaults and service information ----
  ApiResult<std::vector<V1LicenseResponse>> V1LicensesGet(const RequestContext* ctx, const std::string& authorization,
                                                          const V1LicensesGetOpts* options);
  // Gives the new record as a V1LicenseResponse, the same type as V1LicensesLicenseGet.
  ApiResult<V1LicenseResponse> V1LicensesPost(const RequestContext* ctx, const std::string& authorization,
                                              const V1LicenseCreate& body, const V1LicensesPostOpts* options);
  ApiResult<FreeFormObject> V1LicensesOptions(const RequestContext* ctx, const std::string& authorization,
                                              const V1LicensesOptionsOpts* options);
  // `license` becomes a single path segment, so it is an id and not the text of a path.
  ApiResult<V1LicenseResponse> V1LicensesLicenseGet(const RequestContext* ctx, const std::string& license,
                                                    const std::string& authorization,
                                                    const V1LicensesLicenseGetOpts* options);
  // On success `value` holds whatever object the service answered with, as a FreeFormObject.
  ApiResult<FreeFormObject> V1LicensesLicenseDelete(const RequestContext* ctx, const std::string& license,
                                                    const std::string& authorization,
                                                    const V1LicensesLicenseDeleteOpts* options);
  ApiResult<FreeFormObject> V1LicensesLicenseOptions(const RequestContext* ctx, const std::string& license,
                                                     const std::string& authorization,
                                                     const V1LicensesLicenseOptionsOpts* options);
  // Its failures carry an Error model for 401, 403 and 500; other statuses leave just the status
  // text and raw body.
  ApiResult<V1DefaultsResponse> V1DefaultsGet(const RequestContext* ctx, const std::string& authorization,
                                              const V1DefaultsGetOpts* options);
  ApiResult<FreeFormObject> V1DefaultsOptions(const RequestContext* ctx, const std::string& authorization,
                                              const V1DefaultsOptionsOpts* options);
  // Takes neither credentials nor options, so it can be called before a token is at hand. A 500 is
  // reported as an error, with the Error model if the body can be decoded.
  ApiResult<Health200> HealthGet(const RequestContext* ctx);
  // Needs an `authorization` value, which HealthGet does not, and takes no options.
  ApiResult<FreeFormObject> HealthOptions(const RequestContext* ctx, const std::string& authorization);
  // Sends no "Authorization" value, not even from an APIKey in the context.
  ApiResult<FreeFormObject> DocumentationGet(const RequestContext* ctx);
};

}  // namespace apiclient
