/*
 * Keeps one security token together with the session key it was issued for, and renews the pair
 * when an accessor finds the token missing or no longer valid. Each accessor takes the client's
 * lock, runs the validity check and, if needed, the renewal loop, which refreshes keys and
 * certificates, checks the tenancy and posts a signed request. The signer of that request calls
 * back into the same object through a weak pointer, on the path where the lock is already held.
 * Other callers wait for the whole renewal, retry sleeps included.
 */
#include "agent/veltra/auth/federation.h"

#include <cmath>
#include <cstdlib>

#include "agent/veltra/auth/internal.h"
#include "sdk/common/log.h"
#include "base/goformat.h"
#include "base/log.h"
#include "net/http.h"
#include "sdk/common/mapping.h"
#include "sdk/common/regions.h"

namespace auth {

namespace {

std::mutex& authURLMutex() {
  static std::mutex mu;
  return mu;
}
// guarded by authURLMutex(); the environment's value is taken at first use.
std::optional<std::string>& authURLValue() {
  static std::optional<std::string> value = [] {
    // getenv needs a terminated C string, which a string_view does not promise, hence the
    // temporary std::string.
    const char* env = std::getenv(std::string(kAuthClientRegionURLVariable).c_str());
    return env == nullptr ? std::nullopt : std::optional<std::string>(env);
  }();
  return value;
}

// The signer of the authentication client reaches the federation client through this, so
// that the client, which owns the signer, is not kept alive by it.
class weakKeyProvider final : public common::KeyProvider {
 public:
  explicit weakKeyProvider(std::weak_ptr<common::KeyProvider> target) : target_(std::move(target)) {}
  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() override {
    // The locked pointer keeps the client alive until the call returns, even if its last other
    // owner lets go meanwhile. Once the client is gone, signing ends in an error.
    auto t = target_.lock();
    if (!t) return base::Fail("the federation client is gone");
    return t->PrivateRSAKey();
  }
  base::Result<std::string> KeyID() override {
    auto t = target_.lock();
    if (!t) return base::Fail("the federation client is gone");
    return t->KeyID();
  }

