/*
 * Drives a BaseClient through request preparation, signing, sending, error mapping and logging,
 * with fakes in place of the key provider, the network and the clock. A ClientFixture wires these
 * together; a test adjusts the client or a fake, runs prepareRequest or Call, then reads what the
 * dispatcher recorded. LogCapture swaps the process-wide diagnostic logger for the length of a
 * scope, so the log tests depend on that shared state being put back. The same holds for the death
 * tests, which run their statements in fresh processes. Retry, NewClientWithConfig and the
 * logger's environment settings are tested without the fixture.
 */
#include "sdk/common/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/fake_clock.h"
#include "sdk/common/fakes.h"
#include "sdk/common/log.h"

namespace common {
namespace {

using testing::FakeDispatcher;
using testing::FakeKeyProvider;

// Captures the diagnostic logger's lines for one test at the given level.
class LogCapture {
 public:
  // Installs a process-wide sink that holds a pointer to this object, so the object must stay
  // where it is until the destructor replaces the sink. Lines are appended one after another into
  // a single string.
  explicit LogCapture(LoggingLevel level) {
    DiagnosticConfig c;
    c.level = level;
    SetDiagnosticLogger(c, [this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_ += line;
    });
  }
  // Runs before the members are destroyed, so the logger stops pointing at the mutex and the text
  // while both still exist.
  ~LogCapture() { SetDiagnosticLogger(DiagnosticConfig{}); }
  // Returns a copy made under the lock, so the caller can search it while other lines are still
  // being added.
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The client keeps a raw pointer to the clock member. The clock is therefore declared before the
// client, which makes it outlive the client, and a copied fixture would still point at the clock
// of the first one.
struct ClientFixture {
  std::shared_ptr<FakeKeyProvider> provider = std::make_shared<FakeKeyProvider>();
  std::shared_ptr<FakeDispatcher> dispatcher = std::make_shared<FakeDispatcher>();
  base::FakeClock clock;
  BaseClient client;
  ClientFixture() {
    // The provider and dispatcher stay shared with the test, so a key id, an error or a response
    // set after construction still takes effect on the next Call.
    client = newBaseClient(DefaultRequestSigner(provider), dispatcher);
    client.Host = "instance-agent.xx-city-1.veltra.example.test";
    client.BasePath = "20180530";
    // The fake clock's start time is what makes the Date header a fixed text that PrepareRequest
    // can compare exactly.
    client.Clock = &clock;
  }
  // Scheme and host are left unset: prepareRequest fills them in from the client's Host.
  net::Request Get(std::string target) {
    net::Request r;
    r.method = "GET";
    r.target = std::move(target);
    return r;
  }
};

// Builds a complete answer without a network; the reason phrase is a plain X, giving for example
// "HTTP/1.1 404 X".
net::Response Answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Response r;
  r.status = status;
  r.status_line = fmt::format("HTTP/1.1 {} X", status);
  r.body = std::move(body);
  for (auto& [n, v] : headers) r.headers.Add(n, v);
  return r;
}

// Checks how an error answer becomes a service failure: member names match in any case, a request
// id in the body beats the one in the header, and a JSON object without a code gives
// BadErrorResponse.
TEST(ServiceError, TextAndFieldsFromAnswers) {
  struct Case {
    std::string name;
    net::Response answer;
    std::string code, message, request_id;
  };
  // Far longer than the size limits checked below, so those checks can pass only if the text was
  // cut.
  const std::string long_body(5000, 'x');
  const std::vector<Case> cases = {
      {"json body", Answer(404, R"({"code":"NotAuthorizedOrNotFound","message":"m"})", {{"hux-request-id", "r1"}}),
       "NotAuthorizedOrNotFound", "m", "r1"},
      {"keys ignore case, body request id wins", Answer(409, R"({"Code":"Conflict","MESSAGE":"busy","hux-request-id":"r2"})",
                                                        {{"Hux-Request-Id", "r1"}}),
       "Conflict", "busy", "r2"},
      {"missing members keep the defaults", Answer(500, R"({})"), "BadErrorResponse", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servicefailure se = newServiceFailureFromResponse(c.answer);
    EXPECT_EQ(se.GetHTTPStatusCode(), c.answer.status);
    EXPECT_EQ(se.GetCode(), c.code);
    EXPECT_EQ(se.GetMessage(), c.message);
    EXPECT_EQ(se.GetHuxRequestID(), c.request_id);
    // For the second case this is "Service error:Conflict. busy. http status code: 409. Hux
    // request id: r2".
    EXPECT_EQ(se.Error(), fmt::format("Service error:{}. {}. http status code: {}. Hux request id: {}", c.code,
                                      c.message, c.answer.status, c.request_id));
    // The general error carries the HTTP status as its code and a kind of its own, so code that
    // sees only a base::Error can still tell a service error apart.
    EXPECT_EQ(se.AsError().code(), c.answer.status);
    EXPECT_TRUE(se.AsError().Is(kServiceErrorKind));
  }
  EXPECT_EQ(newServiceFailureFromResponse(Answer(404, R"({"code":"NotAuthorizedOrNotFound","message":"m"})",
                                                 {{"hux-request-id", "r1"}}))
                .Error(),
            "Service error:NotAuthorizedOrNotFound. m. http status code: 404. Hux request id: r1");

  // Not JSON: the parse failure and the body, cut when long.
  for (const std::string& body : {std::string("<html>oops</html>"), long_body, std::string("[1]"), std::string("{\"code\":5}")}) {
    // The last two bodies are valid JSON of the wrong shape, an array and a numeric code. They
    // must end up on the same path as HTML instead of throwing.
    servicefailure se = newServiceFailureFromResponse(Answer(500, body));
    EXPECT_EQ(se.Code, "BadErrorResponse");
    EXPECT_TRUE(se.Message.starts_with("Failed to parse json from response body due to: ")) << se.Message;
    // A body shorter than 100 characters is compared whole, since substr stops at the end; of the
    // 5000-character one at least the first 100 must survive the cut.
    EXPECT_NE(se.Message.find(". With response body " + body.substr(0, 100)), std::string::npos) << se.Message;
    EXPECT_LT(se.Message.size(), 1500u);
  }

  // The answer's texts reach logs and the status record only escaped and cut.
  servicefailure hostile = newServiceFailureFromResponse(
      Answer(500, nlohmann::json{{"code", "X\x1b[2J"}, {"message", "line\nforged" + long_body}}.dump(),
             {{"hux-request-id", "id\\"}}));
  // The getter hands back the raw text, line break and full length included. Escaping and cutting
  // happen only in Error(), so code that logs GetMessage() directly does not get them.
  EXPECT_EQ(hostile.GetMessage(), "line\nforged" + long_body);
  const std::string text = hostile.Error();
  // The escape byte turns into the four characters \x1b and the line break into the two characters
  // \n.
  EXPECT_TRUE(text.starts_with("Service error:X\\x1b[2J. line\\nforged" + long_body.substr(0, 100))) << text;
  // The message is cut by itself, not the finished text, so the status and request id that follow
  // it are still there. The single backslash in the header's id comes out doubled.
  EXPECT_TRUE(text.ends_with(". http status code: 500. Hux request id: id\\\\")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_LT(text.size(), 1300u);
  servicefailure notJson = newServiceFailureFromResponse(Answer(502, "<p>\r\nbad gateway</p>"));
  EXPECT_NE(notJson.Error().find("With response body <p>\\r\\nbad gateway</p>."), std::string::npos) << notJson.Error();
}

TEST(ClientIdentity, UserAgentAndRequestIds) {
  // The version number is part of the pattern, so a version change has to be made here too.
  EXPECT_TRUE(std::regex_match(DefaultUserAgent(), std::regex(R"(Velkit/27\.0\.0 \(linux/[a-z0-9]+; [a-z]+/[0-9.]+\))")))
      << DefaultUserAgent();
  // A set drops duplicates, so a size of 20 after 20 inserts proves that no id came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = GenerateRequestID();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// Covers how Host, BasePath and the request's target combine into scheme, host and final target.
TEST(PrepareRequest, EndpointSchemeHostAndBasePath) {
  struct Case {
    std::string host, base_path, target;
    std::string scheme, expect_host, expect_target;
  };
  // The scheme defaults to https, is recognised in any case, and a host name that merely contains
  // "http" is not mistaken for one. A path after the host is dropped. The base path is added only
  // if the target doesn't contain it yet, even in the middle: "/x/20180530/y" stays as it is.
  // Paths are cleaned, so "//a/./b/../c/" under "base" becomes "/base/a/c", while the query keeps
  // its order.
  const std::vector<Case> cases = {
      {"ia.example.test", "20180530", "/instanceagent/plugins", "https", "ia.example.test", "/20180530/instanceagent/plugins"},
      {"http://127.0.0.1:8080", "20180530", "/p?b=1&a=2", "http", "127.0.0.1:8080", "/20180530/p?b=1&a=2"},
      {"HTTPS://ia.example.test/ignored/path", "v1/x509", "", "https", "ia.example.test", "/v1/x509"},
      {"myhttpserver.example.test", "", "/p", "https", "myhttpserver.example.test", "/p"},
      {"[::1]:443", "v1", "/v1/already", "https", "[::1]:443", "/v1/already"},
      {"h.test", "20180530", "/x/20180530/y", "https", "h.test", "/x/20180530/y"},
      {"h.test", "base", "//a/./b/../c/", "https", "h.test", "/base/a/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target);
    ClientFixture f;
    f.client.Host = c.host;
    f.client.BasePath = c.base_path;
    net::Request r = f.Get(c.target);
    // The request is changed in place; the checks below read the same object.
    ASSERT_TRUE(f.client.prepareRequest(r).has_value());
    EXPECT_EQ(r.scheme, c.scheme);
    EXPECT_EQ(r.host, c.expect_host);
    EXPECT_EQ(r.target, c.expect_target);
    EXPECT_EQ(r.headers.Get("User-Agent"), DefaultUserAgent());
    EXPECT_EQ(r.headers.Get("Date"), "Wed, 01 May 2024 10:20:30 GMT");
    EXPECT_EQ(f.client.Host, c.host) << "the stored host is never changed";
  }
}

TEST(PrepareRequest, RefusesBadHostsAndBlankUserAgent) {
  // One host for each refused form: user info, query, fragment, space, foreign scheme, port with a
  // letter, scheme without a host, and a line break that would otherwise start a new header.
  for (const std::string host : {"user:pw@h.test", "h.test?x=1", "h.test/#frag", "h test", "ftp://h.test", "h.test:80x",
                                 "https://", "h.test\r\nX: y"}) {
    SCOPED_TRACE(host);
    ClientFixture f;
    f.client.Host = host;
    net::Request r = f.Get("/p");
    auto st = f.client.prepareRequest(r);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("host is invalid. ")) << st.error().message();
    // Call has to fail on the same host before it reaches the dispatcher, which is why the
    // recorded list stays empty.
    EXPECT_TRUE(f.client.Call(Context{}, r).Error.has_value());
    EXPECT_TRUE(f.dispatcher->requests.empty());
  }
  // The fixture's own host is valid, so the blank user agent is the only thing that can fail here.
  ClientFixture f;
  f.client.UserAgent.clear();
  net::Request r = f.Get("/p");
  EXPECT_EQ(f.client.prepareRequest(r).error().message(), "user agent can not be blank");
}

// The line between success and service error is status 400: a 302 comes back as an ordinary
// answer.
TEST(Call, SendsThePreparedSignedRequestAndMapsStatuses) {
  struct Case {
    int status;
    bool error;
  };
  for (const auto& c : std::vector<Case>{{200, false}, {204, false}, {302, false}, {400, true}, {404, true}, {599, true}}) {
    SCOPED_TRACE(c.status);
    ClientFixture f;
    f.dispatcher->response = Answer(c.status, c.status >= 400 ? R"({"code":"C","message":"M"})" : "");
    CallResult res = f.client.Call(Context{}, f.Get("/instanceagent/plugins"));
    ASSERT_EQ(f.dispatcher->requests.size(), 1u);
    const net::Request& sent = f.dispatcher->requests[0];
    EXPECT_EQ(sent.target, "/20180530/instanceagent/plugins");
    // Only the start is compared, as the key id and signature follow. The closing quote after host
    // shows that a GET without a body signs exactly these three items.
    EXPECT_TRUE(sent.headers.Get("Authorization")->starts_with("Signature version=\"1\",headers=\"date (request-target) host\""));
    ASSERT_TRUE(res.Response.has_value()) << "the answer comes back even with a service error";
    EXPECT_EQ(res.Response->status, c.status);
    EXPECT_EQ(res.Error.has_value(), c.error);
    EXPECT_EQ(res.ServiceError.has_value(), c.error);
    if (c.error) {
      // Answer was given no headers, so there is no request id and the text ends right after "id:
      // ".
      EXPECT_EQ(res.Error->message(), fmt::format("Service error:C. M. http status code: {}. Hux request id: ", c.status));
    }
  }
}

// Each case breaks one thing ahead of sending: the interceptor, the signer, a header or the body
// length. Whichever it is, Call returns the error and the dispatcher sees nothing.
TEST(Call, NothingIsSentWhenAStepFailsOrTheRequestIsUnsafe) {
  struct Case {
    std::string name;
    // Gets both the fixture and the request, because some cases spoil the client or its key
    // provider and others the request itself.
    std::function<void(ClientFixture&, net::Request&)> setup;
    std::string error;  // prefix
  };
  // The NUL case passes an explicit length of 3, since a plain literal would end at the NUL and
  // become a harmless "a".
  const std::vector<Case> cases = {
      {"interceptor", [](ClientFixture& f, net::Request&) { f.client.Interceptor = [](net::Request&) { return base::Status(base::Fail("no")); }; }, "no"},
      {"signer", [](ClientFixture& f, net::Request&) { f.provider->key_error = "no key"; }, "no key"},
      {"key id ending in a line break", [](ClientFixture& f, net::Request&) { f.provider->key_id = "ST$token\n"; },
       "invalid header field value for \"Authorization\""},
      {"header value with CR LF", [](ClientFixture&, net::Request& r) { r.headers.Set("Opc-X", "a\r\nInjected: 1"); },
       "invalid header field value for \"Opc-X\""},
      {"header name with LF", [](ClientFixture&, net::Request& r) { r.headers.Set("A\nB", "v"); }, "invalid header field name"},
      {"NUL in value", [](ClientFixture&, net::Request& r) { r.headers.Set("X", std::string("a\0b", 3)); }, "invalid header field value"},
      {"length differs from body", [](ClientFixture&, net::Request& r) { r.headers.Set("Content-Length", "99"); r.body = "abc"; },
       "Content-Length header \"99\" differs from the body length 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFixture f;
    net::Request r = f.Get("/p");
    c.setup(f, r);
    CallResult res = f.client.Call(Context{}, r);
    ASSERT_TRUE(res.Error.has_value());
    EXPECT_TRUE(res.Error->message().starts_with(c.error)) << res.Error->message();
    // The key id with the line break ends up in the Authorization value, so the error may name
    // that header but must not quote its value.
    EXPECT_EQ(res.Error->message().find("token"), std::string::npos) << "no credential in the error";
    EXPECT_TRUE(f.dispatcher->requests.empty());
  }
}

// A failure to send has no answer to map, so the dispatcher's text and kind pass through without a
// prefix and Response stays unset.
TEST(Call, TransportErrorIsReturnedUnchanged) {
  ClientFixture f;
  f.dispatcher->error = base::Error("connection refused").WithKind(std::string(net::kTransportError));
  CallResult res = f.client.Call(Context{}, f.Get("/p"));
  ASSERT_TRUE(res.Error.has_value());
  EXPECT_EQ(res.Error->message(), "connection refused");
  EXPECT_TRUE(res.Error->Is(net::kTransportError));
  EXPECT_FALSE(res.Response.has_value());
}

// What is dumped depends on level, status and SensitiveBodies. Verbose shows bodies, debug leaves
// the request body out, and info is silent on a 200 but dumps request and answer with bodies on a
// 500. SensitiveBodies removes the bodies in both levels tried, while the rest of the dump
// remains.
TEST(Call, DumpsMaskCredentialsAndKeepSecretBodiesOut) {
  struct Case {
    LoggingLevel level;
    int status;
    bool sensitive;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {verboseLogging, 200, false, {"Dump Request PUT /20180530/p", "{\"a\":1}", "Dump Response"}, {"ST$secret", "obo-secret"}},
      {debugLogging, 200, false, {"Dump Request", "Dump Response"}, {"ST$secret", "obo-secret", "{\"a\":1}"}},
      {infoLogging, 200, false, {}, {"Dump Request"}},
      {infoLogging, 500, false, {"Dump Request PUT", "Dump Request Body: \n{\"a\":1}", "Dump Response", "answer-body"},
       {"ST$secret", "obo-secret"}},
      {verboseLogging, 200, true, {"Dump Request PUT"}, {"{\"a\":1}", "answer-body", "ST$secret"}},
      {infoLogging, 500, true, {"Dump Request PUT", "Dump Response"}, {"{\"a\":1}", "answer-body", "ST$secret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("level {} status {} sensitive {}", static_cast<int>(c.level), c.status, c.sensitive));
    ClientFixture f;
    // The key id travels in the Authorization header and the token set below in hux-obo-token, so
    // the two absent texts check the masking of two different headers.
    f.provider->key_id = "ST$secret";
    f.client.SensitiveBodies = c.sensitive;
    f.client.Interceptor = [](net::Request& r) -> base::Status {
      r.headers.Set("hux-obo-token", "obo-secret");
      return {};
    };
    f.dispatcher->response = Answer(c.status, "answer-body");
    // Declared after the fixture, so it is destroyed first and the logger is restored before the
    // client goes away.
    LogCapture log(c.level);
    net::Request r = f.Get("/p");
    r.method = "PUT";
    r.body = "{\"a\":1}";
    // The result is ignored on purpose: with status 500 it is an error, and only the log matters
    // here.
    f.client.Call(Context{}, r);
    const std::string text = log.text();
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
}

// A configuration provider that fails at one named operation and records the order of calls.
class FakeConfigProvider : public ConfigurationProvider {
 public:
  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() override {
    if (auto e = Step("PrivateRSAKey")) return base::Fail(*e);
    return testing::TestKey();
  }
  base::Result<std::string> KeyID() override { return Text("KeyID", "t/u/f"); }
  base::Result<AuthConfig> AuthType() override {
    if (auto e = Step("AuthType")) return base::Fail(*e);
    return auth;
  }
  base::Result<std::string> KeyFingerprint() override { return Text("KeyFingerprint", "f"); }
  base::Result<std::string> Region() override { return Text("Region", "xx-city-1"); }
  base::Result<std::string> TenancyVRN() override { return Text("TenancyVRN", "t"); }
  base::Result<std::string> UserVRN() override { return Text("UserVRN", ""); }
  std::string String() const override { return "fake"; }

  std::vector<std::string> calls;
  std::string fail_at;
  // Carries no token by default, so a test of the on-behalf-of header has to replace it.
  AuthConfig auth{std::string(UserPrincipal), true, std::nullopt};

 private:
  // Records the name before it checks for failure, so the failing call is in the list as well. An
  // empty optional means the operation may go on.
  std::optional<std::string> Step(const std::string& name) {
    calls.push_back(name);
    if (name == fail_at) return name + " failed";
    return std::nullopt;
  }
  base::Result<std::string> Text(const std::string& name, std::string v) {
    if (auto e = Step(name)) return base::Fail(*e);
    return v;
  }
};

// Building a client asks the provider for each value in a fixed order and stops at the first
// failure.
TEST(NewClientWithConfig, ValidatesInOrderAndInstallsTheOnBehalfOfToken) {
  const std::vector<std::string> order{"TenancyVRN", "UserVRN", "KeyFingerprint", "Region", "KeyID", "PrivateRSAKey"};
  for (size_t i = 0; i < order.size(); ++i) {
    auto p = std::make_shared<FakeConfigProvider>();
    p->fail_at = order[i];
    auto c = NewClientWithConfig(p);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "can not create client, bad configuration: " + order[i] + " failed");
    // With i = 2 the list must be TenancyVRN, UserVRN and KeyFingerprint: the failing call is the
    // last one, and nothing after it is asked for.
    EXPECT_EQ(p->calls, std::vector<std::string>(order.begin(), order.begin() + static_cast<long>(i) + 1));
  }

  // An AuthType error only skips the token step.
  auto plain = std::make_shared<FakeConfigProvider>();
  plain->fail_at = "AuthType";
  ASSERT_TRUE(NewClientWithConfig(plain).has_value());

  auto p = std::make_shared<FakeConfigProvider>();
  p->auth = AuthConfig{std::string(InstancePrincipalDelegationToken), true, "obo-secret"};
  // Installed before the client is built, so the search for the token at the end covers
  // construction as well as the call. Debug level makes sure there is a request dump to search.
  LogCapture log(debugLogging);
  auto c = NewClientWithConfig(p);
  ASSERT_TRUE(c.has_value());
  auto dispatcher = std::make_shared<FakeDispatcher>();
  // Replaces the client's own dispatcher, so the call stays inside the process.
  c->HTTPClient = dispatcher;
  c->Host = "h.test";
  net::Request r;
  r.target = "/p";
  ASSERT_TRUE(c->Call(Context{}, r).ok());
  ASSERT_EQ(dispatcher->requests.size(), 1u);
  EXPECT_EQ(dispatcher->requests[0].headers.Get("hux-obo-token"), "obo-secret");
  // The token header must also be in the signed list; otherwise it could be altered on the way
  // without spoiling the signature.
  EXPECT_TRUE(dispatcher->requests[0].headers.Get("Authorization")->find("headers=\"date (request-target) host hux-obo-token\"") !=
              std::string::npos);
  EXPECT_EQ(log.text().find("obo-secret"), std::string::npos);
}

// Carries no HTTP answer; a non-null pointer is enough to see whether Retry hands back the last
// response.
struct FakeResponse : OperationResponse {
  const net::Response* HTTPResponse() const override { return nullptr; }
};

// Retry reads time and cancellation from the Context, so a fake clock and a stop token control
// every wait without real delays.
TEST(Retry, AttemptsWaitsAndDeadlines) {
  base::FakeClock clock;
  // Atomic because the operation later runs on a second thread while the test thread polls the
  // count.
  std::atomic<int> runs = 0;
  Operation failing = [&](const Context&) {
    ++runs;
    return OperationResult{std::make_shared<FakeResponse>(), base::Error("boom")};
  };
  Context ctx;
  ctx.clock = &clock;

  // No retry: one attempt even on failure.
  OperationResult r = Retry(ctx, failing, NoRetryPolicy());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r.Error->message(), "boom");

  // Three attempts, no wait.
  runs = 0;
  // The members are, in order, the attempt limit, the decision whether to retry, and the wait
  // before the next attempt.
  RetryPolicy three{3, [](const AttemptOutcome& o) { return o.Error != nullptr; },
                    [](const AttemptOutcome&) { return base::Duration::zero(); }};
  r = Retry(ctx, failing, three);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(r.Error->message(), "boom");

  // A back-off past the deadline stops with the back-off error and the last response.
  runs = 0;
  Context short_ctx = ctx;
  // The deadline is one second away and the back-off takes five, so Retry gives up at once instead
  // of sleeping into a certain timeout: one attempt, no wait.
  short_ctx.deadline = clock.Monotonic() + std::chrono::seconds(1);
  // A limit of 0 does not mean no attempts. In the cancelled run below the same policy makes two
  // and is waiting for a third when it is stopped.
  RetryPolicy slow{0, [](const AttemptOutcome&) { return true; }, [](const AttemptOutcome&) { return std::chrono::seconds(5); }};
  r = Retry(short_ctx, failing, slow);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r.Error->message(), "now() + computed backoff duration exceeds request deadline");
  EXPECT_NE(r.Response, nullptr);

  // The wait runs on the clock; a cancelled context ends it with the context's error.
  runs = 0;
  std::stop_source stop;
  // Copied from ctx, not short_ctx, so no deadline gets in the way of the five-second wait.
  Context cancel_ctx = ctx;
  cancel_ctx.stop = stop.get_token();
  // The thread writes r, so r must not be read again before the join.
  std::thread t([&] { r = Retry(cancel_ctx, failing, slow); });
  // The clock may move only once the thread is asleep. An earlier advance would be over before the
  // wait began, and the wait would still need its full five seconds.
  ASSERT_TRUE(clock.WaitUntilSleepers(1));
  clock.Advance(std::chrono::seconds(5));  // second attempt, then asleep again
  while (runs.load() < 2) std::this_thread::yield();
  // A count of 2 shows only that the second attempt has begun. Waiting for a sleeper makes sure
  // the stop request hits the back-off and not the operation.
  ASSERT_TRUE(clock.WaitUntilSleepers(1));
  stop.request_stop();
  t.join();
  // The cancelled wait must not lead to a third attempt.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(r.Error->message(), "context canceled");

  // An operation that throws ends the loop with the abort's text.
  Operation throwing = [](const Context&) -> OperationResult { throw std::runtime_error("bad state"); };
  r = Retry(ctx, throwing, three);
  // Only the start is compared, because the stack text after it varies. The exception itself must
  // not leave Retry, although the policy would allow two more attempts.
  EXPECT_TRUE(r.Error->message().starts_with("panicked while retrying operation. Panic was: bad state\nStack: "));
}

TEST(DiagnosticLogger, LevelsAndOutputModeFromEnvironment) {
  struct Case {
    std::optional<std::string> debug;
    LoggingLevel level;
  };
  // Letter or word, in any case, picks the level, and "1" means verbose. A set but unknown value
  // such as "yes" still turns on info.
  for (const auto& c : std::vector<Case>{{std::nullopt, noLogging}, {"null", noLogging}, {"i", infoLogging},
                                          {"INFO", infoLogging}, {"d", debugLogging}, {"Debug", debugLogging},
                                          {"V", verboseLogging}, {"verbose", verboseLogging}, {"1", verboseLogging},
                                          {"yes", infoLogging}, {"", infoLogging}}) {
    SCOPED_TRACE(c.debug.value_or("<unset>"));
    // A lookup function stands in for the real environment, so no variables of the test process
    // are touched.
    auto cfg = DiagnosticConfigFromEnvironment(
        [&](std::string_view n) -> std::optional<std::string> { return n == "VELKIT_DEBUG" ? c.debug : std::nullopt; }, 0);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->level, c.level);
    // Follows whether the variable is set, not the level: "null" gives noLogging and still
    // announce, while an unset variable gives neither.
    EXPECT_EQ(cfg->announce, c.debug.has_value());
    EXPECT_EQ(cfg->output.file_fd, -1);
  }

  // The process id in the folder name keeps test runs at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velkit-log-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "diag.log").string();
  auto env = [&](std::string mode, std::string name) {
    // Captures by copy, because mode and name are parameters of the outer lambda and are gone once
    // it returns.
    return [=](std::string_view n) -> std::optional<std::string> {
      if (n == "VELKIT_DEBUG") return std::string("d");
      if (n == "VELKIT_LOG_OUTPUT_MODE") return mode;
      if (n == "VELKIT_LOG_FILE") return name;
      return std::nullopt;
    };
  };
  auto cfg = DiagnosticConfigFromEnvironment(env("File", file), 0);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_FALSE(cfg->output.to_stderr);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Reading the configuration already creates the file, and only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(cfg->output.file_fd);
  cfg = DiagnosticConfigFromEnvironment(env("c", file), 0);
  // Mode "c" writes to both places, standard error and the file. The open descriptor belongs to
  // the caller, hence the close after each successful open.
  EXPECT_TRUE(cfg->output.to_stderr);
  EXPECT_GE(cfg->output.file_fd, 0);
  ::close(cfg->output.file_fd);
  cfg = DiagnosticConfigFromEnvironment(env("other", file), 0);
  // An unknown mode opens no file, even though a file name is given.
  EXPECT_EQ(cfg->output.file_fd, -1);

  // A planted link or a FIFO is refused.
  const std::string link = (dir / "link.log").string();
  std::filesystem::create_symlink(dir / "elsewhere.log", link);
  EXPECT_FALSE(DiagnosticConfigFromEnvironment(env("f", link), 0).has_value());
  // Following the link while creating the file would have made its target, so the missing target
  // shows that the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.log"));
  const std::string fifo = (dir / "fifo.log").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing normally blocks until a reader appears, and there is none here, so
  // the call must also return without hanging.
  EXPECT_FALSE(DiagnosticConfigFromEnvironment(env("f", fifo), 0).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace common

namespace common {
namespace {

// The process-wide set-up ends the process with status 1 when its log file cannot be opened.
TEST(DiagnosticLoggerDeathTest, UnopenableLogFileEndsTheProcessWithStatusOne) {
  // InitDiagnosticLogger has to end the process itself. The exit with 0 after it is reached only
  // if it returns, and then the test fails on the wrong status.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no logger installed yet
  EXPECT_EXIT(
      {
        ::setenv("VELKIT_DEBUG", "d", 1);
        ::setenv("VELKIT_LOG_OUTPUT_MODE", "file", 1);
        ::setenv("VELKIT_LOG_FILE", "/nonexistent-dir/velkit.log", 1);
        InitDiagnosticLogger();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "open /nonexistent-dir/velkit.log: no such file or directory");
}

// A line written before anything set the logger up explicitly is not lost: the first look at
// the level sets it up from the environment.
TEST(DiagnosticLoggerDeathTest, LinesBeforeAnExplicitSetUpAreWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no logger installed yet
  // The child runs this test again from the start: it finds the folder through the environment.
  if (std::getenv("KELVANE_TEST_VELKIT_DIR") == nullptr) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velkit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("KELVANE_TEST_VELKIT_DIR", tmpl, 1);
  }
  // The child inherits the variable, so both processes name the same folder and the parent can
  // read what the child wrote.
  const std::string tmpl = std::getenv("KELVANE_TEST_VELKIT_DIR");
  const std::string file = tmpl + "/velkit.log";
  EXPECT_EXIT(
      {
        ::setenv("VELKIT_DEBUG", "i", 1);
        ::setenv("VELKIT_LOG_OUTPUT_MODE", "file", 1);
        ::setenv("VELKIT_LOG_FILE", file.c_str(), 1);
        Logf("region lookup failed at start: {}", "no such region");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Only the parent gets here, after the child has ended, so the file is complete when it is read.
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("INFO "), std::string::npos) << text;
  EXPECT_NE(text.find("region lookup failed at start: no such region\n"), std::string::npos) << text;
  // Removing the folder goes with unsetting the variable: if it stayed set, a repeated run in this
  // process would look for a folder that no longer exists.
  std::filesystem::remove_all(tmpl);
  ::unsetenv("KELVANE_TEST_VELKIT_DIR");
}

}  // namespace
}  // namespace common
