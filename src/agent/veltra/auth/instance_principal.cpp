/*
 * Builds an identity for this machine from its metadata service and signs requests with it.
 * Creation finds the region, falling back from the v2 to the v1 paths if needed, downloads the
 * leaf certificate, reads the tenancy from it and sets up a federation client; the token itself is
 * requested at first use. The key provider then serves each signing in two calls, key first and
 * key id second, joined by a per-thread slot. The paths in use are process-wide state under a
 * mutex, and the configuration provider adds an optional fixed region on top.
 */
#include "agent/veltra/auth/instance_principal.h"

#include "agent/veltra/auth/internal.h"
#include "base/settings.h"
#include "sdk/common/log.h"

namespace auth {

namespace {

std::mutex& locationsMutex() {
  static std::mutex mu;
  return mu;
}
IdentityLocations& locationsValue() {  // guarded by locationsMutex()
  // Built at first use, not at program start, because ForVersion() reads the settings.
  static IdentityLocations value = IdentityLocations::ForVersion("v2");
  return value;
}

// The credentials that the key half of a signing handed out on this thread, for the key id
// half that follows. The signer asks for the key, then for the key id; a renewal by another
// thread in between must not pair this key with another key's token.
struct PendingSigning {
  // 0 means that nothing is pending; provider ids start at 1, so it matches no provider.
  uint64_t owner = 0;
  std::shared_ptr<const securityToken> token;
};
thread_local PendingSigning pendingSigning;

// Atomic, so providers created on different threads still get different ids.
std::atomic<uint64_t> nextProviderID{1};

}  // namespace

// With "v2" the region URL becomes the metadata base URL followed by "/hux/v2/instance/region";
// the three identity files share the same base.
IdentityLocations IdentityLocations::ForVersion(std::string_view version) {
  std::string base = fmt::format("{}/hux/{}", base::GetSettings().metadata_base_url, version);
  return IdentityLocations{base + "/instance/region", base + "/identity/cert.pem", base + "/identity/key.pem",
                           base + "/identity/intermediate.pem"};
}

// Returns a copy, so the caller holds a consistent set of URLs even if another thread switches the
// version afterwards.
IdentityLocations identityLocations() {
  std::lock_guard lk(locationsMutex());
  return locationsValue();
}

void setIdentityLocations(IdentityLocations locations) {
  std::lock_guard lk(locationsMutex());
  locationsValue() = std::move(locations);
}

// Goes round at most twice: a 404 on the v2 URL switches to v1, and a 404 there no longer matches
// the v2 URL and is returned. Other errors are returned without a second try.
base::Result<common::Region> getRegionForFederationClient(net::HTTPRequestDispatcher& dispatcher, std::string location) {
  while (true) {
    auto body = httpGet(dispatcher, location);
    if (body) {
      // The answer goes into host names: only as a region name.
      if (auto name = common::canStringBeRegion(*body); !name) return base::Fail(name.error());
      return common::StringToRegion(*body);
    }
    if (body.error().code() == 404 && location == IdentityLocations::ForVersion("v2").regionURL) {
      auto v1 = IdentityLocations::ForVersion("v1");
      common::Logf("Falling back to {}/hux/v1 because of an error 404 on {}, trying again\n",
                   base::GetSettings().metadata_base_url, location);
      location = v1.regionURL;
      // Stored for the whole process, so that the certificate and key URLs read after this call
      // come from v1 as well.
      setIdentityLocations(std::move(v1));
      continue;
    }
    return base::Fail(body.error());
  }
}

instancePrincipalKeyProvider::instancePrincipalKeyProvider(common::Region region, std::shared_ptr<federationClient> client,
                                                           std::string tenancyID)
    : Region(std::move(region)),
      FederationClient(std::move(client)),
      TenancyID(std::move(tenancyID)),
      id_(nextProviderID.fetch_add(1)) {}

// Uses the token left by PrivateRSAKey() on this thread if it belongs to this provider, and clears
// the slot so that it serves one signing only. Otherwise, as when KeyID() is called first or twice
// in a row, it asks the federation client, which may renew.
base::Result<std::string> instancePrincipalKeyProvider::KeyID() {
  if (pendingSigning.owner == id_ && pendingSigning.token) {
    auto token = std::move(pendingSigning.token);
    pendingSigning = {};
    return "ST$" + token->String();
  }
  auto credentials = FederationClient->Credentials();
  if (!credentials) return base::Fail(base::Wrap("failed to get security token", credentials.error()));
  return "ST$" + credentials->token->String();
}

// The key is returned and its token is parked for KeyID(). There is one slot per thread: if a
// second provider is asked for its key in between, the first one's KeyID() sees a foreign owner
// and goes back to its client.
base::Result<std::shared_ptr<const crypto::RsaKey>> instancePrincipalKeyProvider::PrivateRSAKey() {
  auto credentials = FederationClient->Credentials();
  if (!credentials) {
    // Without this, a token parked by an earlier call could be picked up by the next KeyID().
    pendingSigning = {};
    return base::Fail(base::Wrap("failed to get private key", credentials.error()));
  }
  pendingSigning = PendingSigning{id_, credentials->token};
  return credentials->key;
}

base::Result<std::shared_ptr<instancePrincipalKeyProvider>> newInstancePrincipalKeyProvider(
    const std::optional<DispatcherModifier>& modifier, IdentityOptions options) {
  // Undoes a fallback to v1 made by an earlier creation, so every creation tries v2 first.
  setIdentityLocations(IdentityLocations::ForVersion("v2"));

  dispatcherModifier modifiers;
  if (modifier) modifiers.modifiers.push_back(*modifier);
  // The identity downloads carry the instance's private key: the metadata transport's rules
  // (no proxy, a time limit, bounded bodies), never the environment's proxy.
  Dispatcher base = options.metadataDispatcher;
  if (!base) base = std::make_shared<net::HTTPClient>(net::TransportOptions{});
  // The same modifiers are applied here to the metadata dispatcher and again, inside
  // newX509FederationClient, to that of the authentication client.
  auto dispatcher = modifiers.Modify(base);
  if (!dispatcher) return base::Fail(base::Wrap("failed to modify client", dispatcher.error()));

  std::string regionURL = identityLocations().regionURL;
  auto region = getRegionForFederationClient(**dispatcher, regionURL);
  if (!region) {
    auto err = base::Wrap(fmt::format("failed to get the region name from {}", regionURL), region.error());
    common::Logf("{}\n", err.message());
    return base::Fail(err);
  }

  // Read only after the region lookup, which may have switched the locations to v1.
  IdentityLocations locations = identityLocations();
  auto leaf = std::make_shared<urlBasedX509CertificateRetriever>(locations.leafCertificateURL,
                                                                 locations.leafCertificateKeyURL, "", *dispatcher);
  auto intermediate =
      std::make_shared<urlBasedX509CertificateRetriever>(locations.intermediateCertificateURL, "", "", *dispatcher);
  // The leaf has to be downloaded before its certificate can give the tenancy. The intermediate is
  // not needed yet; it is refreshed at each renewal.
  if (auto ok = leaf->Refresh(); !ok) return base::Fail(base::Wrap("failed to refresh the leaf certificate", ok.error()));
  auto certificate = leaf->Certificate();
  std::string tenancy = certificate ? tenancyFromCertificate(*certificate) : std::string();

  // `tenancy` and the region are copied here because both are moved into the key provider below.
  auto client = newX509FederationClient(region->value, tenancy, leaf, {intermediate}, modifiers, options.federation);
  if (!client) return base::Fail(base::Wrap("failed to create federation client", client.error()));
  return std::make_shared<instancePrincipalKeyProvider>(std::move(*region), std::move(*client), std::move(tenancy));
}

instancePrincipalConfigurationProvider::instancePrincipalConfigurationProvider(
    std::shared_ptr<instancePrincipalKeyProvider> keyProvider, std::optional<common::Region> region)
    : keyProvider_(std::move(keyProvider)), region_(std::move(region)) {}

base::Result<common::AuthConfig> instancePrincipalConfigurationProvider::AuthType() {
  return base::Fail("unsupported, keep the interface");
}

// The fixed region wins when there is one; otherwise the region found through the metadata service
// is returned. Neither case fails.
base::Result<std::string> instancePrincipalConfigurationProvider::Region() {
  if (region_) return region_->value;
  std::string region = keyProvider_->Region.value;
  common::Debugf("Region in instance principal configuration provider is nil. Returning federation clients region: {}",
                 region);
  return region;
}

std::string instancePrincipalConfigurationProvider::String() const {
  return fmt::format("instance principal, tenancy {}, region {}", keyProvider_->TenancyID,
                     region_ ? region_->value : keyProvider_->Region.value);
}

base::Result<std::shared_ptr<common::ConfigurationProvider>> newInstancePrincipalConfigurationProvider(
    const std::string& region, const std::optional<DispatcherModifier>& modifier, IdentityOptions options) {
  common::Debugf("Set visitIMDS 'true' to enable IMDS Lookup.");
  common::EnableInstanceMetadataServiceLookup();
  auto keyProvider = newInstancePrincipalKeyProvider(modifier, std::move(options));
  if (!keyProvider) {
    return base::Fail(base::Wrap("failed to create a new key provider for instance principal", keyProvider.error()));
  }
  std::optional<common::Region> fixed;
  // Used as given, without the check made on the metadata answer. It changes only what this
  // provider reports: the federation client was already built for the region from the metadata
  // service.
  if (!region.empty()) fixed = common::Region{region};
  return std::shared_ptr<common::ConfigurationProvider>(
      std::make_shared<instancePrincipalConfigurationProvider>(std::move(*keyProvider), std::move(fixed)));
}

}  // namespace auth
