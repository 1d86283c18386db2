// One HTTP request to a test's service, for tests that talk to it directly.
#pragma once

#include <httplib.h>

#include <string>

namespace orv::test_support {

struct HttpAnswer {
  int status = -1;  // -1: no answer (connection failed or cut)
  std::string body;
  httplib::Headers headers;
};

// `path` is sent exactly as written; a non-empty body goes as JSON unless the
// headers name another Content-Type. Over https the service's certificate is
// checked against `ca_cert`.
HttpAnswer HttpCall(const std::string& base_url, const std::string& method, const std::string& path,
                    const httplib::Headers& headers = {}, const std::string& body = "",
                    const std::string& ca_cert = "");

}  // namespace orv::test_support
