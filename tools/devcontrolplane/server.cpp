/*
 * Checks signed HTTP requests and decides their answers, with the decision kept apart from the
 * sockets. The handler set up in the Server constructor copies each httplib request into a
 * net::Request, passes it to Handle and copies the Answer back. Handle runs VerifyRequest, then
 * CheckDate, and routes by method and path only what passes both. Concurrent requests share the
 * options, which they just read, and one mutex that keeps output lines whole. Bind has to succeed
 * before Serve, which blocks until Stop is called from another thread or listening ends.
 */
#include "devcontrolplane/server.h"

#include <httplib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/goformat.h"
#include "crypto/sign.h"
#include "sdk/common/sdktime.h"
#include "sdk/common/signer.h"
#include "sdk/common/util.h"

namespace devcontrolplane {

namespace {

// Both prefixes end in a slash, so what follows them starts directly with the id that Segment
// checks.
constexpr std::string_view kReportPrefix = "/20180530/instanceagent/plugin/";
constexpr std::string_view kAgentsPrefix = "/20180530/instanceagents/";

// The placeholders have no quotes around them because JSONQuote supplies them along with the
// escaping; header text quoted in a message therefore can not break the JSON. Doubled braces are
// fmt's escape for a single one.
std::string ErrorBody(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"code":{},"message":{}}})", base::JSONQuote(code), base::JSONQuote(message));
}

// The value of one parameter of the Authorization header: name="value" (values hold no quotes).
std::optional<std::string> AuthParam(std::string_view auth, std::string_view name) {
  // The key includes the equals sign and opening quote, so a longer name that merely starts the
  // same does not match. A longer name that ends the same is caught below: for headers in
  // x-headers="a",headers="b" the first hit follows a hyphen and is skipped, and the second
  // follows a comma and gives b.
  const std::string key = fmt::format("{}=\"", name);
  size_t pos = 0;
  while ((pos = auth.find(key, pos)) != std::string_view::npos) {
    // Only a whole parameter name counts: at the start of the parameters or after a comma.
    if (pos == 0 || auth[pos - 1] == ',' || auth[pos - 1] == ' ') {
      const size_t start = pos + key.size();
      const size_t end = auth.find('"', start);
      // A value without its closing quote makes the parameter count as absent.
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(auth.substr(start, end - start));
    }
    pos += key.size();
  }
  return std::nullopt;
}

// Runs of blanks and blanks at either end give no empty entries: "date  host " becomes date and
// host. The order is kept, which VerifyRequest needs to rebuild the signed text.
std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Gives -1 for a character that is not a hex digit, which Unescape turns into a failure.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment or a query part (`plus` turns "+" into a blank).
std::optional<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must be there: in "%4" i + 2 equals the size and decoding fails, while "%41"
      // gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// A name without an equals sign gets an empty value, a pair with a broken escape is dropped, and
// of repeated names the first wins because emplace does not overwrite: "a=1&a=2" gives 1.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    // Without an ampersand amp is npos, and substr then takes all that is left.
    const std::string_view pair = q.substr(0, amp);
    const size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (k && v) out.emplace(*k, *v);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// A value that is neither null nor a string makes get throw, so DescribeReport checks the types
// before it calls this.
std::string Text(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return "null";
  return base::Quote(v->get<std::string>());
}

// The pointer leads into the given object and is good only while that document lives unchanged.
// nullptr means the key is absent, which callers treat like a JSON null.
const nlohmann::json* Member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// "name=.. version=.. status=.. message=.." for each plugin of a report body, or an error
// when the body is not a report.
base::Result<std::string> DescribeReport(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return base::Fail("the body is not JSON");
  }
  if (!doc.is_object()) return base::Fail("the body is not a JSON object");
  const nlohmann::json* plugins = Member(doc, "plugins");
  // A report without plugins, or with null there, is accepted as a report of zero plugins.
  if (plugins == nullptr || plugins->is_null()) return std::string("plugins=0");
  if (!plugins->is_array()) return base::Fail("plugins is not a list");
  std::string out = fmt::format("plugins={}", plugins->size());
  const char* sep = ": ";
  for (const auto& p : *plugins) {
    if (!p.is_object()) return base::Fail("a plugin is not a JSON object");
    // Absent and null fields pass. lastUpdateTime is checked here but is not part of the printed
    // text.
    for (const char* key : {"name", "version", "status", "message", "lastUpdateTime"}) {
      const nlohmann::json* v = Member(p, key);
      if (v != nullptr && !v->is_null() && !v->is_string()) return base::Fail(fmt::format("{} is not a text", key));
    }
    // The first plugin follows a colon and the later ones a semicolon, as in "plugins=2: name=...
    // ; name=...". One bad plugin fails the whole report, and the text built so far is discarded.
    out += sep;
    sep = "; ";
    out += fmt::format("name={} version={} status={}", Text(Member(p, "name")), Text(Member(p, "version")),
                       Text(Member(p, "status")));
    if (const nlohmann::json* m = Member(p, "message"); m != nullptr && !m->is_null()) out += " message=" + Text(m);
  }
  return out;
}

