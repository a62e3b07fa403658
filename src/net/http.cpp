#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/goformat.h"
#include "base/outside.h"

namespace net {
namespace {

// Folds ASCII letters only, so the result does not depend on the process locale. The sizes are
// compared first because this form of std::equal reads as many bytes from b as a holds.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Token characters of a header name or a method.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // above 0x7f may give.
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// The view needs its explicit length of 3, since a view built from the bare literal would end at
// the NUL and search for CR and LF only. NUL counts because header lines reach libcurl as C
// strings and would be cut there.
bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// host[:port] with host a name, an IPv4 address or a bracketed IPv6 address.
base::Status CheckHost(std::string_view host) {
  if (host.empty()) return base::Fail("invalid URL: empty host");
  for (char c : host) {
    // This first pass limits the characters for both host forms, so quotes, blanks, "%" and "@"
    // are refused here; the branches below then check where the brackets and colons stand.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return base::Fail(fmt::format("invalid URL: invalid host {}", base::Quote(host)));
  }
  std::string_view name = host;
  std::string_view port;
  bool has_port = false;
  // A bracketed host is split at its closing bracket, because the colons inside belong to the
  // address. For "[::1]:8080" close is 4, name is "::1", rest is ":8080" and port is "8080". "[]"
  // fails because close is 1.
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) {
      return base::Fail(fmt::format("invalid URL: invalid host {}", base::Quote(host)));
    }
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Fail(fmt::format("invalid URL: invalid host {}", base::Quote(host)));
      has_port = true;
      port = rest.substr(1);
    }
    if (name.find_first_of("[]") != std::string_view::npos ||
        name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return base::Fail(fmt::format("invalid URL: invalid host {}", base::Quote(host)));
    }
  } else {
    // Without brackets the first colon starts the port. A bare "::1" therefore has an empty name
    // and is refused, and "a:1:2" gives the port "1:2", which fails the digit check below.
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      has_port = true;
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (name.empty() || name.find_first_of("[]:") != std::string_view::npos) {
      return base::Fail(fmt::format("invalid URL: invalid host {}", base::Quote(host)));
    }
  }
  if (has_port) {
    int value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // AllDigits refuses the empty port of "h:" and a minus sign, which from_chars would accept; ec
    // catches a number too large for int. Ports 1 and 65535 pass, 0 and 65536 do not.
    if (!AllDigits(port) || ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535) {
      return base::Fail(fmt::format("invalid URL: invalid port {}", base::Quote(port)));
    }
  }
  return {};
}

// The request line breaks on any blank or control character in the target.
base::Status CheckTarget(std::string_view target) {
  // Testing for empty first keeps front() off an empty view. A lone "*" is the one form accepted
  // without a leading slash.
  bool ok = !target.empty() && (target.front() == '/' || target == "*");
  // Bytes are read as unsigned so that those above 0x7f are not taken for negative values below
  // 0x20; they pass unchanged.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) ok = false;
  }
  if (!ok) return base::Fail(fmt::format("invalid request target {}", base::Quote(target)));
  return {};
}

// Methods whose requests carry a Content-Length even when the body is empty.
bool SendsEmptyBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Fields the wire carries for the request's headers: Host (first, from the request) is not
// repeated; an empty value goes out as "Name:".
std::string HeaderLine(std::string_view name, std::string_view value) {
  return value.empty() ? fmt::format("{}:", name) : fmt::format("{}: {}", name, value);
}

