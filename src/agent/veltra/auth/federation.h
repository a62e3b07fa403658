// X.509 federation: the instance's leaf certificate, its intermediate and the public half of a
// fresh session key are exchanged for a security token at the authentication service, in a
// request signed with the leaf key. The client keeps the token with the session key it was
// issued for and renews both on demand.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/veltra/auth/retriever.h"
#include "agent/veltra/auth/token.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"
#include "sdk/common/client.h"
#include "sdk/common/signer.h"

namespace auth {

// Takes a dispatcher and gives it back, possibly changed in place, or another one.
using DispatcherModifier = std::function<base::Result<Dispatcher>(Dispatcher)>;

// An ordered list of modifiers.
struct dispatcherModifier {
  std::vector<DispatcherModifier> modifiers;
  // Applies them in order; the first error is logged and given back.
  base::Result<Dispatcher> Modify(Dispatcher dispatcher) const;
};

// The process-wide authentication host override, read once from VELTRA_SDK_AUTH_CLIENT_REGION_URL
// at first use (set even to the empty text counts). Later changes go through the setter, never
// through the process environment, which other threads read without a lock.
inline constexpr std::string_view kAuthClientRegionURLVariable = "VELTRA_SDK_AUTH_CLIENT_REGION_URL";
std::optional<std::string> AuthClientRegionURL();
void SetAuthClientRegionURL(std::optional<std::string> host);

// A token and the session key it was issued for: what one signing needs, taken together.
struct SessionCredentials {
  std::shared_ptr<const securityToken> token;
  std::shared_ptr<const crypto::RsaKey> key;
};

// How the instance principal uses the federation client. Every operation first makes sure a
// valid token exists, renewing it if needed, and fails with the renewal's error otherwise.
// Thread-safe.
class federationClient {
 public:
  virtual ~federationClient() = default;
  virtual base::Result<nlohmann::json> GetClaim(std::string_view name) = 0;
  // The session key of the current token.
  virtual base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateKey() = 0;
  virtual base::Result<std::string> SecurityToken() = 0;
  // The current token with its session key, from one look under the client's lock.
  virtual base::Result<SessionCredentials> Credentials() = 0;
};

// What a federation client runs on besides its identity.
struct FederationOptions {
  base::Clock* clock = &base::RealClock();
  base::Random* random = &base::DefaultRandom();
  // Ends the waits between renewal attempts (the agent's stopping signal).
  std::stop_token stop;
  // Transport of the authentication client before the modifiers run; nullptr for the
  // control-plane default.
  Dispatcher authDispatcher;
};

inline constexpr int kMaxRenewalAttempts = 8;

// The wait before attempt `attempt` + 1: 2^attempt / 2 whole minutes plus 0 to 59 seconds.
base::Duration getSleepWithJitter(int attempt, base::Random& random);

// The PEM markers of CERTIFICATE and PUBLIC KEY and every line feed removed.
std::string sanitizeCertificateString(std::string text);

// The first subject text attribute that starts with "hux-tenant:", without that prefix; empty
// when there is none.
std::string tenancyFromCertificate(const crypto::Certificate& certificate);

// The body of the token request.
struct X509FederationDetails {
  std::string Certificate;
  std::string PublicKey;
  std::vector<std::string> IntermediateCertificates;
  // The JSON record; intermediateCertificates left out when empty.
  nlohmann::json ToJSON() const;
};

// The authentication-service client: signed over "date" and "(request-target)", base path
// "v1/x509", host from AuthClientRegionURL() or "auth.<region>.<second-level domain>".
base::Result<common::BaseClient> newAuthClient(const std::string& region, std::shared_ptr<common::KeyProvider> provider,
                                                const FederationOptions& options);

class x509FederationClient final : public federationClient,
                                   public common::KeyProvider,
                                   public std::enable_shared_from_this<x509FederationClient> {
 public:
  // Use newX509FederationClient.
  x509FederationClient(std::string tenancyID, std::shared_ptr<x509CertificateRetriever> leaf,
                       std::vector<std::shared_ptr<x509CertificateRetriever>> intermediates, FederationOptions options);

  base::Result<nlohmann::json> GetClaim(std::string_view name) override;
  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateKey() override;
  base::Result<std::string> SecurityToken() override;
  base::Result<SessionCredentials> Credentials() override;

  // The key provider of the authentication client: the leaf key, and
  // "<tenancy>/fed-x509/<fingerprint of the leaf certificate>". They do not take the lock.
  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() override;
  base::Result<std::string> KeyID() override;

  // The request body of the next renewal (exposed for tests).
  X509FederationDetails makeX509FederationRequest() const;

 private:
  friend base::Result<std::shared_ptr<federationClient>> newX509FederationClient(
      const std::string&, std::string, std::shared_ptr<x509CertificateRetriever>,
      std::vector<std::shared_ptr<x509CertificateRetriever>>, const dispatcherModifier&, FederationOptions);

  // REQUIRES: mux_ held.
  base::Status renewSecurityTokenIfNotValid();
  base::Status renewSecurityToken();

  const std::string tenancyID_;
  const std::shared_ptr<x509CertificateRetriever> leafCertificateRetriever_;
  const std::vector<std::shared_ptr<x509CertificateRetriever>> intermediateCertificateRetrievers_;
  const FederationOptions options_;
  common::BaseClient authClient_;  // set once by newX509FederationClient

  std::mutex mux_;  // held across a whole renewal, its waits included
  inMemorySessionKeySupplier sessionKeySupplier_;       // guarded by mux_
  std::shared_ptr<const securityToken> securityToken_;  // guarded by mux_
  std::shared_ptr<const crypto::RsaKey> tokenKey_;      // guarded by mux_: the key securityToken_ was issued for
};

// Builds the client and its authentication client, whose signer reaches the client without
// owning it. The modifiers apply to the authentication client's dispatcher
// ("failed to modify client: %s").
base::Result<std::shared_ptr<federationClient>> newX509FederationClient(
    const std::string& region, std::string tenancyID, std::shared_ptr<x509CertificateRetriever> leaf,
    std::vector<std::shared_ptr<x509CertificateRetriever>> intermediates, const dispatcherModifier& modifiers,
    FederationOptions options = {});

}  // namespace auth
