// The API client and its request pipeline: prepareRequest builds a request,
// callAPI sends it, decode reads the answer into a record. Also the body
// encoding, content-type and parameter helpers the operations use, and the
// error value of a failed operation.
#pragma once

#include <chrono>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apiclient/api_default.h"
#include "apiclient/codec.h"
#include "apiclient/configuration.h"
#include "apiclient/http_client.h"
#include "base/result.h"

namespace apiclient {

// Query and form values: a key to its values in order.
using Values = std::map<std::string, std::vector<std::string>>;

// ---- Error value ------------------------------------------------------------------

// The error of an operation whose answer was a failure status or could not be
// read. It travels as the typed detail of an orv::Error:
//   if (auto* e = err.detailAs<GenericOpenAPIError>()) ...
struct GenericOpenAPIError : orv::ErrorDetail {
  GenericOpenAPIError() = default;
  GenericOpenAPIError(std::string body, std::string error, std::string status, std::string contentType)
      : body(std::move(body)), error(std::move(error)), status(std::move(status)), contentType(std::move(contentType)) {}

  std::string body;   // the raw answer body
  std::string error;  // the status text, or the decoding error's text
  std::optional<::apiclient::Error> model;  // the decoded Error record of a status the operation knows
  std::string status;       // the answer's status text ("400 Bad Request")
  std::string contentType;  // the answer's Content-Type, as sent
  bool undecodable = false;  // `error` is the decoding error's text

  // The error's text with the answer's status and content type, for a body
  // that could not be read: "undefined response type (answer: 400 Bad
  // Request, text/html)". Other errors are their text alone.
  std::string Explained() const;

  const std::string& Error() const { return error; }
  const std::string& Body() const { return body; }
  const std::optional<::apiclient::Error>& Model() const { return model; }

  orv::Error ToError() const { return orv::Error(error, *this); }
};

// ---- Content types --------------------------------------------------------------------

// A media-type test that matches anywhere in the text, in any letter case.
class ContentPattern {
 public:
  enum class Kind { Json, Xml };
  constexpr explicit ContentPattern(Kind kind) : kind_(kind) {}
  bool MatchString(std::string_view contentType) const;

 private:
  Kind kind_;
};

// application/json or text/json, also as application/vnd.<name>+json.
inline constexpr ContentPattern jsonContentPattern{ContentPattern::Kind::Json};
// application/xml or text/xml.
inline constexpr ContentPattern xmlContentPattern{ContentPattern::Kind::Xml};

// ---- Bodies ---------------------------------------------------------------------------

// A request body: a view of the caller's value that knows its kind and how to
// encode it. The value must outlive the call it is passed to.
class Body {
 public:
  enum class Kind { Stream, Bytes, Text, Record, List, Map, Scalar };

  static Body Stream(std::istream& in) {
    Body b(Kind::Stream, &in);
    b.reference_ = true;
    return b;
  }
  static Body Bytes(std::span<const char> bytes) {
    Body b(Kind::Bytes, nullptr);
    b.bytes_ = std::string_view(bytes.data(), bytes.size());
    return b;
  }
  static Body Text(std::string_view text) {
    Body b(Kind::Text, nullptr);
    b.bytes_ = text;
    return b;
  }

  // A record, list, map, number or flag; a pointer counts as a reference to
  // the value (a reference to a text is still written as the text).
  template <class T>
  static Body Of(const T& value) {
    if constexpr (std::is_pointer_v<T>) {
      Body b = Of(*value);
      b.reference_ = true;
      return b;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return Text(value);
    } else {
      Body b(KindOf<T>(), &value);
      b.json_ = [](std::string& out, const void* v) -> orv::Status {
        auto text = ToJson(*static_cast<const T*>(v));
        if (!text.ok()) return std::move(text).takeError();
        out = std::move(*text);
        return orv::Ok();
      };
      b.xml_ = [](std::string& out, const void* v) -> orv::Status {
        auto text = codec::ToXml(*static_cast<const T*>(v));
        if (!text.ok()) return std::move(text).takeError();
        out = std::move(*text);
        return orv::Ok();
      };
      return b;
    }
  }

  Kind kind() const { return kind_; }
  bool isReference() const { return reference_; }
  std::string_view bytes() const { return bytes_; }
  std::istream* stream() const { return static_cast<std::istream*>(const_cast<void*>(value_)); }
  orv::Status writeJson(std::string& out) const { return json_(out, value_); }
  orv::Status writeXml(std::string& out) const { return xml_(out, value_); }

 private:
  using Encoder = orv::Status (*)(std::string&, const void*);

  Body(Kind kind, const void* value) : kind_(kind), value_(value) {}

  template <class T>
  static constexpr Kind KindOf() {
    if constexpr (Record<T>) return Kind::Record;
    else if constexpr (codec::IsVector<T>::value) return Kind::List;
    else if constexpr (std::is_same_v<T, FreeFormObject> || std::is_same_v<T, std::map<std::string, std::string>>)
      return Kind::Map;
    else return Kind::Scalar;
  }

  Kind kind_;
  const void* value_;
  bool reference_ = false;
  std::string_view bytes_;
  Encoder json_ = nullptr;
  Encoder xml_ = nullptr;
};

// Encodes a body for the content type; an empty result is an error.
orv::Result<std::string> setBody(const Body& body, std::string_view contentType);

// The media type that a body of this kind is sent as.
std::string detectContentType(const Body& body);

// ---- Multipart forms --------------------------------------------------------------------

class MultipartWriter {
 public:
  MultipartWriter();  // with a random boundary
  const std::string& Boundary() const { return boundary_; }
  std::string FormDataContentType() const { return "multipart/form-data; boundary=" + boundary_; }
  void WriteField(std::string_view name, std::string_view value);
  void WriteFile(std::string_view field, std::string_view fileName, std::string_view content);
  // Writes the closing boundary and gives the whole form.
  std::string Close();

