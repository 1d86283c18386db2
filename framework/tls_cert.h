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

// Standard base64 without padding.
std::string Base64NoPadding(const std::string& bytes);

}  // namespace orv::tf

namespace orv::tf {

// Decodes standard base64, with or without padding.
Result<std::string> Base64Decode(const std::string& text);
// A DER certificate as PEM.
Result<std::string> DerToPem(const std::string& der);

}  // namespace orv::tf
