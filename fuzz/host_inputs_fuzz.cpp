// Fuzzes what users and the host hand the plugin as text: durations written in
// `timeouts` blocks, and the launch environment's protocol versions and host
// certificate.
//
// Properties beyond "no crash": a duration that parses prints and parses to
// the same value; the negotiated version is always one the plugin speaks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "framework/handshake_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto parsed = orv::ParseDuration(input);
      if (parsed.ok()) {
        const std::string printed = orv::FormatDuration(*parsed);
        auto again = orv::ParseDuration(printed);
        if (!again.ok() || *again != *parsed) __builtin_trap();
      }
      break;
    }
    case 1: {
      const std::string versions(input);  // may hold NULs: the variable ends at the first
      const int version = orv::tf::NegotiateProtocolVersion(versions.c_str());
      if (version != 5 && version != 6) __builtin_trap();
      break;
    }
    default:
      (void)orv::tf::CheckHostCertificate(input);
      break;
  }
  return 0;
}