void Print(const Options& options, std::mutex& mu, std::string_view line) {
  if (options.out == nullptr) return;
  // The line is built before the lock is taken, so the mutex is held just for the write and flush.
  const std::string text = fmt::format("{} {}\n", base::FormatTime(options.clock->Now(), base::TimeLayout::kRFC3339, true), line);
  std::lock_guard lk(mu);
  options.out->write(text.data(), static_cast<std::streamsize>(text.size()));
  options.out->flush();
}

// One path segment after `prefix`, decoded; nullopt unless exactly one non-empty segment.
std::optional<std::string> Segment(std::string_view s) {
  if (s.empty() || s.find('/') != std::string_view::npos) return std::nullopt;
  auto v = Unescape(s, false);
  // The checks are repeated on the decoded text because escapes can hide characters: "a%2Fb" has
  // no slash before decoding but has one after, and "%2E%2E" turns into "..".
  if (!v || v->empty() || *v == "." || *v == ".." || v->find('/') != std::string::npos) return std::nullopt;
  return v;
}

// The signed Date must be within `skew` of the clock, in either direction.
base::Status CheckDate(const net::Request& request, base::Clock& clock, base::Duration skew) {
  // Handle calls this after VerifyRequest, which insists that date is among the signed headers; a
  // date outside the signature would prove nothing about the request's age.
  const auto date = request.headers.Get("Date");
  if (!date) return base::Fail("the request has no Date header");
  auto when = common::ParseHeaderTime("date", *date);
  if (!when) return base::Fail(fmt::format("the Date header {} can not be read", base::Quote(*date)));
  // The earlier time is taken from the later one, so the distance is not negative for a date ahead
  // of the clock. A distance equal to skew still passes: with 5 minutes, 5:00 is accepted and 5:01
  // refused.
  const base::Duration off = *when > clock.Now() ? *when - clock.Now() : clock.Now() - *when;
  if (off > skew) {
    return base::Fail(fmt::format("the Date header {} is more than {} away from the stand-in's clock, {}",
                                  base::Quote(*date), base::FormatDuration(skew),
                                  base::FormatTime(clock.Now(), base::TimeLayout::kHTTPDate, true)));
  }
  return {};
}

}  // namespace

base::Result<std::string> LoadPublicKeyPem(std::string_view pem) {
  // The marker leaves out the start of the PEM line, so headings with a word before PRIVATE KEY
  // match too.
  if (pem.find("PRIVATE KEY-----") != std::string_view::npos) {
    auto key = crypto::kvfips_ParseRsaPrivateKeyPem(pem, std::nullopt);
    if (!key) return base::Fail(base::Wrap("can not read the development private key", key.error()));
    return crypto::kvfips_RsaPublicKeyPem(*key);
  }
  // A key that cannot be read shows on the first verification: try one now.
  auto check = crypto::kvfips_RsaVerifySha256(pem, "x", std::string(256, '\0'));
  // Only an error from the call matters. Whether the dummy signature matched is not looked at.
  if (!check) return base::Fail(base::Wrap("can not read the development public key", check.error()));
  return std::string(pem);
}