 private:
  void beginPart(std::string_view headers);

  std::string boundary_;
  std::string out_;
};

// Adds the file at `path` as a file part named `fieldName`.
orv::Status addFile(MultipartWriter& writer, std::string_view fieldName, const std::string& path);

// ---- Parameters and headers -----------------------------------------------------------------

// A point in time with the offset from UTC in which to write it.
struct ZonedTime {
  std::chrono::sys_seconds time;
  std::chrono::minutes offset{0};
};

std::string FormatListParameter(std::string defaultText, std::string_view collectionFormat);
std::string FormatTimeParameter(const ZonedTime& t);

// A parameter's text: lists joined by the collection format's separator
// ("csv" ",", "ssv" " ", "tsv" tab, "pipes" "|", otherwise none), times in
// RFC 3339 (whole seconds), anything else in its default text form.
template <class T>
std::string parameterToString(const T& value, std::string_view collectionFormat) {
  if constexpr (codec::IsVector<T>::value) {
    return FormatListParameter(Dump(value), collectionFormat);
  } else if constexpr (std::is_same_v<T, ZonedTime>) {
    return FormatTimeParameter(value);
  } else if constexpr (std::is_convertible_v<T, std::chrono::sys_seconds>) {
    return FormatTimeParameter(ZonedTime{value});
  } else {
    return Dump(value);
  }
}

// "application/json" when offered, otherwise the offers joined by ",".
std::string selectHeaderAccept(const std::vector<std::string>& accepts);
// "application/json" when offered, otherwise the first offer.
std::string selectHeaderContentType(const std::vector<std::string>& contentTypes);
// Whether `needle` is in `haystack`, ignoring letter case.
bool contains(const std::vector<std::string>& haystack, std::string_view needle);

// Escapes a query component: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);
// Values in the standard form encoding, keys sorted: "a=1&a=2&b=x+y".
std::string EncodeQuery(const Values& values);

// ---- Decoding -----------------------------------------------------------------------------

// Reads an answer body into `target`: an empty body leaves it untouched, a
// text target takes the body as it is, XML and JSON bodies are read by the
// record's fields; any other content type is "undefined response type".
template <class T>
orv::Status decode(T& target, std::string_view body, std::string_view contentType) {
  if (body.empty()) return orv::Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    target = std::string(body);
    return orv::Ok();
  } else {
    if (xmlContentPattern.MatchString(contentType)) return codec::FromXml(body, target);
    if (jsonContentPattern.MatchString(contentType)) return codec::FromJson(body, target);
    return orv::Error("undefined response type");
  }
}

// The error of an answer with a failure status. When the operation declares
// that status, the body is read as the service's error record; a body that is
// not one is reported as it came.
orv::Error FailureAnswer(const std::string& body, const std::string& status, const std::string& contentType,
                         bool declaredStatus);

// ---- The client ----------------------------------------------------------------------------

// What callAPI gives: the response when one was received, and an error.
struct CallResult {
  std::shared_ptr<ApiResponse> response;
  std::optional<orv::Error> error;
};

class APIClient {
 public:
  // Prefer NewAPIClient, which also supplies the default HTTP client.
  explicit APIClient(std::shared_ptr<Configuration> cfg);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // The operations, each reaching this client (and its configuration).
  DefaultApiService DefaultApi;

  void ChangeBasePath(const std::string& path) { cfg_->BasePath = path; }
  // The configuration itself; changes act on all later requests, so make
  // them before the client is shared between threads.
  Configuration& GetConfig() const { return *cfg_; }

  // Builds the request. `headerParams` is the operation's own map and may
  // gain or change its "Content-Type".
  orv::Result<HttpRequest> prepareRequest(const RequestContext* ctx, const std::string& path,
                                          const std::string& method, const Body* body,
                                          std::map<std::string, std::string>& headerParams,
                                          const Values& queryParams, const Values& formParams,
                                          const std::string& formFileName, const std::string& fileName,
                                          std::string_view fileBytes) const;

  // Sends the request; with Debug on, request and response are logged with
  // their secrets masked.
  CallResult callAPI(const HttpRequest& request) const;

 private:
  std::shared_ptr<Configuration> cfg_;
};

// Makes a client over `cfg`, first giving `cfg` the process-wide default HTTP
// client when it has none.
std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg);

// The request and response as written on an HTTP/1.1 connection, for the debug
// log: "Authorization" and "Orv-Client-Id" values and the JSON members
// "database_master_password", "api_token" and "token" are masked.
orv::Result<std::string> DumpRequest(const HttpRequest& request);
std::string DumpResponse(const ApiResponse& response);

// A URL as the client's own parser reads it, the one that builds every
// request: scheme (lower case), host name and port as written (the port may
// be empty), and the path in escaped form. Its refusals are the exact texts
// the client gives.
struct UrlParts {
  std::string scheme;
  std::string hostname;
  std::string port;
  std::string path;
  bool hasQuery = false;
  bool hasFragment = false;
};
orv::Result<UrlParts> ReadUrl(const std::string& text);

// What makes `url` unusable as a service's address, read as requests are
// built from it, or nullopt: it must be an http or https URL with a host.
std::optional<std::string> UnusableServiceUrl(const std::string& url);

}  // namespace apiclient
