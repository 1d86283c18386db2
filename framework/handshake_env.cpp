#include "framework/handshake_env.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace orv::tf {

int NegotiateProtocolVersion(const char* hostVersions) {
  int best = 0;
  if (hostVersions) {
    std::stringstream list(hostVersions);
    std::string item;
    while (std::getline(list, item, ',')) {
      int v = std::atoi(item.c_str());
      if ((v == 5 || v == 6) && v > best) best = v;
    }
  }
  return best == 0 ? 5 : best;
}

Status CheckHostCertificate(std::string_view pem) {
  const Error garbled("PLUGIN_CLIENT_CERT is not a PEM certificate");
  if (pem.size() > INT_MAX) return garbled;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!in) return garbled;
  int certificates = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    X509_free(cert);
    ++certificates;
  }
  // The loop ends at the end of the text (no PEM start line left) or at a
  // broken block; only the first is a clean ending.
  const unsigned long last = ERR_peek_last_error();
  const bool cleanEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (certificates == 0 || !cleanEnd) return garbled;
  return Ok();
}

}  // namespace orv::tf