 private:
  std::weak_ptr<common::KeyProvider> target_;
};

// Each search resumes where the last match was erased, so text before that point is not scanned
// again. `what` must not be empty: an empty one is found at the same place every time and the loop
// would not end.
void removeAll(std::string& text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// The "token" of the answer {"token": "..."}, its key matched ignoring case as every answer's
// keys are; empty when absent or null.
base::Result<std::string> readTokenAnswer(const std::string& text) {
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(jsonErrorText(e));
  }
  // A bare null is taken as an answer without a token, while any other non-object, such as an
  // array, is an error.
  if (body.is_null()) return std::string();
  if (!body.is_object()) return base::Fail("json: value of the wrong type");
  std::optional<std::string> token;
  if (auto st = common::ReadJSONString(body, "token", token); !st) return base::Fail("json: value of the wrong type");
  return token.value_or(std::string());
}

}  // namespace

std::optional<std::string> AuthClientRegionURL() {
  std::lock_guard lk(authURLMutex());
  return authURLValue();
}

// Even when this is the first use, authURLValue() reads the environment before the new value
// replaces it, and the static is not initialized again. Passing nullopt removes the override. A
// client that newAuthClient has already built keeps its host.
void SetAuthClientRegionURL(std::optional<std::string> host) {
  std::lock_guard lk(authURLMutex());
  authURLValue() = std::move(host);
}

// Each modifier receives what the one before it returned, so order matters; an empty list gives
// the dispatcher back as it came. After an error, changes that earlier modifiers made in place
// remain on the caller's object.
base::Result<Dispatcher> dispatcherModifier::Modify(Dispatcher dispatcher) const {
  for (const auto& modify : modifiers) {
    auto next = modify(dispatcher);
    if (!next) {
      common::Debugf("An error occurred when attempting to modify the dispatcher. Error was: {}", next.error().message());
      return base::Fail(next.error());
    }
    dispatcher = std::move(*next);
  }
  return dispatcher;
}

// The cast drops the fraction: attempt 1 gives 1 minute, attempt 4 gives 8, and attempt 0 would
// give 0.5, cut to 0. The random seconds keep many machines from retrying in step. With 8 attempts
// the renewal loop waits 7 times, 1 + 2 + 4 + ... + 64 = 127 minutes in all before the seconds are
// added.
base::Duration getSleepWithJitter(int attempt, base::Random& random) {
  auto minutes = static_cast<int64_t>(0.5 * std::pow(2.0, attempt));
  return std::chrono::minutes(minutes) + std::chrono::seconds(random.Int63n(60));
}

// Turns a PEM block into one unbroken run of its base64 text: a begin marker, "AB", "CD" and an
// end marker on four lines become "ABCD". Markers of other kinds, such as those of a private key,
// are left in.
std::string sanitizeCertificateString(std::string text) {
  removeAll(text, "-----BEGIN CERTIFICATE-----");
  removeAll(text, "-----END CERTIFICATE-----");
  removeAll(text, "-----BEGIN PUBLIC KEY-----");
  removeAll(text, "-----END PUBLIC KEY-----");
  removeAll(text, "\n");
  return text;
}

// A subject value "hux-tenant:abc" gives "abc"; later values with the same prefix are not looked
// at. Callers get the empty text, not an error, when no value matches.
std::string tenancyFromCertificate(const crypto::Certificate& certificate) {
  static constexpr std::string_view kPrefix = "hux-tenant:";
  for (const auto& value : crypto::kvfips_SubjectTextValues(certificate)) {
    if (value.starts_with(kPrefix)) return value.substr(kPrefix.size());
  }
  return "";
}

nlohmann::json X509FederationDetails::ToJSON() const {
  nlohmann::json body = {{"certificate", Certificate}, {"publicKey", PublicKey}};
  if (!IntermediateCertificates.empty()) body["intermediateCertificates"] = IntermediateCertificates;
  return body;
}

base::Result<common::BaseClient> newAuthClient(const std::string& region, std::shared_ptr<common::KeyProvider> provider,
                                                const FederationOptions& options) {
  auto signer = common::RequestSigner(std::move(provider), common::AuthClientGenericHeaders(), common::DefaultBodyHeaders());
  Dispatcher dispatcher = options.authDispatcher;
  if (!dispatcher) dispatcher = std::make_shared<net::HTTPClient>(common::DefaultClientTransportOptions());
  common::BaseClient client = common::newBaseClient(std::move(signer), std::move(dispatcher));
  // The override is copied once, here, and wins over the region; the region is used only when
  // there is no override.
  if (auto host = AuthClientRegionURL()) {
    client.Host = *host;
  } else {
    client.Host = common::StringToRegion(region).Endpoint("auth");
  }
  client.BasePath = "v1/x509";
  // The request carries the instance's certificates and the answer a token: never dumped.
  client.SensitiveBodies = true;
  // The clock is borrowed through a raw pointer, so it must outlive the client.
  client.Clock = options.clock;
  return client;
}

// Nothing is fetched here. securityToken_ starts out null, which renewSecurityTokenIfNotValid()
// treats as not valid, so the first operation does the first renewal.
x509FederationClient::x509FederationClient(std::string tenancyID, std::shared_ptr<x509CertificateRetriever> leaf,
                                           std::vector<std::shared_ptr<x509CertificateRetriever>> intermediates,
                                           FederationOptions options)
    : tenancyID_(std::move(tenancyID)),
      leafCertificateRetriever_(std::move(leaf)),
      intermediateCertificateRetrievers_(std::move(intermediates)),
      options_(std::move(options)),
      sessionKeySupplier_(2048) {}

base::Result<std::shared_ptr<federationClient>> newX509FederationClient(
    const std::string& region, std::string tenancyID, std::shared_ptr<x509CertificateRetriever> leaf,
    std::vector<std::shared_ptr<x509CertificateRetriever>> intermediates, const dispatcherModifier& modifiers,
    FederationOptions options) {
  // The client has to exist before its authentication client, because the signer needs a weak
  // pointer to it. `options` is moved from here on, which is why the next step reads
  // client->options_.
  auto client = std::make_shared<x509FederationClient>(std::move(tenancyID), std::move(leaf), std::move(intermediates),
                                                       std::move(options));
  auto auth = newAuthClient(region, std::make_shared<weakKeyProvider>(client), client->options_);
  if (!auth) return base::Fail(auth.error());
  // The modifiers run on the dispatcher that newAuthClient chose, so they also apply to one
  // supplied through the options. authClient_ is filled in only after they succeed; on failure the
  // half-built client is dropped.
  auto dispatcher = modifiers.Modify(auth->HTTPClient);
  if (!dispatcher) return base::Fail(base::Wrap("failed to modify client", dispatcher.error()));
  auth->HTTPClient = std::move(*dispatcher);
  client->authClient_ = std::move(*auth);
  return std::shared_ptr<federationClient>(std::move(client));
}

// Called by the signer during renewSecurityToken(), on a path where mux_ is held. Locking it here
// would deadlock, since std::mutex is not recursive.
base::Result<std::shared_ptr<const crypto::RsaKey>> x509FederationClient::PrivateRSAKey() {
  auto key = leafCertificateRetriever_->PrivateKey();
  if (!key) return base::Fail("can not read private key from leaf certificate. Likely an error in the metadata service");
  return key;
}

// Computed from the current leaf at each call, so after a refresh the id names the new certificate
// and goes with the key that PrivateRSAKey() returns. It must not take mux_ either.
base::Result<std::string> x509FederationClient::KeyID() {
  auto certificate = leafCertificateRetriever_->Certificate();
  if (!certificate) return base::Fail("can not read the leaf certificate. Likely an error in the metadata service");
  return fmt::format("{}/fed-x509/{}", tenancyID_, fingerprint(*certificate));
}

// Copies both pointers under one lock. Separate calls to SecurityToken() and PrivateKey() could
// straddle a renewal and return halves of two different pairs.
base::Result<SessionCredentials> x509FederationClient::Credentials() {
  std::lock_guard lk(mux_);
  if (auto ok = renewSecurityTokenIfNotValid(); !ok) return base::Fail(ok.error());
  return SessionCredentials{securityToken_, tokenKey_};
}

base::Result<std::string> x509FederationClient::SecurityToken() {
  std::lock_guard lk(mux_);
  if (auto ok = renewSecurityTokenIfNotValid(); !ok) return base::Fail(ok.error());
  return securityToken_->String();
}

base::Result<std::shared_ptr<const crypto::RsaKey>> x509FederationClient::PrivateKey() {
  std::lock_guard lk(mux_);
  if (auto ok = renewSecurityTokenIfNotValid(); !ok) return base::Fail(ok.error());
  return tokenKey_;
}

base::Result<nlohmann::json> x509FederationClient::GetClaim(std::string_view name) {
  std::lock_guard lk(mux_);
  if (auto ok = renewSecurityTokenIfNotValid(); !ok) return base::Fail(ok.error());
  return securityToken_->GetClaim(name);
}

// Double duty as the gate of every accessor: after success securityToken_ is not null, which lets
// them dereference it unchecked.
base::Status x509FederationClient::renewSecurityTokenIfNotValid() {
  if (securityToken_ != nullptr && securityToken_->Valid()) return {};
  if (auto ok = renewSecurityToken(); !ok) return base::Fail(base::Wrap("failed to renew security token", ok.error()));
  return {};
}

// Only reads what the retrievers and the key supplier hold, so they must have been refreshed
// before. Intermediates keep the order of their retrievers.
X509FederationDetails x509FederationClient::makeX509FederationRequest() const {
  X509FederationDetails details;
  details.Certificate = sanitizeCertificateString(leafCertificateRetriever_->CertificatePemRaw());
  details.PublicKey = sanitizeCertificateString(sessionKeySupplier_.PublicKeyPemRaw());
  for (const auto& retriever : intermediateCertificateRetrievers_) {
    details.IntermediateCertificates.push_back(sanitizeCertificateString(retriever->CertificatePemRaw()));
  }
  return details;
}

// Retries only on an answer with a status outside 200 to 299; a failed refresh, a changed tenancy
// or a call that ends in an error returns at once. Every attempt starts over with a fresh session
// key and certificates, so a long wait does not lead to a request with an outdated leaf.
base::Status x509FederationClient::renewSecurityToken() {
  base::Clock& clock = *options_.clock;
  std::string lastStatus;
  for (int attempt = 1; attempt <= kMaxRenewalAttempts; ++attempt) {
    if (auto ok = sessionKeySupplier_.Refresh(); !ok) return base::Fail(base::Wrap("failed to refresh session key", ok.error()));
    if (auto ok = leafCertificateRetriever_->Refresh(); !ok) {
      return base::Fail(base::Wrap("failed to refresh leaf certificate", ok.error()));
    }
    auto leaf = leafCertificateRetriever_->Certificate();
    std::string tenancy = leaf ? tenancyFromCertificate(*leaf) : std::string();
    // tenancyID_ is fixed for the client's lifetime and is part of KeyID(), so a leaf of another
    // tenancy cannot be used by this client. The check comes before the request is built and sent.
    if (tenancy != tenancyID_) {
      return base::Fail(base::Errorf(
          "unexpected update of tenancy VRN in the leaf certificate. Previous tenancy: {}, Updated: {}", tenancyID_, tenancy));
    }
    for (const auto& retriever : intermediateCertificateRetrievers_) {
      if (auto ok = retriever->Refresh(); !ok) {
        return base::Fail(base::Wrap("failed to refresh intermediate certificate", ok.error()));
      }
    }
    common::Logf("Renewing security token at: {}\n", timeOfDay(clock.Now()));

    // The session key this attempt's token will be bound to.
    auto sessionKey = sessionKeySupplier_.PrivateKey();
    // A default request like every other (Accept, hux-client-info), with the record as body.
    net::Request request = common::MakeDefaultHTTPRequest("POST", "", clock);
    common::RequestMarshaller marshaller(request, "x509FederationRequest");
    if (auto ok = marshaller.JSONBody("X509FederationDetails", makeX509FederationRequest().ToJSON()); !ok) {
      return base::Fail(base::Wrap("failed to make http request", ok.error()));
    }
    if (auto ok = marshaller.Finish(); !ok) return base::Fail(base::Wrap("failed to make http request", ok.error()));

    common::Context ctx;
    ctx.clock = &clock;
    ctx.stop = options_.stop;
    common::CallResult result = authClient_.Call(ctx, request);
    // Must come before Response is dereferenced below.
    if (result.Error) return base::Fail(base::Wrap("failed to setup the auth client", *result.Error));
    const net::Response& response = *result.Response;

    if (response.status >= 200 && response.status <= 299) {
      auto tokenText = readTokenAnswer(response.body);
      if (!tokenText) return base::Fail(base::Wrap("failed to unmarshal the response", tokenText.error()));
      auto token = newPrincipalToken(std::move(*tokenText), clock);
      if (!token) {
        // Token and key are dropped together, so that a key is not left without its token; the
        // next use renews again.
        securityToken_.reset();
        tokenKey_.reset();
        return base::Fail(base::Wrap("failed to get security token", token.error()));
      }
      // Replaced as a pair, only once the token has been read. The key is the one captured before
      // the request, whose public half went into the body.
      securityToken_ = std::move(*token);
      tokenKey_ = std::move(sessionKey);
      common::Logf("Security token renewed at: {}\n", timeOfDay(clock.Now()));
      if (!securityToken_->Valid()) {
        // Renewing again at once would get the same answer: this token serves the operation in
        // progress and the next use renews.
        base::Logf("the new security token expires within {} of now; it serves the current operation only",
                   base::FormatDuration(kTokenBufferTime));
      }
      return {};
    }

    lastStatus = response.status_line.empty() ? std::to_string(response.status) : response.status_line;
    // No wait after the last attempt, as nothing would follow it.
    if (attempt == kMaxRenewalAttempts) break;
    base::Duration sleep = getSleepWithJitter(attempt, *options_.random);
    base::Logf("attempt: [{} out of {}] failed to call: {}", attempt, kMaxRenewalAttempts, base::ErrText(nullptr));
    base::Logf("sleeping for duration before next get token call: {}", base::FormatDuration(sleep));
    // A stop request ends the wait early and with it the renewal, so shutdown does not have to sit
    // through a wait of up to an hour or more.
    if (!clock.SleepFor(sleep, options_.stop)) return base::Fail("stopped while waiting to retry the token request");
  }
  return base::Fail(base::Errorf("no security token after {} attempts, the last answer was {}", kMaxRenewalAttempts, lastStatus));
}

}  // namespace auth
