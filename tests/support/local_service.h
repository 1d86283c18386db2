// The local orv service for a test: on loopback, with a fresh database and
// the test's own credentials.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/orv_local/service.h"

namespace orv::test_support {

// Null (and the test failed) when the service cannot start.
inline std::unique_ptr<orv::local::Service> StartLocalService(const std::string& token, const std::string& clientId) {
  orv::local::ServiceOptions options;
  options.token = token;
  options.client_id = clientId;
  auto service = orv::local::Service::Start(options);
  EXPECT_TRUE(service.ok()) << service.error().message();
  return service.ok() ? std::move(*service) : nullptr;
}

}  // namespace orv::test_support
