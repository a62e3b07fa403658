// The agent's one HTTP/1.1 client (libcurl underneath), shared by the metadata client, the
// identity downloads, the region lookup and the control-plane client. It sends exactly the
// request it is given: the target is not re-encoded, the Host header is the request's host,
// the body length is the body's, and no header is added beyond what libcurl must send. It
// never reads proxy settings from the environment unless asked, never follows a redirect and
// always verifies TLS peers and host names.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace net {

// Header fields in the order they are sent. Names are compared ignoring letter case.
class Headers {
 public:
  // The first value of `name`, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // Replaces every field of that name with one field (placed where the first one was).
  void Set(std::string name, std::string value);
  // Appends a field, keeping any of the same name.
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // Appends `sep` and `more` to the value of the last field (a folded continuation line);
  // nothing when there is no field. Amortised constant per byte.
  void AppendToLast(std::string_view sep, std::string_view more);
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string scheme = "http";  // "http" or "https"
  std::string host;             // host[:port] as it goes in the Host header
  std::string target = "/";     // path and query exactly as sent on the request line
  Headers headers;
  std::string body;

  // scheme://host + target
  std::string URL() const;
};

// Splits an absolute http(s) URL into scheme (lower case), host and target (path, "/" when
// empty, then "?query"). Refuses a method that is not an HTTP token, user information,
// fragments, other schemes, characters a host cannot hold and a port outside 1..65535.
base::Result<Request> NewRequest(std::string method, std::string_view url);

struct Response {
  int status = 0;
  std::string status_line;  // e.g. "HTTP/1.1 404 Not Found"
  Headers headers;
  std::string body;
};

// The kind given to errors of the exchange itself (no answer: refused, reset, timed out, TLS,
// body over the limit). A Response with any status is not an error. Their text is the method,
// the quoted URL and what failed: `GET "http://h/p": Operation timed out after ...`; it never
// holds request headers or bodies.
inline constexpr std::string_view kTransportError = "transport";

// How a client's transport behaves. The defaults are those of the metadata service: plain
// HTTP, no proxy, 10 s for the whole exchange.
struct TransportOptions {
  // Whole exchange: connect, TLS, headers and body. Zero or less means no limit.
  std::chrono::milliseconds timeout{10000};
  bool allow_http = true;
  bool allow_https = true;
  bool proxy_from_environment = false;       // only the control-plane clients may use one
  std::size_t max_body_bytes = 1024 * 1024;  // a longer answer is a transport error
  // When set: trust exactly these certificates (PEM), not the system store. Give only blocks
  // that parse: one malformed block makes the whole text unusable to the TLS layer.
  std::optional<std::string> trusted_ca_pem;
  // The system store's CA file; nullopt: the one built into libcurl. Ignored when
  // trusted_ca_pem is set (tests stand in a system store with it).
  std::optional<std::string> system_ca_file;
};

// Sends a request and gives its response, or an error.
class HTTPRequestDispatcher {
 public:
  virtual ~HTTPRequestDispatcher() = default;
  virtual base::Result<Response> Do(const Request& request) = 0;
};

// The real dispatcher. Connections are kept alive between calls; calls on one client are
// serialised. Thread-safe.
class HTTPClient : public HTTPRequestDispatcher {
 public:
  explicit HTTPClient(TransportOptions options = {});
  ~HTTPClient() override;
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Refuses, before anything is sent, a header name or value holding CR, LF or NUL (or a name
  // that is not an HTTP token), a Content-Length header that differs from the body, a Host
  // header that differs from `host`, a Transfer-Encoding header, a target holding blanks or
  // control characters, and a scheme the options do not allow; those errors have no kind.
  // Failures of the exchange itself have the kind kTransportError.
  base::Result<Response> Do(const Request& request) override;

  TransportOptions options() const;
  // Replaces the transport (trust store, limits) in place; later calls use the new one.
  void SetOptions(TransportOptions options);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a masked header value is replaced by in a dump.
inline constexpr std::string_view kDumpMask = "****";

// The request as it goes on the wire (request line, Host, the headers in order, the
// Content-Length the client adds when the caller set none, a blank line, then the body when
// `with_body`), with the values of the named headers (any letter case) replaced by kDumpMask.
std::string DumpRequest(const Request& request, bool with_body,
                        const std::vector<std::string>& masked_headers = {});
// The response as it came (status line, headers, blank line, body when `with_body`).
std::string DumpResponse(const Response& response, bool with_body);

}  // namespace net
