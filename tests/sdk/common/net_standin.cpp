// Stand-in for the transport's non-network parts (header map, dumps) while the transport is
// not in the tree; the real HTTPClient here always fails. Linked only when kv_net is absent.
#include <strings.h>

#include <fmt/format.h>

#include "net/http.h"

namespace net {
namespace {
// Comparing sizes first rules out prefix matches and bounds the read, which matters because a
// string_view need not end in a null byte.
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (Same(n, name)) return v;
  }
  return std::nullopt;
}

// The first match is overwritten where it stands and later duplicates are erased, so A:1, B:2, a:3
// after Set("a", "9") becomes a:9, B:2. A name not found is appended.
void Headers::Set(std::string name, std::string value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (Same(it->first, name)) {
      it->first = std::move(name);
      it->second = std::move(value);
      for (auto j = it + 1; j != fields_.end();) {
        // By now name has been moved from, so the remaining entries are compared with the stored
        // copy.
        j = Same(j->first, it->first) ? fields_.erase(j) : j + 1;
      }
      return;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
}

// Duplicates are kept in order of arrival, and Get returns the first of them.
void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return Same(f.first, name); });
}

std::string Request::URL() const { return scheme + "://" + host + target; }

base::Result<Request> NewRequest(std::string method, std::string_view url) {
  Request r;
  r.method = std::move(method);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return base::Fail("no scheme");
  r.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find('/');
  r.host = std::string(rest.substr(0, slash));
  r.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  return r;
}

struct HTTPClient::Impl {
  TransportOptions options;
};
HTTPClient::HTTPClient(TransportOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }
HTTPClient::~HTTPClient() = default;
base::Result<Response> HTTPClient::Do(const Request&) {
  // The kind lets callers recognise a transport failure without matching the message text.
  return base::Fail(base::Error("transport not available in this build").WithKind(std::string(kTransportError)));
}
TransportOptions HTTPClient::options() const { return impl_->options; }
void HTTPClient::SetOptions(TransportOptions options) { impl_->options = options; }

std::string DumpRequest(const Request& request, bool with_body, const std::vector<std::string>& masked) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, request.target, request.host);
  for (const auto& [n, v] : request.headers.fields()) {
    // Masked names match in any case; the header name is still printed and its value becomes ****.
    bool mask = false;
    for (const auto& m : masked) mask = mask || Same(m, n);
    out += fmt::format("{}: {}\r\n", n, mask ? std::string("****") : v);
  }
  out += "\r\n";
  if (with_body) out += request.body;
  return out;
}

std::string DumpResponse(const Response& response, bool with_body) {
  std::string out = response.status_line + "\r\n";
  for (const auto& [n, v] : response.headers.fields()) out += fmt::format("{}: {}\r\n", n, v);
  out += "\r\n";
  if (with_body) out += response.body;
  return out;
}

}  // namespace net
