#include "sdk/common/client.h"

#include <atomic>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/outside.h"
#include "base/random.h"
#include "crypto/sign.h"
#include "sdk/common/log.h"
#include "sdk/common/util.h"

namespace common {
namespace {

// Handed to net::DumpRequest with each request dump. "hux-obo-token" is the header set by the
// interceptor in NewClientWithConfig; a new header that carries a credential must be listed here
// too, or its value reaches the log.
const std::vector<std::string> kMaskedHeaders{"Authorization", "hux-obo-token"};

std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// Case-insensitive member lookup, exact name first (how records are read from JSON).
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // Expects an object; the caller checks that first. The pointer leads into `obj` and lives no
  // longer than it does; null means no such member.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // Without an exact match the first match in key order wins: looking for "code" among "CODE" and
  // "Code" finds "CODE", since upper case sorts first.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

// Checks that the host part of an endpoint is a plain origin: scheme, host, optional port,
// optional path; no user information, query, fragment or characters a host cannot hold.
base::Status CheckOrigin(std::string_view url, std::string& scheme, std::string& authority) {
  // The outputs count only when the returned status is good, as `scheme` is already written before
  // the later checks can fail.
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("host is invalid. parse {}: {}", base::Quote(url), why));
  };
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("missing scheme");
  scheme = ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return fail("unsupported scheme");
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  if (end != std::string_view::npos && rest.substr(end).find_first_of("?#") != std::string_view::npos) {
    return fail("a query or fragment is not allowed");
  }
  if (auth.empty()) return fail("empty host");
  if (auth.find('@') != std::string_view::npos) return fail("user information is not allowed");
  std::string_view host = auth;
  std::string_view port;
  // An IPv6 address holds colons itself, so the brackets must be taken off before a port is looked
  // for.
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    // The cast to unsigned char is needed here and in the loops below: the ctype functions are
    // undefined for negative values, which a plain char may hold.
    for (char c : host.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return fail("invalid IPv6 address");
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid character after host");
      port = after.substr(1);
    }
  } else {
    // The first colon splits host and port, so "a:1:2" gives the port "1:2", which the digit check
    // below refuses.
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty()) return fail("empty host");
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
        return fail("invalid character in host name");
      }
    }
  }
  // Catches "host:", where a colon is present but nothing follows. The digit loop would let it
  // through, because it has no characters to look at.
  if (auth.find(':') != std::string_view::npos && auth.front() != '[' && port.empty()) return fail("invalid port");
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid port");
  }
  if (port.size() > 5) return fail("invalid port");
  authority = std::string(auth);
  return {};
}

std::string DumpRequestText(const net::Request& request, bool with_body) {
  return net::DumpRequest(request, with_body, kMaskedHeaders);
}

void LogRequestDump(const net::Request& request, bool with_body, bool info) {
  if (with_body && request.body.size() > kMaxBodyLenForDebug) {
    if (info) {
      Logf("not dumping body too big\n");
    } else {
      Debugf("not dumping body too big\n");
    }
    with_body = false;
  }
  // One line: the request's URL and headers carry outside values (hosts, the region).
  const std::string dump = base::EscapeControls(DumpRequestText(request, with_body), base::Backslash::kKeep);
  if (info) {
    Logf("Dump Request {}", dump);
  } else {
    Debugf("Dump Request {}", dump);
  }
}

void LogResponseDump(const net::Response& response, bool with_body, bool info) {
  if (with_body && response.body.size() > kMaxBodyLenForDebug) {
    if (info) {
      Logf("not dumping body too big\n");
    } else {
      Debugf("not dumping body too big\n");
    }
    with_body = false;
  }
  // One line, the peer's headers and body escaped, so none of them can start a line of its own
  // (the status line was escaped as it arrived: its backslashes stay).
  const std::string dump = base::EscapeControls(net::DumpResponse(response, with_body), base::Backslash::kKeep);
  if (info) {
    Logf("Dump Response {}", dump);
  } else {
    Debugf("Dump Response {}", dump);
  }
}

std::atomic<uint64_t> g_client_counter{0};

