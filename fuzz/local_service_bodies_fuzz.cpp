// Fuzzes what any loopback client can send the local service: request bodies
// read against the tables of the service's own records, and (first byte's top
// bit set) the bytes of a request as its framing is followed on arrival.
//
// Properties beyond "no crash": a body that is accepted, written back from what
// was read, is accepted again and reads the same; a head or a chunked body
// read in two parts, wherever they split, is taken as when read at once.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "tools/orv_local/body_rules.h"
#include "tools/orv_local/framing.h"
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

// Feeds `bytes` whole and in two parts split at `split`; both must take the same.
template <typename Scanner, typename Feed>
void SplitAlike(std::string bytes, size_t split, Scanner whole, Scanner parts, Feed feed) {
  std::string copy = bytes;
  const size_t taken = feed(whole, bytes.data(), bytes.size());
  if (taken > bytes.size()) __builtin_trap();
  split = std::min(split, copy.size());
  size_t parts_taken = feed(parts, copy.data(), split);
  if (parts_taken == split) parts_taken += feed(parts, copy.data() + split, copy.size() - split);
  if (parts_taken != taken || parts.state() != whole.state() || copy != bytes) __builtin_trap();
}

void FollowFraming(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t split = data[1];
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  SplitAlike(bytes, split, orv::local::HeadScanner(512), orv::local::HeadScanner(512),
             [](orv::local::HeadScanner& scanner, char* at, size_t n) { return scanner.Feed(at, n); });
  SplitAlike(bytes, split, orv::local::ChunkedFraming(256, 128), orv::local::ChunkedFraming(256, 128),
             [](orv::local::ChunkedFraming& framing, char* at, size_t n) { return framing.Feed(at, n); });
  orv::local::ParseHead(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x80) {
    FollowFraming(data, size);
    return 0;
  }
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
