/*
 * Carries out the outcome once an object is known to be gone at the service: a refresh forgets it
 * with a warning, a delete counts as done. Neither function checks the evidence, which goes into
 * the messages only. RefreshFailed and DeleteFailed call them after a 404 and a list without the
 * object, and other callers must confirm as much first.
 */
#include "provider/gone.h"

#include "base/log.h"

namespace provider {

namespace {

std::string Named(const orv::tf::Instance& instance, const std::string& id) {
  return instance.TypeName() + " \"" + id + "\"";
}

}  // namespace

orv::tf::Diagnostics GoneOutsideTerraform(orv::tf::Instance& instance, const std::string& id,
                                          std::string_view evidence) {
  // Built before the id is cleared, because `id` is a reference and may refer to the instance's
  // own.
  const std::string object = Named(instance, id);
  instance.SetId("");
  orv::log::Print("[WARN] " + object + " is gone at the service (" + std::string(evidence) +
                  "): it is removed from the state");
  orv::tf::Diagnostics diagnostics;
  diagnostics.addWarning("Object deleted outside Terraform",
                         "The " + object + " no longer exists at the service (" + std::string(evidence) +
                             "): it was deleted outside Terraform. It is removed from the Terraform state, and "
                             "a plan that still declares it will create it again.");
  return diagnostics;
}

void LogDeletedAlready(const orv::tf::Instance& instance, std::string_view evidence) {
  orv::log::Print("[INFO] " + Named(instance, instance.Id()) + " is gone at the service already (" +
                  std::string(evidence) + "): its deletion is done");
}

}  // namespace provider
