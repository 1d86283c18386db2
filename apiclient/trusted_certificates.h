// Where the trusted certificate authorities are, found as the Go runtime
// finds them: a static plugin carries no distribution's default paths.
#pragma once

#include <functional>
#include <string>

namespace apiclient {

struct TrustedCertificates {
  std::string file;       // a PEM bundle; empty: none
  std::string directory;  // a directory of hashed certificates; empty: none
};

// SSL_CERT_FILE, else the first bundle that exists of those that Debian,
// Ubuntu, Fedora, RHEL, openSUSE and Alpine install; SSL_CERT_DIR (its first
// entry), else the first certificate directory that exists.
TrustedCertificates FindTrustedCertificates(const std::function<bool(const std::string&)>& exists,
                                            const std::function<const char*(const char*)>& variable);

// The same, on this machine's files and environment.
TrustedCertificates FindTrustedCertificates();

}  // namespace apiclient
