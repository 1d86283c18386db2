// Fuzzes what the service sends: answer bodies read into every record an
// operation decodes (as JSON or XML, by the content type), error answers as
// the provider reports them, and the lines of an answer's head.
//
// The first byte picks the reader and the record (and, for error answers,
// whether the status is declared); the second the status and content type;
// the rest is the body (or, for heads, the lines).
//
// Properties beyond "no crash": a record that decodes writes back to JSON that
// decodes to the same record; an error answer is never reported with an empty
// text; a head's header names come out canonical.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "apiclient/http_client.h"
#include "base/display_text.h"
#include "provider/api_error.h"

namespace {

using namespace apiclient;

constexpr std::string_view kContentTypes[] = {
    "application/json", "application/json; charset=utf-8", "application/vnd.orv+json", "text/json",
    "application/xml",  "text/xml; charset=utf-8",          "text/plain",               "",
};

template <class Record>
void RoundTrip(std::string_view body, std::string_view contentType) {
  Record record{};
  if (!decode(record, body, contentType).ok()) return;
  auto json = ToJson(record);
  if (!json.ok()) __builtin_trap();  // what was read can be written
  Record again{};
  if (!decode(again, *json, "application/json").ok()) __builtin_trap();
  if (!(again == record)) __builtin_trap();
  (void)ToIndentedJson(record);
  (void)Dump(record);
}

// What the host is shown of the service's text: one line, no control
// characters, valid UTF-8 (escaping it again changes nothing).
void ShownSafely(const std::string& shown) {
  for (unsigned char c : shown) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) __builtin_trap();
  }
  if (orv::EscapeControls(shown, false) != shown) __builtin_trap();
}

// The provider's report of a failure answer, decoded by the client's own code;
// `declared`: the operation declares the status, so the body is read as the
// service's error record.
void ErrorAnswer(std::string_view body, std::string_view contentType, uint8_t statusPick, bool declared) {
  static constexpr std::string_view kStatuses[] = {"400 Bad Request", "401 Unauthorized", "404 Not Found",
                                                   "409 Conflict", "500 Internal Server Error"};
  const std::string status(kStatuses[statusPick % 5]);
  const std::string reported =
      provider::unwrapAPIError(FailureAnswer(std::string(body), status, std::string(contentType), declared)).message();
  if (reported.empty()) __builtin_trap();
  ShownSafely(reported);
  if (reported.size() > 6 * orv::kShownServiceTextLimit + 256) __builtin_trap();  // cut, escapes and note
}

void Head(std::string_view lines) {
  ApiResponse response;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
    ReadHeaderLine(response, line);
    lines.remove_prefix(line.size());
  }
  for (const auto& [name, value] : response.Header) {
    if (CanonicalHeaderKey(name) != name) __builtin_trap();
  }
  ShownSafely(response.String());
  (void)response.HeaderValue("Content-Type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const std::string_view contentType = kContentTypes[data[1] % std::size(kContentTypes)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (pick % 16) {
    case 0: RoundTrip<V1EnvironmentCreate201>(body, contentType); break;
    case 1: RoundTrip<V1EnvironmentResponse>(body, contentType); break;
    case 2: RoundTrip<std::vector<V1EnvironmentResponse>>(body, contentType); break;
    case 3: RoundTrip<V1EnvironmentTokenPut200>(body, contentType); break;
    case 4: RoundTrip<V1InitResponse>(body, contentType); break;
    case 5: RoundTrip<V1ClusterResponse>(body, contentType); break;
    case 6: RoundTrip<std::vector<V1ClusterResponse>>(body, contentType); break;
    case 7: RoundTrip<V1LicenseResponse>(body, contentType); break;
    case 8: RoundTrip<std::vector<V1LicenseResponse>>(body, contentType); break;
    case 9: RoundTrip<V1ExecuteCommandResponse>(body, contentType); break;
    case 10: RoundTrip<V1CheckCommandResponse>(body, contentType); break;
    case 11: RoundTrip<V1DefaultsResponse>(body, contentType); break;
    case 12: RoundTrip<V1MasterTokenPut200>(body, contentType); break;
    case 13: RoundTrip<FreeFormObject>(body, contentType); break;
    case 14: ErrorAnswer(body, contentType, data[1], (pick & 0x80) != 0); break;
    default: Head(body); break;
  }
  return 0;
}