// Runs libcurl's process-wide setup once, whichever client is built first and on whatever thread.
// The HTTPClient constructor calls it, so it has happened before any Do creates a handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Response bodies may carry key material (the instance's private key comes this way), so a
// body is never left behind in freed memory: it grows by moving to a larger buffer and wiping
// the old one, and what an exchange drops (an error, a body over the limit) is wiped too. The
// caller wipes what it is handed.
void Wipe(std::string& s) {
  // explicit_bzero is used because the compiler may drop a plain memset on memory that is about to
  // be freed. It covers size() bytes, so call it before the string is cleared or shortened.
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

// Letting std::string grow by itself would free the old buffer with the body still in it. With
// 1000 bytes held in a capacity of 1000 and 100 more arriving, the new buffer is reserved at
// max(1100, 2000) = 2000 bytes, the old one is wiped, and after the swap it is freed through
// `bigger`. Doubling keeps the number of copies low for a body arriving in many pieces.
void AppendWiping(std::string& body, const char* data, std::size_t n) {
  if (body.size() + n > body.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(body.size() + n, body.capacity() * 2));
    bigger.assign(body);
    Wipe(body);
    body.swap(bigger);
  }
  // The capacity is sufficient by now, so this append does not reallocate.
  body.append(data, n);
}

// What the callbacks of one exchange fill in.
struct Exchange {
  Exchange() = default;
  // Copying is disabled because libcurl holds this object's address during the transfer, and
  // because a copy would be one more body to wipe.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { Wipe(response.body); }

  Response response;
  std::size_t max_body = 0;
  bool body_too_long = false;
};

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are trimmed here as well as blanks, but only at the back.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer before it is forgotten.
    // The reason phrase is the peer's text: escaped here, once, for every line that shows it.
    ex->response.status_line = base::EscapeControls(line);
    ex->response.headers = Headers();
    return n;
  }
  if (line.empty()) return n;
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous field: appended in place, so a long run of
    // continuation lines costs what its bytes cost (no rebuild of the value or the list).
    ex->response.headers.AppendToLast(" ", TrimOWS(line));
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex->response.headers.Add(std::string(line.substr(0, colon)), std::string(TrimOWS(line.substr(colon + 1))));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // The limit is tested before anything is stored, so the body never grows past max_body. With a
  // limit of 1000 and 900 bytes held, 100 more are accepted and 101 abort.
  if (ex->response.body.size() + n > ex->max_body) {
    // The flag tells Do why the transfer stopped, as libcurl itself reports just a failed write.
    ex->body_too_long = true;
    return 0;  // aborts the transfer
  }
  AppendWiping(ex->response.body, data, n);
  return n;
}

// The kind set here is what lets callers tell a failed exchange from a request refused beforehand,
// whose errors are made without one.
base::Error TransportError(const Request& request, std::string text) {
  base::Error e(fmt::format("{} {}: {}", request.method, base::Quote(request.URL()), text));
  e.WithKind(std::string(kTransportError));
  return e;
}