// The cheap checks of form, coverage, digest and length come before the RSA operation. Each
// failure is a text that Handle both prints and sends in the 401 body. The key id is handed back
// as the client sent it and does not choose the key: public_key_pem is used whatever it says.
base::Result<std::string> VerifyRequest(const net::Request& request, std::string_view public_key_pem) {
  const auto auth = request.headers.Get("Authorization");
  if (!auth) return base::Fail("the request is not signed: no Authorization header");
  if (!auth->starts_with("Signature ")) return base::Fail("the Authorization header is not a signature");
  const auto version = AuthParam(*auth, "version");
  const auto headers = AuthParam(*auth, "headers");
  const auto key_id = AuthParam(*auth, "keyId");
  const auto algorithm = AuthParam(*auth, "algorithm");
  const auto signature = AuthParam(*auth, "signature");
  if (!version || !headers || !key_id || !algorithm || !signature) {
    return base::Fail("the signature lacks one of version, headers, keyId, algorithm and signature");
  }
  if (*version != "1" || *algorithm != "rsa-sha256") return base::Fail("unsupported signature version or algorithm");
  const std::vector<std::string> signed_headers = SplitBlanks(*headers);
  // The comparison is exact, so names in the headers parameter must be in lower case: "Date" does
  // not count as date.
  auto covers = [&](std::string_view h) {
    return std::find(signed_headers.begin(), signed_headers.end(), h) != signed_headers.end();
  };
  std::vector<std::string_view> required{"date", "(request-target)", "host"};
  // The request alone decides whether the body must be hashed, not the client's header list;
  // otherwise a client could leave the digest out of the list and send an unprotected body.
  const bool body_hashed = common::DefaultBodyHashPredicate(request);
  if (body_hashed) required.insert(required.end(), {"content-length", "content-type", "x-content-sha256"});
  for (std::string_view h : required) {
    if (!covers(h)) return base::Fail(fmt::format("the signature does not cover {}", h));
  }
  // The signature covers headers, not body bytes, and the digest is what ties the body to it. A
  // request that lists the digest without having to is checked as well. A missing header reads as
  // empty text and does not equal a digest.
  if (covers("x-content-sha256") || body_hashed) {
    const std::string digest = crypto::kvfips_Base64Encode(crypto::kvfips_Sha256(request.body));
    if (request.headers.Get("X-Content-SHA256").value_or("") != digest) {
      return base::Fail("X-Content-SHA256 does not match the body");
    }
  }
  if (covers("content-length") || body_hashed) {
    // Compared as text, so for a body of 12 bytes "12" matches and "012" does not.
    if (request.headers.Get("Content-Length").value_or("") != std::to_string(request.body.size())) {
      return base::Fail("Content-Length does not match the body");
    }
  }
  auto raw = crypto::kvfips_Base64Decode(*signature);
  if (!raw) return base::Fail("the signature is not base64");
  // The signed text is rebuilt with the client's header list in the client's order, since another
  // order would give other bytes and a failed verification.
  auto ok = crypto::kvfips_RsaVerifySha256(public_key_pem, common::SigningString(request, signed_headers), *raw);
  // An error means the verification could not be carried out; a false result, handled next, means
  // it ran and the signature did not match.
  if (!ok) return base::Fail(base::Wrap("can not verify the signature", ok.error()));
  if (!*ok) return base::Fail("the signature does not verify with the development key");
  return *key_id;
}

Answer Handle(const Options& options, const net::Request& request, std::mutex& out_mu) {
  const std::string_view target = request.target;
  const size_t q = target.find('?');
  // When there is no question mark q is npos and the path is the whole target. Path and target are
  // views into request, which must outlive them.
  const std::string_view path = target.substr(0, q);
  const auto query = ParseQuery(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  const std::string where = fmt::format("{} {}", request.method, base::Quote(target));

  auto verified = VerifyRequest(request, options.public_key_pem);
  // A stale date replaces the good result with an error, so both kinds of refusal take the one 401
  // branch below.
  if (verified) {
    if (auto fresh = CheckDate(request, *options.clock, options.max_clock_skew); !fresh) verified = base::Fail(fresh.error());
  }
  if (!verified) {
    Print(options, out_mu, fmt::format("refused {}: {}", where, verified.error().message()));
    return {401, ErrorBody("NotAuthenticated", verified.error().message())};
  }
  // Gives the first of the keys that is absent or empty, so "compartmentId=" is refused just like
  // a query without it.
  auto missing = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* k : keys) {
      auto it = query.find(k);
      if (it == query.end() || it->second.empty()) return std::string(k);
    }
    return std::nullopt;
  };
  // Prints the refusal and builds the 400 from the same message, so the output and the client tell
  // the same story.
  auto bad_request = [&](std::string_view code, const std::string& message) -> Answer {
    Print(options, out_mu, fmt::format("refused {}: {}", where, message));
    return {400, ErrorBody(code, message)};
  };

  if (request.method == "PUT" && path.starts_with(kReportPrefix)) {
    const auto instance = Segment(path.substr(kReportPrefix.size()));
    if (!instance) return bad_request("InvalidParameter", "the instance id is not one path segment");
    if (auto key = missing({"availabilityDomain", "compartmentId"})) {
      return bad_request("MissingParameter", fmt::format("the query parameter {} is missing", *key));
    }
    auto described = DescribeReport(request.body);
    if (!described) return bad_request("InvalidParameter", described.error().message());
    // at can not throw here, because missing has already turned away requests lacking either key.
    // The line is printed once the id, query and body have all passed, so a refused report leaves
    // no report line.
    Print(options, out_mu,
          fmt::format("report instance={} availabilityDomain={} compartmentId={} {}", base::Quote(*instance),
                      base::Quote(query.at("availabilityDomain")), base::Quote(query.at("compartmentId")), *described));
    return {204, ""};
  }
  if (request.method == "GET" && path.starts_with(kAgentsPrefix)) {
    std::string_view rest = path.substr(kAgentsPrefix.size());
    // For "abc/plugins/x" the slash is at 3, so the agent is abc and the tail "/plugins/x".
    // Without a slash the tail is empty and the request ends in the general 404.
    const size_t slash = rest.find('/');
    const auto agent = Segment(rest.substr(0, slash));
    const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (agent && (tail == "/plugins" || tail.starts_with("/plugins/"))) {
      if (auto key = missing({"compartmentId"})) {
        return bad_request("MissingParameter", fmt::format("the query parameter {} is missing", *key));
      }
      // The stand-in keeps no plugin records: the list is empty and no plugin is found.
      if (tail == "/plugins") return {200, "[]"};
      // An empty or malformed plugin name, as in "/plugins/", drops through to the final 404.
      if (Segment(tail.substr(std::string_view("/plugins/").size()))) {
        return {404, ErrorBody("NotAuthorizedOrNotFound", "the development stand-in keeps no plugin records")};
      }
    }
  }
  // Reached by signed requests that fit no route, including other methods on a known path.
  return {404, ErrorBody("NotAuthorizedOrNotFound", "no such resource")};
}

