/*
 * Finds a certificate bundle file and a certificate directory, each on its own: an environment
 * variable comes first, then the first known path that the probe accepts. The search reaches files
 * and variables only through the two functions passed in, and the overload without arguments
 * supplies the real ones.
 */
#include "apiclient/trusted_certificates.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

namespace apiclient {
namespace {

// The Go runtime's list, in its order.
constexpr std::array<const char*, 6> kBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                            // openSUSE
    "/etc/pki/tls/cacert.pem",                           // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // CentOS, RHEL 7 and later
    "/etc/ssl/cert.pem",                                 // Alpine
};
constexpr std::array<const char*, 2> kCertificateDirectories = {
    "/etc/ssl/certs",      // SLES
    "/etc/pki/tls/certs",  // Fedora, RHEL
};

std::string Variable(const std::function<const char*(const char*)>& variable, const char* name) {
  // The lookup returns null for an unset variable; both unset and empty end as "", so the defaults
  // apply to either.
  const char* value = variable(name);
  return value ? value : "";
}

}  // namespace

TrustedCertificates FindTrustedCertificates(const std::function<bool(const std::string&)>& exists,
                                            const std::function<const char*(const char*)>& variable) {
  TrustedCertificates found;
  // A path from the variable is taken as it is, without asking exists.
  found.file = Variable(variable, "SSL_CERT_FILE");
  if (found.file.empty()) {
    for (const char* path : kBundleFiles) {
      if (exists(path)) {
        found.file = path;
        break;
      }
    }
  }
  // SSL_CERT_DIR may list several, separated by colons; OpenSSL takes one here.
  const std::string directories = Variable(variable, "SSL_CERT_DIR");
  found.directory = directories.substr(0, directories.find(':'));
  // The defaults need the whole variable to be empty. With ":/b" the first entry is empty but the
  // variable is not, so the directory stays empty.
  if (found.directory.empty() && directories.empty()) {
    for (const char* path : kCertificateDirectories) {
      if (exists(path)) {
        found.directory = path;
        break;
      }
    }
  }
  return found;
}

TrustedCertificates FindTrustedCertificates() {
  return FindTrustedCertificates([](const std::string& path) { return access(path.c_str(), R_OK) == 0; },
                                 [](const char* name) { return std::getenv(name); });
}

}  // namespace apiclient