// Checks everything a caller could get wrong before a byte is sent, and builds the header list.
base::Result<Slist> BuildHeaders(const Request& request) {
  if (!IsToken(request.method)) return base::Fail(fmt::format("invalid method {}", base::Quote(request.method)));
  if (auto ok = CheckHost(request.host); !ok) return base::Fail(ok.error());
  if (auto ok = CheckTarget(request.target); !ok) return base::Fail(ok.error());

  Slist list;
  auto append = [&list](const std::string& line) {
    // curl_slist_append copies the line, so temporaries are fine. On failure it returns null and
    // leaves the list as it was, still owned by `list`.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    // For a list that is not empty the append returns the same head, so resetting without
    // releasing first would free the very list being kept.
    list.release();
    list.reset(next);
    return true;
  };
  if (!append("Host: " + request.host)) return base::Fail("out of memory building request headers");
  bool has_accept = false, has_expect = false, has_content_type = false;
  for (const auto& [name, value] : request.headers.fields()) {
    if (HasLineBreakOrNul(name) || !IsToken(name)) {
      return base::Fail(fmt::format("invalid header field name {}", base::Quote(name)));
    }
    // The value is not quoted: it may be a credential.
    if (HasLineBreakOrNul(value)) return base::Fail(fmt::format("invalid header field value for {}", base::Quote(name)));
    if (EqualFold(name, "Host")) {
      // The comparison is exact, including letter case and port: "h:80" does not match "h".
      if (value != request.host) return base::Fail("Host header does not match the request's host");
      continue;  // already sent first
    }
    if (EqualFold(name, "Content-Length")) {
      // Nineteen digits at most keeps std::stoull from throwing, as the largest such number is
      // still below 2^64. Leading zeros are accepted: "007" matches a body of 7 bytes.
      if (!AllDigits(value) || value.size() > 19 || std::stoull(value) != request.body.size()) {
        return base::Fail(fmt::format("Content-Length header does not match the body length {}", request.body.size()));
      }
    }
    if (EqualFold(name, "Transfer-Encoding")) {
      return base::Fail("Transfer-Encoding header is not supported: the body is sent with its length");
    }
    has_accept = has_accept || EqualFold(name, "Accept");
    has_expect = has_expect || EqualFold(name, "Expect");
    has_content_type = has_content_type || EqualFold(name, "Content-Type");
    // libcurl reads "Name:" as an order to leave that header out; "Name;" is its form for sending
    // the header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return base::Fail("out of memory building request headers");
    }
  }
  // libcurl adds these on its own unless told not to; the request sent is the request given.
  if (!has_accept && !append("Accept:")) return base::Fail("out of memory building request headers");
  // Without this libcurl may add "Expect: 100-continue" to a request with a body and wait for an
  // interim answer before sending it.
  if (!has_expect && !append("Expect:")) return base::Fail("out of memory building request headers");
  // Needed for bodies handed over through CURLOPT_POSTFIELDS, which libcurl would otherwise label
  // as form data.
  if (!has_content_type && !append("Content-Type:")) return base::Fail("out of memory building request headers");
  return list;
}

}  // namespace

// --- Headers ---

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

// Given A:1, B:2, a:3, setting "a" to "9" leaves a:9, B:2: the first match is overwritten, its
// spelling included, and later matches are erased.
void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  size_t index = size_t(first - fields_.begin());
  fields_[index] = {std::move(name), std::move(value)};
  // The comparison uses the stored name because `name` was moved from above. The search starts one
  // past the index so that the new field does not remove itself.
  auto tail = std::remove_if(fields_.begin() + std::ptrdiff_t(index) + 1, fields_.end(),
                             [&](const auto& f) { return EqualFold(f.first, fields_[index].first); });
  fields_.erase(tail, fields_.end());
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::AppendToLast(std::string_view sep, std::string_view more) {
  if (fields_.empty()) return;
  std::string& value = fields_.back().second;
  value.append(sep);
  value.append(more);
}

// --- Request ---

std::string Request::URL() const { return scheme + "://" + host + target; }

base::Result<Request> NewRequest(std::string method, std::string_view url) {
  if (!IsToken(method)) return base::Fail(fmt::format("invalid method {}", base::Quote(method)));
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return base::Fail("invalid URL: missing scheme");
  std::string scheme = ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return base::Fail(fmt::format("unsupported protocol scheme {}", base::Quote(scheme)));
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.find('#') != std::string_view::npos) return base::Fail("invalid URL: fragments are not allowed");
  // The authority ends at the first "/" or "?", so an "@" later in the path or query is not taken
  // for user information.
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // The user part is never printed: it may hold a password.
  if (authority.find('@') != std::string_view::npos) return base::Fail("invalid URL: user information is not allowed");
  if (auto ok = CheckHost(authority); !ok) return base::Fail(ok.error());

  Request request;
  request.method = std::move(method);
  request.scheme = std::move(scheme);
  request.host = std::string(authority);
  // With neither "/" nor "?" in the URL, end is npos and substr(end) would throw; the empty tail
  // then becomes the target "/".
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  request.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  if (auto ok = CheckTarget(request.target); !ok) return base::Fail(ok.error());
  return request;
}

// --- HTTPClient ---

