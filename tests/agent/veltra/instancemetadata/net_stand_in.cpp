// Used only while the transport library (kv_net) is not in the tree: the few value-type
// members of net/http.h that the metadata client calls, so that its unit tests (which send
// through a fake dispatcher) link. CMake drops this file as soon as kv_net exists.
#include <algorithm>
#include <cctype>

#include "net/http.h"

namespace net {
namespace {
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (Same(k, name)) return v;
  }
  return std::nullopt;
}
void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}
void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return Same(f.first, name); });
}

std::string Request::URL() const { return scheme + "://" + host + target; }

base::Result<Request> NewRequest(std::string method, std::string_view url) {
  Request r;
  r.method = std::move(method);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::Fail(base::Error("missing scheme"));
  r.scheme = std::string(url.substr(0, sep));
  if (r.scheme != "http" && r.scheme != "https") return base::Fail(base::Error("unsupported scheme"));
  std::string_view rest = url.substr(sep + 3);
  const auto slash = rest.find('/');
  r.host = std::string(rest.substr(0, slash));
  if (r.host.empty() || r.host.find_first_of(" @#") != std::string::npos) return base::Fail(base::Error("bad host"));
  r.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  return r;
}

}  // namespace net
