// Request and response records onto HTTP. Each record maps itself with hand-written code
// that drives a RequestMarshaller (path, query, headers, body) and reads answers through the
// response helpers below; the wire result is that of the field-descriptor rules.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "net/http.h"

namespace common {

// A new request: the path template as target and the headers Content-Length "0", Date,
// hux-client-info and Accept "*/*".
net::Request MakeDefaultHTTPRequest(std::string method, std::string path, base::Clock& clock = base::RealClock());

enum class CollectionFormat { kNone, kCSV, kMulti };

// Applies a record's fields to a request in declaration order; the first error stops the
// record's code, and nothing is sent. `Finish` writes the escaped path and the sorted query
// into the target and defaults Content-Type to "application/json".
class RequestMarshaller {
 public:
  RequestMarshaller(net::Request& request, std::string_view record_type_name);

  // A path value: replaces every "{name}" of the template, or is appended after "/". Values
  // that would change the path's shape ("", "/", ".", "..", anything with "/") are refused.
  base::Status Path(std::string_view field, std::string_view name, const std::optional<std::string>& value);
  base::Status Query(std::string_view field, std::string_view name, const std::optional<std::string>& value,
                     bool mandatory, bool omit_empty = false);
  base::Status QueryList(std::string_view field, std::string_view name,
                         const std::optional<std::vector<std::string>>& value, CollectionFormat format, bool mandatory,
                         bool omit_empty = false);
  // "hux-request-id" and "hux-client-request-id" left absent get a generated identifier.
  base::Status Header(std::string_view field, std::string_view name, std::optional<std::string> value, bool mandatory);
  base::Status HeaderCollection(std::string_view field, std::string_view prefix,
                                const std::optional<std::map<std::string, std::string>>& value, bool mandatory);
  // The JSON body (bytes per MarshalJSON), with its length and Content-Type.
  base::Status JSONBody(std::string_view field, const nlohmann::json& value);
  base::Status BinaryBody(std::string_view field, std::string bytes);
  base::Status Finish();

 private:
  void BodyAlreadySet(std::string_view field);
  net::Request& request_;
  std::string record_;
  std::string path_;
  std::map<std::string, std::vector<std::string>> query_;
  bool body_set_ = false;
};

// JSON text: object members in ascending byte order, no blanks, "<" ">" "&" U+2028 U+2029
// escaped, invalid UTF-8 as U+FFFD, floats in the shortest exact form.
std::string MarshalJSON(const nlohmann::json& value);
// Query text of collected keys: sorted, form-encoded, joined by "&".
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values);

// Value-to-text forms for path, query and header values.
std::string FormatFloat(double v);

// Response side.
// The first value of a header; nullopt (with the debug line) when missing or empty.
std::optional<std::string> ResponseHeader(const net::Response& response, std::string_view name);
// Every header whose lower-cased name starts with `prefix`: name without prefix to value.
std::map<std::string, std::string> ResponseHeaderCollection(const net::Response& response, std::string_view prefix);
// The body as one JSON value; an empty body or trailing data is an error.
base::Result<nlohmann::json> ParseJSONBody(const net::Response& response);
// A member of a JSON object: the exact key, else the first matching ignoring case.
const nlohmann::json* JSONMember(const nlohmann::json& object, std::string_view key);
// Reads a text member (absent or null leaves `out` unchanged); a wrong type is an error.
base::Status ReadJSONString(const nlohmann::json& object, std::string_view key, std::optional<std::string>& out);
base::Status ReadJSONString(const nlohmann::json& object, std::string_view key, std::string& out);

}  // namespace common