// Defined here so that server.h needs no httplib include. The mutex sits beside the server because
// handlers running at the same time share it.
struct Server::Impl {
  httplib::Server http;
  std::mutex out_mu;
  int socket_port = 0;
};

// The handler keeps this and is stored in impl_, so the object has to stay where it is; the header
// deletes copying.
Server::Server(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    net::Request r;
    r.method = req.method;
    r.scheme = "http";
    // The undecoded target with its query is passed on, because (request-target) is part of the
    // signed text and a decoded form would not verify.
    r.target = req.target;
    r.host = req.get_header_value("Host");
    // Every header is copied, repeated names included, since the signature may cover any of them.
    for (const auto& [name, value] : req.headers) r.headers.Add(name, value);
    r.body = req.body;
    Answer a = Handle(options_, r, impl_->out_mu);
    res.status = a.status;
    // An empty body, as with 204, gets no content type.
    if (!a.body.empty()) res.set_content(a.body, "application/json");
    // Sends the client's request id back, on refusals too, so that an answer can be matched to its
    // request.
    if (auto id = r.headers.Get("hux-request-id")) res.set_header("hux-request-id", *id);
  };
  // One handler serves all five methods and any path, which leaves routing and the signature check
  // to Handle instead of httplib's own 404.
  impl_->http.Get(R"(/.*)", handler);
  impl_->http.Put(R"(/.*)", handler);
  impl_->http.Post(R"(/.*)", handler);
  impl_->http.Delete(R"(/.*)", handler);
  impl_->http.Patch(R"(/.*)", handler);
  // Reports are small; anything larger is not one.
  impl_->http.set_payload_max_length(1024 * 1024);
}

// Runs even when Stop was already called, as it is by the waiter thread in main.
Server::~Server() { Stop(); }

base::Status Server::Bind() {
  if (options_.port == 0) {
    // The chosen port is returned by the call and kept for port(), which is meaningful only after
    // Bind has succeeded.
    port_ = impl_->http.bind_to_any_port(options_.listen_host);
    if (port_ <= 0) return base::Fail(fmt::format("can not listen on {}: no free port", options_.listen_host));
  } else {
    if (!impl_->http.bind_to_port(options_.listen_host, options_.port)) {
      return base::Fail(fmt::format("can not listen on {}:{}", options_.listen_host, options_.port));
    }
    port_ = options_.port;
  }
  return {};
}

// Blocks the calling thread. Binding is a separate step so that the caller can report a bind
// failure or announce the port first.
void Server::Serve() { impl_->http.listen_after_bind(); }

void Server::Stop() { impl_->http.stop(); }

}  // namespace devcontrolplane
