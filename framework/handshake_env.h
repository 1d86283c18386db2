// What the host's launch environment tells the plugin, read without trusting it.
#pragma once

#include <string_view>

#include "base/result.h"

namespace orv::tf {

// The highest protocol version that both sides speak, from the host's
// comma-separated list (PLUGIN_PROTOCOL_VERSIONS); 5 when there is none (the
// host then reports it).
int NegotiateProtocolVersion(const char* hostVersions);

// Whether the host's certificate (PLUGIN_CLIENT_CERT) holds one or more PEM
// certificates and no broken one, so that a garbled value is reported as such
// instead of as a failure deep in the TLS layer.
Status CheckHostCertificate(std::string_view pem);

}  // namespace orv::tf
