// What the service offers new clusters (GET /v1/defaults): read once per
// provider configuration, when a plan first needs it, so that a value not on
// offer is refused at plan rather than by the service at apply.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace provider {

struct ConfiguredProvider;

struct Offer {
  std::vector<std::string> verticaVersions;
  std::vector<std::string> awsInstanceTypes;
};

// One list of the offer, with the name that messages give it.
struct OfferList {
  std::vector<std::string> Offer::*values;
  const char* name;
};
inline constexpr OfferList kOfferedVersions{&Offer::verticaVersions, "database versions"};
inline constexpr OfferList kOfferedInstanceTypes{&Offer::awsInstanceTypes, "AWS instance types"};

// One provider configuration's offer. Plans of many clusters at once share
// one request: the first asks, the others wait for its answer.
class OfferCache {
 public:
  // The offer; nullopt when it could not be read, which is logged once and
  // leaves the checks to the service.
  const std::optional<Offer>& Get(const ConfiguredProvider& config);

 private:
  std::mutex mutex_;
  bool asked_ = false;
  std::optional<Offer> offer_;
};

// Where the offer comes from, for the messages that quote it.
inline constexpr const char* kOfferSource = "GET /v1/defaults";

}  // namespace provider
