// The service's REST API: routing, credentials, validation and the answers of
// every endpoint, independent of the HTTP transport.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/orv_local/admin.h"
#include "tools/orv_local/http_types.h"
#include "tools/orv_local/store.h"

namespace orv::local {

class Api {
 public:
  // `client_token` is accepted until PUT /v1/client/token replaces it; a
  // replacement stored earlier in the database wins over it.
  static Result<std::unique_ptr<Api>> Create(Store& store, Board& board,
                                             const std::string& client_token,
                                             const std::string& client_id);

  // The address written into answers that point back at the service.
  void SetBaseUrl(std::string url) { base_url_ = std::move(url); }

  Reply Handle(const Request& request);

  // True when the request may send a body: its route serves its method without
  // credentials, or it carries valid ones. Reads no body and takes no fault.
  bool Admitted(const Request& request) const;

  // True when the request carries the current client token, once.
  bool TokenValid(const Request& request) const;

  struct Call;
  using Handler = Reply (Api::*)(const Call&);

 private:
  friend struct RouteTable;
  Api(Store& store, Board& board) : store_(store), board_(board) {}

  Reply Authenticate(const Request& request) const;
  Reply FromError(const Error& error) const;

  Reply ListEnvironments(const Call& call);
  Reply CreateEnvironment(const Call& call);
  Reply EnvironmentInit(const Call& call);
  Reply GetEnvironment(const Call& call);
  Reply DeleteEnvironment(const Call& call);
  Reply RenewEnvironmentToken(const Call& call);
  Reply ListClusters(const Call& call);
  Reply CreateCluster(const Call& call);
  Reply GetCluster(const Call& call);
  Reply UpdateCluster(const Call& call);
  Reply DeleteCluster(const Call& call);
  Reply StartCommand(const Call& call);
  Reply GetCommand(const Call& call);
  Reply RenewClientToken(const Call& call);
  Reply ListLicenses(const Call& call);
  Reply CreateLicense(const Call& call);
  Reply GetLicense(const Call& call);
  Reply DeleteLicense(const Call& call);
  Reply Defaults(const Call& call);
  Reply Health(const Call& call);
  Reply Documentation(const Call& call);

  // A cluster the board has marked gone answers 404 once destroyed.
  bool Hidden(const Cluster& cluster) const;

  Store& store_;
  Board& board_;
  std::string base_url_;
  mutable std::mutex token_mutex_;
  std::string token_digest_;
  std::string client_id_;
  std::int32_t client_number_ = 1;
};

}  // namespace orv::local
