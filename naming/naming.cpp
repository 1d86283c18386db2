/*
 * Turns the provider name into an upper-case and a lower-case prefix, builds the pair once, and
 * hands out references to it that stay valid until static destruction.
 */
#include "naming/naming.h"

#include <cctype>

namespace naming {

Prefixes DerivePrefixes(std::string_view providerName) {
  std::string base(providerName);
  for (char& c : base) {
    if (c == '-') c = '_';
  }
  Prefixes p;
  for (char c : base) {
    // The cast is needed because toupper and tolower are undefined for a negative char.
    p.env.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    p.type.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  p.env.push_back('_');
  p.type.push_back('_');
  return p;
}

namespace {
const Prefixes& Derived() {
  // A function-local static is also ready for callers that run during another file's static
  // initialisation.
  static const Prefixes prefixes = DerivePrefixes(ProviderName);
  return prefixes;
}
// Derive at start-up, before any thread exists.
[[maybe_unused]] const Prefixes& kInitialised = Derived();
}  // namespace

const std::string& EnvPrefix() { return Derived().env; }
const std::string& TypePrefix() { return Derived().type; }

}  // namespace naming