struct HTTPClient::Impl {
  // Two mutexes are used so that options() and SetOptions do not wait for a running exchange. Do
  // releases this one before it takes call_mu, so the two are never held together.
  std::mutex options_mu;
  TransportOptions options;  // guarded by options_mu
  uint64_t generation = 0;   // guarded by options_mu; bumped by SetOptions

  std::mutex call_mu;             // serialises exchanges on the handle
  Easy easy;                      // guarded by call_mu
  uint64_t easy_generation = 0;   // guarded by call_mu
  // Kept here and not on Do's stack because the handle retains the pointer between calls.
  char errbuf[CURL_ERROR_SIZE];   // guarded by call_mu
};

HTTPClient::HTTPClient(TransportOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
}

// Defined in this file because the unique_ptr needs the complete Impl type to delete it.
HTTPClient::~HTTPClient() = default;

TransportOptions HTTPClient::options() const {
  std::lock_guard lock(impl_->options_mu);
  return impl_->options;
}

// A Do that has already copied the old options finishes with them; the new ones apply to calls
// that start afterwards.
void HTTPClient::SetOptions(TransportOptions options) {
  std::lock_guard lock(impl_->options_mu);
  impl_->options = std::move(options);
  ++impl_->generation;
}

base::Result<Response> HTTPClient::Do(const Request& request) {
  // Options and generation are copied under one lock so that they belong together; the rest of the
  // call works on this copy whatever SetOptions does meanwhile.
  TransportOptions options;
  uint64_t generation;
  {
    std::lock_guard lock(impl_->options_mu);
    options = impl_->options;
    generation = impl_->generation;
  }

  if (request.scheme != "http" && request.scheme != "https") {
    return base::Fail(fmt::format("unsupported protocol scheme {}", base::Quote(request.scheme)));
  }
  bool https = request.scheme == "https";
  if ((https && !options.allow_https) || (!https && !options.allow_http)) {
    return base::Fail(fmt::format("scheme {} is not allowed by this client", base::Quote(request.scheme)));
  }
  // Done before call_mu is taken, so an invalid request fails at once instead of waiting behind
  // another exchange.
  auto headers = BuildHeaders(request);
  if (!headers) return base::Fail(headers.error());

  std::lock_guard call(impl_->call_mu);
  // New options start from a fresh handle: a kept-alive connection verified under the old
  // trust store must not carry requests under the new one.
  if (!impl_->easy || impl_->easy_generation != generation) {
    // The generations are compared for inequality, not order: a call still holding older options
    // may get the lock after a newer one, and it too needs a handle of its own generation.
    impl_->easy.reset(curl_easy_init());
    impl_->easy_generation = generation;
    if (!impl_->easy) return base::Fail(TransportError(request, "failed to initialise the HTTP client"));
  }
  CURL* curl = impl_->easy.get();
  // Clears the options of the previous call, including its pointers to that call's data, but keeps
  // open connections and the DNS cache, which is what makes keep-alive work.
  curl_easy_reset(curl);

  // Must outlive curl_easy_perform, which passes its address to the callbacks. On the error
  // returns below, its destructor wipes any partial body.
  Exchange ex;
  ex.max_body = options.max_body_bytes;
  // Emptied first, because libcurl does not write a text for every failure and an old one would
  // then be reported.
  impl_->errbuf[0] = '\0';

  std::string protocols;
  if (options.allow_http) protocols = "http";
  if (options.allow_https) protocols += protocols.empty() ? "https" : ",https";

  // Through a proxy a plain-HTTP request line carries the absolute URL, which libcurl builds;
  // everywhere else the target goes on the request line byte for byte.
  bool plain_via_proxy = options.proxy_from_environment && !https;
  std::string url = plain_via_proxy ? request.URL() : request.scheme + "://" + request.host + "/";

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, impl_->errbuf);
  // Stops libcurl from using signals for timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps "/../" and "/./" in the path as given; this matters when the full URL is passed for a
  // proxied plain-HTTP request.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (!plain_via_proxy) curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, request.target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // An empty string switches proxies off explicitly; leaving the option unset would let libcurl
  // read the proxy environment variables.
  if (!options.proxy_from_environment) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps a proxy's reply to CONNECT away from OnHeader, so that just the server's own headers are
  // recorded.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(options.timeout.count()));

  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.trusted_ca_pem) {
    curl_blob blob{};
    blob.data = options.trusted_ca_pem->data();
    blob.len = options.trusted_ca_pem->size();
    // libcurl takes its own copy, so the handle does not depend on this call's local options.
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    // Only the given certificates: not the system file or folder compiled into libcurl.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else if (options.system_ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.system_ca_file->c_str());
    // The folder is cleared as well; otherwise its certificates would be trusted in addition to
    // the file. With neither option set, libcurl's built-in defaults stay in force.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }

  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers->get());
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || SendsEmptyBody(request.method)) {
    // The size is given explicitly because the body may contain NUL bytes. libcurl does not copy
    // the data, so request.body must stay unchanged until the transfer ends. An empty POST, PUT or
    // PATCH goes this way too and sends "Content-Length: 0".
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  // This replaces just the method word on the request line; the branch above decides how bodies
  // are handled. A GET with a body is therefore sent through the POST path but still says GET.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

  CURLcode code = curl_easy_perform(curl);
  // The handle must not keep pointers into this call's data.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // Checked before the result code, since an aborted write also makes code an error and would hide
  // the real reason.
  if (ex.body_too_long) {
    return base::Fail(TransportError(
        request, fmt::format("response body exceeded the limit of {} bytes", options.max_body_bytes)));
  }
  if (code != CURLE_OK) {
    // libcurl's detailed text is preferred; the generic one for the code is used when the buffer
    // stayed empty.
    std::string text = impl_->errbuf[0] != '\0' ? std::string(impl_->errbuf) : curl_easy_strerror(code);
    return base::Fail(TransportError(request, text));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = int(status);
  // The explicit move is required, because returning a member of a local object would otherwise
  // copy it.
  return std::move(ex.response);
}

// --- Dumps ---

std::string DumpRequest(const Request& request, bool with_body, const std::vector<std::string>& masked_headers) {
  auto masked = [&](std::string_view name) {
    return std::any_of(masked_headers.begin(), masked_headers.end(),
                       [&](const std::string& m) { return EqualFold(m, name); });
  };
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, request.target, request.host);
  bool has_length = false;
  for (const auto& [name, value] : request.headers.fields()) {
    if (EqualFold(name, "Host")) continue;
    has_length = has_length || EqualFold(name, "Content-Length");
    out += HeaderLine(name, masked(name) ? std::string_view(kDumpMask) : std::string_view(value));
    out += "\r\n";
  }
  // Follows the same choice Do makes: a GET with the body "hi" shows "Content-Length: 2", an empty
  // POST shows 0, and an empty GET shows no such line. A length set by the caller is printed among
  // the headers and not repeated.
  bool sends_body = request.method != "HEAD" && (!request.body.empty() || SendsEmptyBody(request.method));
  if (sends_body && !has_length) out += fmt::format("Content-Length: {}\r\n", request.body.size());
  out += "\r\n";
  if (with_body) out += request.body;
  return out;
}

std::string DumpResponse(const Response& response, bool with_body) {
  // A response that was not read from the wire may lack a status line; one with status 404 then
  // prints "HTTP/1.1 404".
  std::string out = response.status_line.empty() ? fmt::format("HTTP/1.1 {}", response.status) : response.status_line;
  out += "\r\n";
  for (const auto& [name, value] : response.headers.fields()) {
    out += HeaderLine(name, value);
    out += "\r\n";
  }
  out += "\r\n";
  if (with_body) out += response.body;
  return out;
}

}  // namespace net
