// Self-signed certificates for the plugin's automatic mutual TLS.
#pragma once

#include <string>

#include "base/result.h"

namespace orv::tf {

struct Certificate {
  std::string certificatePem;
  std::string privateKeyPem;
  std::string certificateDer;
};

// A fresh ECDSA P-256 certificate for "localhost", usable for server and client
// authentication and as its own CA, valid from 30 seconds ago for 30 years.
Result<Certificate> GenerateLocalhostCertificate(const std::string& organization);

// A DER certificate as PEM.
Result<std::string> DerToPem(const std::string& der);

}  // namespace orv::tf
