// Fuzzes what any loopback client can send the local service: request bodies
// read against the tables of the service's own records.
//
// Property beyond "no crash": a body that is accepted, written back from what
// was read, is accepted again and reads the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tools/orv_local/body_rules.h"
#include "tools/orv_local/records.h"

namespace {

using orv::local::Body;
using orv::local::FieldKind;
using orv::local::FieldRule;

nlohmann::json Written(const Body& body, std::span<const FieldRule> rules) {
  nlohmann::json out = nlohmann::json::object();
  for (const FieldRule& rule : rules) {
    if (!body.Has(rule.key)) continue;
    switch (rule.kind) {
      case FieldKind::kText: out[rule.key] = body.Text(rule.key); break;
      case FieldKind::kInteger: out[rule.key] = body.Integer(rule.key); break;
      case FieldKind::kFlag: out[rule.key] = body.Flag(rule.key); break;
    }
  }
  return out;
}

void ReadTwice(const std::string& text, std::span<const FieldRule> rules) {
  auto body = Body::Parse(text, rules);
  if (!body.ok()) return;
  const nlohmann::json written = Written(*body, rules);
  auto again = Body::Parse(written.dump(), rules);
  if (!again.ok()) __builtin_trap();
  if (Written(*again, rules) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: ReadTwice(text, orv::local::kEnvironmentFields); break;
    case 1: ReadTwice(text, orv::local::kLicenseFields); break;
    case 2: ReadTwice(text, orv::local::kClusterFields); break;
    case 3: ReadTwice(text, orv::local::kClusterChangeFields); break;
    default: ReadTwice(text, orv::local::kCommandFields); break;
  }
  return 0;
}
