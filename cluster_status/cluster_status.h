// The status code of a cluster's latest event and its names.
#pragma once

#include <cstdint>
#include <string>

namespace cluster_status {

class ClusterStatus {
 public:
  static constexpr int64_t Scheduled = 100;
  static constexpr int64_t Completed = 200;
  static constexpr int64_t Ready = 500;
  static constexpr int64_t Failed = 800;
  static constexpr int64_t Destroyed = 900;

  constexpr explicit ClusterStatus(int64_t code) : code_(code) {}
  constexpr int64_t code() const { return code_; }

  // "READY" for 500; "ClusterStatus(300)" for a code without a name.
  std::string String() const;

 private:
  int64_t code_;
};

}  // namespace cluster_status
