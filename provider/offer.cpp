/*
 * Reads the service's offer at most once per cache and keeps the outcome, success or failure, for
 * later callers.
 */
#include "provider/offer.h"

#include "base/log.h"
#include "provider/service_call.h"

namespace provider {

const std::optional<Offer>& OfferCache::Get(const ConfiguredProvider& config) {
  // Held during the request as well, so concurrent plans wait here and then find asked_ set.
  std::lock_guard<std::mutex> lock(mutex_);
  if (asked_) return offer_;
  // Set before the call: after a failed read, later callers get the empty optional at once.
  asked_ = true;
  // A plan has no Stop of its own to watch: the read's retries bound it.
  auto answer = Reported(Invoke(config, ReadCall{}, &Api::V1DefaultsGet));
  if (!answer.ok()) {
    orv::log::Print("[WARN] The service's offer (" + std::string(kOfferSource) + ") could not be read (" +
                    answer.error().message() +
                    "): plans do not check database versions and instance types; the service checks them at apply");
    return offer_;
  }
  offer_ = Offer{std::move(answer->value.Vertica.Versions), std::move(answer->value.Aws.InstanceTypes)};
  for (const OfferList& list : {kOfferedVersions, kOfferedInstanceTypes}) {
    if ((*offer_.*list.values).empty()) {
      orv::log::Print("[WARN] The service's offer (" + std::string(kOfferSource) + ") lists no " + list.name +
                      ": plans do not check them; the service checks them at apply");
    }
  }
  // The reference stays usable after the lock is released, since offer_ is not written again once
  // asked_ is set and the read has ended.
  return offer_;
}

}  // namespace provider
