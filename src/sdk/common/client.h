// The generic platform-service client: completes a built request (user agent, date, endpoint,
// base path), runs the interceptor, signs, sends it through the dispatcher, turns 400-599
// answers into a service error, and runs operations under a retry policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/goformat.h"
#include "base/result.h"
#include "net/http.h"
#include "sdk/common/signer.h"

namespace common {

inline constexpr std::string_view kSDKName = "Velkit";
inline constexpr std::string_view kSDKVersion = "27.0.0";
// Bodies up to this size are kept for failure logs and dumped; answers are read up to it.
inline constexpr std::size_t kMaxBodyLenForDebug = 1024000;
inline constexpr std::size_t kMaxResponseBody = 1024000;

// What a call may take: a deadline on the clock's monotonic time and a cancellation.
struct Context {
  base::Clock* clock = &base::RealClock();
  std::optional<base::Clock::MonoTime> deadline;
  std::stop_token stop;
  // "context canceled" or "context deadline exceeded" once done, else nullopt.
  std::optional<base::Error> Err() const;
};

// Velkit/27.0.0 (linux/amd64; gcc/12.2.0)
const std::string& DefaultUserAgent();

// 16 bytes from the cryptographic random source as 32 lower-case hex digits.
base::Result<std::string> GenerateRequestID();

// The service error for HTTP answers 400 to 599.
struct servicefailure {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string HuxRequestID;

  std::string Error() const;
  int GetHTTPStatusCode() const { return StatusCode; }
  const std::string& GetMessage() const { return Message; }
  const std::string& GetCode() const { return Code; }
  const std::string& GetHuxRequestID() const { return HuxRequestID; }
  // As a base::Error: the same text, kind "service", code() the HTTP status.
  base::Error AsError() const;
};
inline constexpr std::string_view kServiceErrorKind = "service";

// Built from an answer: code "BadErrorResponse" unless the JSON body says otherwise.
servicefailure newServiceFailureFromResponse(const net::Response& response);

// "now() + computed backoff duration exceeds request deadline"
base::Error deadlineExceededByBackoffError();

using AuthenticationType = std::string;
inline constexpr std::string_view InstancePrincipal = "instance_principal";
inline constexpr std::string_view UserPrincipal = "user_principal";
inline constexpr std::string_view InstancePrincipalDelegationToken = "instance_principle_delegation_token";
inline constexpr std::string_view UnknownAuthenticationType = "unknown_auth_type";

struct AuthConfig {
  AuthenticationType AuthType;
  bool IsFromConfigFile = false;
  std::optional<std::string> OboToken;  // a secret: never logged
};

// Credentials and region of a client. Every provider is also a KeyProvider.
class ConfigurationProvider : public KeyProvider {
 public:
  virtual base::Result<AuthConfig> AuthType() = 0;
  virtual base::Result<std::string> KeyFingerprint() = 0;
  virtual base::Result<std::string> Region() = 0;
  virtual base::Result<std::string> TenancyVRN() = 0;
  virtual base::Result<std::string> UserVRN() = 0;
  // The text form for logs.
  virtual std::string String() const = 0;
};

// TenancyVRN, UserVRN, KeyFingerprint, Region, KeyID, then PrivateRSAKey; the first error.
base::Status IsConfigurationProviderValid(ConfigurationProvider& provider);

// A response record: gives access to its raw answer.
class OperationResponse {
 public:
  virtual ~OperationResponse() = default;
  virtual const net::Response* HTTPResponse() const = 0;
};

struct OperationResult {
  std::shared_ptr<OperationResponse> Response;
  std::optional<base::Error> Error;
};

struct AttemptOutcome {
  const OperationResponse* Response = nullptr;
  const base::Error* Error = nullptr;
  unsigned AttemptNumber = 0;
};

struct RetryPolicy {
  unsigned MaximumNumberAttempts = 0;  // 0: no limit
  std::function<bool(const AttemptOutcome&)> ShouldRetryOperation;
  std::function<base::Duration(const AttemptOutcome&)> NextDuration;
};
// One attempt, never retried, no wait.
RetryPolicy NoRetryPolicy();

using Operation = std::function<OperationResult(const Context&)>;

// Runs the operation under the policy in the calling thread: nothing outlives the call. The
// waits between attempts end early when the context is done; then the latest response and
// the context's error are returned.
OperationResult Retry(const Context& ctx, const Operation& operation, const RetryPolicy& policy);

struct CustomClientConfiguration {
  std::optional<common::RetryPolicy> RetryPolicy;
};

using RequestInterceptor = std::function<base::Status(net::Request&)>;

struct ClientCallDetails {
  std::shared_ptr<HTTPRequestSigner> Signer;
};

// What one call gave: the answer whenever one came (even with a service error), and the error.
struct CallResult {
  std::optional<net::Response> Response;
  std::optional<base::Error> Error;
  std::optional<servicefailure> ServiceError;  // set for 400-599
  bool ok() const { return !Error.has_value(); }
};

// A plain value: copies share the dispatcher and signer. Each call works on its own copy of
// the settings, so a call never changes Host.
struct BaseClient {
  std::shared_ptr<net::HTTPRequestDispatcher> HTTPClient;
  std::shared_ptr<HTTPRequestSigner> Signer;
  RequestInterceptor Interceptor;
  std::string Host;
  std::string UserAgent;
  std::string BasePath;
  CustomClientConfiguration Configuration;
  // Bodies of these exchanges carry credentials: they are never dumped or kept for logs.
  bool SensitiveBodies = false;
  base::Clock* Clock = &base::RealClock();

  // Host when it starts with http:// or https:// (any case), else "https://" + Host.
  std::string Endpoint() const;
  void SetCustomClientConfiguration(CustomClientConfiguration configuration) { Configuration = std::move(configuration); }
  const std::optional<common::RetryPolicy>& RetryPolicy() const { return Configuration.RetryPolicy; }

  // User agent, date, scheme and host from Host, base path. Refuses an empty user agent and
  // a Host that is not a plain origin ("host is invalid. %s").
  base::Status prepareRequest(net::Request& request) const;

  CallResult Call(const Context& ctx, const net::Request& request) const;
  CallResult CallWithDetails(const Context& ctx, const net::Request& request, const ClientCallDetails& details) const;
};

// Refuses a request whose header names or values, host, target or method hold CR, LF or NUL,
// or whose Content-Length header differs from its body. Run on every request before sending.
base::Status CheckRequestForWire(const net::Request& request);

// Signer and dispatcher given; the default user agent. Reseeds the process's pseudo-random
// source.
BaseClient newBaseClient(std::shared_ptr<HTTPRequestSigner> signer, std::shared_ptr<net::HTTPRequestDispatcher> dispatcher);
// The default signer over `provider` and an HTTP client with a 60-second limit.
BaseClient defaultBaseClient(std::shared_ptr<KeyProvider> provider);
// The transport options of a control-plane client.
net::TransportOptions DefaultClientTransportOptions();
// Validates the provider ("can not create client, bad configuration: %s"), then the default
// client; an on-behalf-of token adds the "hux-obo-token" header and its signer.
base::Result<BaseClient> NewClientWithConfig(std::shared_ptr<ConfigurationProvider> provider);

}  // namespace common