// Compares exactly, so the method must be in upper case.
bool SendsBodyEvenEmpty(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
// would end before it and find only CR and LF.
bool HoldsLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

// Runs after signing, so that it sees the headers the signer and the interceptor added.
base::Status CheckRequestForWire(const net::Request& request) {
  // A token file read "unchanged" may end in a line break; sent, it would start a header of
  // its own. The value is a credential, so the error names the header only.
  for (const auto& [name, value] : request.headers.fields()) {
    if (name.empty() || HoldsLineBreakOrNul(name)) {
      return base::Fail(fmt::format("invalid header field name {}", base::Quote(name)));
    }
    if (HoldsLineBreakOrNul(value)) {
      return base::Fail(fmt::format("invalid header field value for {}: holds a line break or NUL", base::Quote(name)));
    }
  }
  if (HoldsLineBreakOrNul(request.host) || HoldsLineBreakOrNul(request.target) || HoldsLineBreakOrNul(request.method)) {
    return base::Fail("invalid request line: holds a line break or NUL");
  }
  // Compared as text: for a 7-byte body "7" passes and "07" does not. A missing header passes.
  if (auto cl = request.headers.Get("Content-Length"); cl && *cl != std::to_string(request.body.size())) {
    return base::Fail(fmt::format("Content-Length header {} differs from the body length {}", base::Quote(*cl),
                                  request.body.size()));
  }
  return {};
}

namespace {

}  // namespace

std::optional<base::Error> Context::Err() const {
  // Cancellation is reported ahead of an expired deadline when both hold. The clock is read only
  // when a deadline is set, and reaching it exactly counts as expired.
  if (stop.stop_requested()) return base::Error("context canceled").WithKind("context");
  if (deadline && clock->Monotonic() >= *deadline) return base::Error("context deadline exceeded").WithKind("context");
  return std::nullopt;
}

// Built on the first call and kept in a static, so the reference stays valid for later callers.
const std::string& DefaultUserAgent() {
  static const std::string ua = fmt::format("{}/{} (linux/{}; gcc/{}.{}.{})", kSDKName, kSDKVersion, Arch(), __GNUC__,
                                            __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
  return ua;
}

// Sixteen random bytes become 32 lower-case hex digits, high half first: the byte 0xAF gives "af".
// A failure of the random source is returned and never replaced by a weaker id.
base::Result<std::string> GenerateRequestID() {
  auto bytes = crypto::kvfips_RandomBytes(16);
  if (!bytes) return base::Fail(bytes.error());
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : *bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string servicefailure::Error() const {
  // Code, message and request id come from the answer: escaped and cut like any outside text.
  return fmt::format("Service error:{}. {}. http status code: {}. Hux request id: {}", base::OutsideText(Code, 128),
                     base::OutsideText(Message, 1024), StatusCode, base::OutsideText(HuxRequestID, 128));
}

// Carries the HTTP status and the service kind along with the text, so that a caller holding only
// a base::Error can still tell a service's answer from a transport failure.
base::Error servicefailure::AsError() const {
  base::Error e(Error(), StatusCode);
  e.WithKind(std::string(kServiceErrorKind));
  return e;
}

// Always yields a usable record. Code starts as "BadErrorResponse" and the request id comes from
// the response header; both stay unless the JSON body holds text for them.
servicefailure newServiceFailureFromResponse(const net::Response& response) {
  servicefailure se;
  se.StatusCode = response.status;
  se.Code = "BadErrorResponse";
  se.HuxRequestID = response.headers.Get("hux-request-id").value_or("");
  std::string parse_error;
  try {
    const nlohmann::json doc = nlohmann::json::parse(response.body);
    if (!doc.is_object()) {
      parse_error = fmt::format("json: cannot read {} into the error record", doc.type_name());
    } else {
      // Fields are read into a copy that replaces `se` only when all of them fit. With
      // {"code":"X","message":5} the copy already has Code "X" when the number stops the loop; it
      // is dropped, and `se` keeps "BadErrorResponse" with the parse error as its message.
      servicefailure read = se;
      for (auto [key, field] : {std::pair{"code", &read.Code}, std::pair{"message", &read.Message},
                                std::pair{"hux-request-id", &read.HuxRequestID}}) {
        const nlohmann::json* v = Member(doc, key);
        // An absent or null member is no error and leaves the default standing, so the body {}
        // gives "BadErrorResponse" with an empty message.
        if (v == nullptr || v->is_null()) continue;
        if (!v->is_string()) {
          parse_error = fmt::format("json: cannot read {} into the text field {}", v->type_name(), key);
          break;
        }
        *field = v->get<std::string>();
      }
      if (parse_error.empty()) se = read;
    }
  } catch (const nlohmann::json::exception& e) {
    parse_error = e.what();
  }
  if (!parse_error.empty()) {
    Debugf("Error response could not be parsed due to: {}", parse_error);
    // A short prefix of the body, escaped when the error text is made.
    se.Message = fmt::format("Failed to parse json from response body due to: {}. With response body {}.", parse_error,
                             base::CutText(response.body, 256));
  }
  return se;
}

// Has a kind of its own, apart from "context": the deadline has not passed yet, but the next wait
// would run beyond it.
base::Error deadlineExceededByBackoffError() {
  return base::Error("now() + computed backoff duration exceeds request deadline").WithKind("backoff_deadline");
}

// Asks for each value in turn and returns the first error; the values themselves are discarded.
base::Status IsConfigurationProviderValid(ConfigurationProvider& provider) {
  if (auto r = provider.TenancyVRN(); !r) return base::Fail(r.error());
  if (auto r = provider.UserVRN(); !r) return base::Fail(r.error());
  if (auto r = provider.KeyFingerprint(); !r) return base::Fail(r.error());
  if (auto r = provider.Region(); !r) return base::Fail(r.error());
  if (auto r = provider.KeyID(); !r) return base::Fail(r.error());
  if (auto r = provider.PrivateRSAKey(); !r) return base::Fail(r.error());
  return {};
}

// One attempt ends the loop in Retry; the two functions are set as well, so the policy can also be
// called directly.
RetryPolicy NoRetryPolicy() {
  RetryPolicy p;
  p.MaximumNumberAttempts = 1;
  p.ShouldRetryOperation = [](const AttemptOutcome&) { return false; };
  p.NextDuration = [](const AttemptOutcome&) { return base::Duration::zero(); };
  return p;
}

// Whenever the loop ends early, the result still carries the response of the last attempt that
// returned, next to the error that ended it.
OperationResult Retry(const Context& ctx, const Operation& operation, const RetryPolicy& policy) {
  OperationResult last;
  // A maximum of 0 means no limit on attempts; then only the policy, the context or an exception
  // ends the loop. Attempts count from 1.
  for (unsigned n = 1; policy.MaximumNumberAttempts == 0 || n <= policy.MaximumNumberAttempts; ++n) {
    if (auto err = ctx.Err()) return OperationResult{last.Response, *err};
    Debugf("operation attempt #{}", n);
    try {
      // When the operation throws, this assignment does not happen, so `last` still holds the
      // previous attempt's result, or an empty one on the first attempt.
      last = operation(ctx);
    } catch (const std::exception& e) {
      return OperationResult{last.Response, base::Error(fmt::format(
                                                "panicked while retrying operation. Panic was: {}\nStack: {}", e.what(),
                                                "(not available)"))};
    } catch (...) {
      return OperationResult{last.Response, base::Error(fmt::format(
                                                "panicked while retrying operation. Panic was: {}\nStack: {}",
                                                "unknown exception", "(not available)"))};
    }
    // Checked again because the context may have ended while the operation ran; its error then
    // takes the place of the operation's own, even after a success.
    if (auto err = ctx.Err()) return OperationResult{last.Response, *err};
    // Points into `last`, which the next attempt overwrites, so the policy functions must not keep
    // these pointers.
    const AttemptOutcome outcome{last.Response.get(), last.Error ? &*last.Error : nullptr, n};
    if (!policy.ShouldRetryOperation || !policy.ShouldRetryOperation(outcome)) return last;
    const base::Duration d = policy.NextDuration ? policy.NextDuration(outcome) : base::Duration::zero();
    // Gives up at once rather than sleeping into the deadline: with 3 s left and a wait of 5 s,
    // the error comes now. A wait that ends exactly on the deadline is still slept, and the check
    // at the top of the loop then ends it.
    if (ctx.deadline && ctx.clock->Monotonic() + d > *ctx.deadline) {
      return OperationResult{last.Response, deadlineExceededByBackoffError()};
    }
    Debugf("waiting {} before retrying operation", base::FormatDuration(d));
    if (!ctx.clock->SleepFor(d, ctx.stop)) {
      return OperationResult{last.Response, base::Error("context canceled").WithKind("context")};
    }
  }
  return last;
}

std::string BaseClient::Endpoint() const {
  if (HasPrefixFold(Host, "http://") || HasPrefixFold(Host, "https://")) return Host;
  return fmt::format("{}://{}", "https", Host);
}

// Changes the request in place and must run before signing, since it settles the host, date and
// target.
base::Status BaseClient::prepareRequest(net::Request& request) const {
  if (UserAgent.empty()) return base::Fail("user agent can not be blank");
  request.headers.Set("User-Agent", UserAgent);
  request.headers.Set("Date", base::FormatTime(Clock->Now(), base::TimeLayout::kHTTPDate, true));

  std::string scheme;
  std::string authority;
  if (auto st = CheckOrigin(Endpoint(), scheme, authority); !st) return st;
  request.scheme = scheme;
  request.host = authority;

  std::string path = request.target;
  std::string query;
  // The query is set aside so that a match for the base path inside it does not count, and is put
  // back unchanged. With the base path "v1", "/things?x=/v1" still gets its prefix: CleanPath
  // receives "/v1//things", and "?x=/v1" is appended afterwards.
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q);
    path.resize(q);
  }
  if (path.find("/" + BasePath) == std::string::npos) {
    path = CleanPath(fmt::format("/{}/{}", BasePath, path));
  }
  if (path.empty()) path = "/";
  request.target = path + query;
  return {};
}

CallResult BaseClient::Call(const Context& ctx, const net::Request& request) const {
  return CallWithDetails(ctx, request, ClientCallDetails{Signer});
}

CallResult BaseClient::CallWithDetails(const Context& ctx, const net::Request& original,
                                       const ClientCallDetails& details) const {
  Debugf("Atempting to call downstream service");
  CallResult result;
  // Works on a copy, so the caller's request stays as it was and can be sent again; each attempt
  // under Retry gets a new date and signature.
  net::Request request = original;
  if (auto st = prepareRequest(request); !st) {
    result.Error = st.error();
    return result;
  }
  // Runs before the signer so that the headers it sets can be signed. An error from it ends the
  // call before anything is sent.
  if (Interceptor) {
    if (auto st = Interceptor(request); !st) {
      result.Error = st.error();
      return result;
    }
  }
  if (!details.Signer) {
    result.Error = base::Error("no signer for the request");
    return result;
  }
  if (auto st = details.Signer->Sign(request); !st) {
    result.Error = st.error();
    return result;
  }
  // The default request's Content-Length "0" is there for the signer; on the wire a request
  // that sends no body carries no length (POST, PUT and PATCH always send one, even empty).
  if (request.body.empty() && !SendsBodyEvenEmpty(request.method)) request.headers.Del("Content-Length");
  if (auto st = CheckRequestForWire(request); !st) {
    result.Error = st.error();
    return result;
  }
  // The body is in memory already; keep it for the failure log unless it is large or secret.
  const bool keep_body = !SensitiveBodies && request.body.size() <= kMaxBodyLenForDebug;

  IfDebug([&] { LogRequestDump(request, !SensitiveBodies && LevelAtLeast(verboseLogging), false); });

  // The context is looked at just before the send, so one that ended during signing costs no
  // network traffic.
  if (auto err = ctx.Err()) {
    result.Error = *err;
    return result;
  }
  auto response = HTTPClient->Do(request);
  if (!response) {
    IfInfo([&] { Logf("{}\n", response.error().message()); });
    result.Error = response.error();
    return result;
  }
  // Only 4xx and 5xx are failures here; a 3xx status comes back as a plain response without an
  // error.
  const int cls = response->status / 100;
  if (cls == 4 || cls == 5) {
    // At the verbose level the dump made before the send already covers this request, so it is not
    // repeated. The body line stays empty when the body is secret or too large.
    if (LevelAtLeast(infoLogging) && !LevelAtLeast(verboseLogging)) {
      LogRequestDump(request, false, true);
      Logf("Dump Request Body: \n{}", keep_body ? request.body : std::string());
    }
    IfInfo([&] { LogResponseDump(*response, !SensitiveBodies, true); });
    servicefailure se = newServiceFailureFromResponse(*response);
    result.Error = se.AsError();
    result.ServiceError = std::move(se);
  } else {
    IfDebug([&] { LogResponseDump(*response, !SensitiveBodies && LevelAtLeast(verboseLogging), false); });
  }
  // Moved only now, as the dumps and the service failure above still read it. After a 4xx or 5xx
  // the result holds the response, the error and the service error together.
  result.Response = std::move(*response);
  return result;
}

// Leaves Host for the caller to set; with an empty one, prepareRequest fails with "empty host".
BaseClient newBaseClient(std::shared_ptr<HTTPRequestSigner> signer, std::shared_ptr<net::HTTPRequestDispatcher> dispatcher) {
  InitDiagnosticLogger();
  // The counter goes into the seed so that two clients made at the same clock reading still seed
  // differently. The first client gets 1.
  const uint64_t count = g_client_counter.fetch_add(1) + 1;
  const auto now = base::RealClock().Now().time_since_epoch();
  base::DefaultRandom().Seed(count + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  BaseClient c;
  c.Signer = std::move(signer);
  c.HTTPClient = std::move(dispatcher);
  c.UserAgent = DefaultUserAgent();
  return c;
}

net::TransportOptions DefaultClientTransportOptions() {
  net::TransportOptions o;
  o.timeout = std::chrono::seconds(60);
  // Plain http is allowed because CheckOrigin accepts it as a scheme; a Host without a scheme gets
  // https from Endpoint.
  o.allow_http = true;
  o.allow_https = true;
  o.proxy_from_environment = true;
  o.max_body_bytes = kMaxResponseBody;
  return o;
}

BaseClient defaultBaseClient(std::shared_ptr<KeyProvider> provider) {
  return newBaseClient(DefaultRequestSigner(std::move(provider)),
                       std::make_shared<net::HTTPClient>(DefaultClientTransportOptions()));
}

base::Result<BaseClient> NewClientWithConfig(std::shared_ptr<ConfigurationProvider> provider) {
  if (!provider) return base::Fail("can not create client, bad configuration: provider is nil");
  if (auto st = IsConfigurationProviderValid(*provider); !st) {
    return base::Fail(base::Wrap("can not create client, bad configuration", st.error()));
  }
  // The provider is copied, not moved, because it is used again below.
  BaseClient client = defaultBaseClient(provider);
  auto auth = provider->AuthType();
  // When AuthType fails or carries no token, the client is returned with the default signer and no
  // interceptor.
  if (auth && auth->OboToken.has_value()) {
    Debugf("authentication type {} carries an on-behalf-of token", auth->AuthType);
    const std::string token = *auth->OboToken;
    // The token is captured by value and stays the same for the life of the client; a new token
    // needs a new client. Interceptor holds a single function, so assigning another one to it
    // later stops this header from being sent.
    client.Interceptor = [token](net::Request& r) -> base::Status {
      r.headers.Set("hux-obo-token", token);
      return {};
    };
    // Replaces the default signer with one built on the OboGenericHeaders list, to go with the
    // header the interceptor adds before signing.
    client.Signer = RequestSigner(provider, OboGenericHeaders(), DefaultBodyHeaders());
  }
  return client;
}

}  // namespace common
