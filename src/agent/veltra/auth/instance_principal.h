// The instance principal: the configuration provider the control-plane clients use when the
// agent authenticates as the instance itself. It reads the instance's region and tenancy from
// the metadata service and signs with the session key under the key id "ST$" + token.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "agent/veltra/auth/federation.h"
#include "sdk/common/client.h"
#include "sdk/common/regions.h"

namespace auth {

// The metadata locations of the identity. All four always share one base: version 2
// (<metadata service>/hux/v2) or, after a fallback, version 1.
struct IdentityLocations {
  std::string regionURL;
  std::string leafCertificateURL;
  std::string leafCertificateKeyURL;
  std::string intermediateCertificateURL;

  // The locations under "/hux/<version>" of the settings' metadata service address.
  static IdentityLocations ForVersion(std::string_view version);
};
// The process-wide locations (written only while a provider is being built).
IdentityLocations identityLocations();
void setIdentityLocations(IdentityLocations locations);

// The region read from `location` (the body as received, through the region lookup). A 404
// from the version-2 region location switches all four locations to version 1 and asks again.
base::Result<common::Region> getRegionForFederationClient(net::HTTPRequestDispatcher& dispatcher, std::string location);

// What the identity runs on: the federation client's clock, random source and stop signal,
// and the dispatcher of the metadata downloads before the modifier runs (nullptr for the
// metadata transport: no proxy, 10 s per exchange, bounded bodies).
struct IdentityOptions {
  FederationOptions federation;
  Dispatcher metadataDispatcher;
};

class instancePrincipalKeyProvider final : public common::KeyProvider {
 public:
  instancePrincipalKeyProvider(common::Region region, std::shared_ptr<federationClient> client, std::string tenancyID);

  // "ST$" + the token. Within one signing (the key first, then the key id, on one thread) the
  // key id names the token the key was issued for, even if another thread renewed between.
  base::Result<std::string> KeyID() override;
  // The session key of the current token.
  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() override;
  common::Region RegionForFederationClient() const { return Region; }
  base::Result<std::string> TenancyVRN() const { return TenancyID; }

  const common::Region Region;
  const std::shared_ptr<federationClient> FederationClient;
  const std::string TenancyID;

 private:
  const uint64_t id_;  // tells this provider's pending credentials from another's
};

// Builds the key provider: region, leaf retriever refreshed once, tenancy, federation client.
base::Result<std::shared_ptr<instancePrincipalKeyProvider>> newInstancePrincipalKeyProvider(
    const std::optional<DispatcherModifier>& modifier, IdentityOptions options = {});

class instancePrincipalConfigurationProvider final : public common::ConfigurationProvider {
 public:
  instancePrincipalConfigurationProvider(std::shared_ptr<instancePrincipalKeyProvider> keyProvider,
                                         std::optional<common::Region> region);

  // Always the instance-principal configuration with "unsupported, keep the interface".
  base::Result<common::AuthConfig> AuthType() override;
  base::Result<std::string> KeyFingerprint() override { return std::string(); }
  base::Result<std::string> KeyID() override { return keyProvider_->KeyID(); }
  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() override { return keyProvider_->PrivateRSAKey(); }
  base::Result<std::string> Region() override;
  base::Result<std::string> TenancyVRN() override { return keyProvider_->TenancyID; }
  base::Result<std::string> UserVRN() override { return std::string(); }
  std::string String() const override;

 private:
  const std::shared_ptr<instancePrincipalKeyProvider> keyProvider_;
  const std::optional<common::Region> region_;
};

// `region` empty for none. Switches on the region lookup through the metadata service.
base::Result<std::shared_ptr<common::ConfigurationProvider>> newInstancePrincipalConfigurationProvider(
    const std::string& region, const std::optional<DispatcherModifier>& modifier, IdentityOptions options = {});

}  // namespace auth
