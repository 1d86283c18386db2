// Waiting for an event that a test can only look at, not be told of.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace orv::test_support {

// Looks at `happened` until it holds or `limit` passes; whether it held. The
// short pause is between looks only: the order comes from the event.
inline bool WaitUntil(const std::function<bool()>& happened, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (happened()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orv::test_support
