#include "tests/support/http.h"

namespace orv::test_support {

HttpAnswer HttpCall(const std::string& base_url, const std::string& method, const std::string& path,
                    const httplib::Headers& headers, const std::string& body, const std::string& ca_cert) {
  httplib::Client client(base_url);
  if (!ca_cert.empty()) {
    client.set_ca_cert_path(ca_cert.c_str());
    client.enable_server_certificate_verification(true);
  }
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  client.set_url_encode(false);
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.headers = headers;
  request.body = body;
  if (!body.empty() && !request.has_header("Content-Type")) {
    request.set_header("Content-Type", "application/json");
  }
  HttpAnswer answer;
  auto result = client.send(request);
  if (!result) return answer;
  answer.status = result->status;
  answer.body = result->body;
  answer.headers = result->headers;
  return answer;
}

}  // namespace orv::test_support
