// Before main: the static plugin's "hosts" lookups use only the sources
// built into it (see framework/name_lookup.h), whatever else the machine's
// nsswitch.conf names, so glibc never tries to load a shared NSS module.
#include <nss.h>

#include <cstdio>
#include <string>

#include "framework/name_lookup.h"

namespace {

[[gnu::constructor]] void UseBuiltInHostsSources() {
  std::string text;
  if (std::FILE* file = std::fopen("/etc/nsswitch.conf", "re")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1 << 20)) text.append(buffer, n);
    std::fclose(file);
  }
  const std::string sources = orv::tf::StaticHostsLookup(text);
  __nss_configure_lookup("hosts", sources.c_str());
}

}  // namespace
