/*
 * Turns a status code into its display name, and falls back to showing the number when the code
 * has none.
 */
#include "cluster_status/cluster_status.h"

namespace cluster_status {

std::string ClusterStatus::String() const {
  switch (code_) {
    case Scheduled: return "SCHEDULED";
    case Completed: return "COMPLETED";
    case Ready: return "READY";
    case Failed: return "FAILED";
    case Destroyed: return "DESTROYED";
    default: return "ClusterStatus(" + std::to_string(code_) + ")";
  }
}

}  // namespace cluster_status
