// The control-plane client factory: which credentials the agent signs with, which CA
// certificates its HTTPS clients trust, and which instance-agent endpoint it reports to.
//
// In most realms the clients trust the system store. In the realms listed in sovregRealms they
// trust exactly the CA bundles the metadata service hands out with the identity document; the
// bundles are kept in a process-wide cache for an hour, and the agent rebuilds its
// instance-agent client when that cache expires.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "agent/veltra/auth/instance_principal.h"
#include "agent/veltra/instanceagent/client.h"
#include "agent/veltra/instancemetadata/instancemetadata.h"
#include "base/clock.h"
#include "base/result.h"
#include "sdk/common/client.h"

namespace clients {

// The realm keys whose trust comes from the metadata service (exact comparison).
inline constexpr std::array<std::string_view, 5> sovregRealms = {"qv5", "qv6", "qv7", "qv11", "qv12"};

// What the factory runs on. The defaults are the process's: the real clock, metadata clients
// made from the process's settings, and the instance principal's own transports.
struct Options {
  base::Clock* clock = &base::RealClock();
  // Options of the metadata and identity clients getIMDSCerts makes (a fresh cache each);
  // nullopt: instancemetadata::Options::FromProcess().
  std::optional<instancemetadata::Options> metadata;
  // Clock, random source, stop signal and transports of the instance principal.
  auth::IdentityOptions identity;
};
// Replaces the process's factory options (the entry with the stop signal; tests).
void SetOptions(Options options);
const Options& GetOptions();

// --- The CA cache ---------------------------------------------------------------------

// True when nothing was stored yet or more than 60 minutes passed since the last store.
bool IMDSCacheExpired();
// True when nothing was stored yet or the stored bundle text is empty.
bool imdsCertCacheEmpty();
// Stores `bytes` (empty when the realm has none) with the current time.
void updateIMDSCertCache(std::string bytes);
// Forgets both values (tests).
void resetIMDSCertCacheForTest();

// The bundle text of the instance's realm: empty outside sovregRealms (and when the metadata
// cannot be read), the identity document's joined bundles inside them.
base::Result<std::string> getIMDSCerts();

// Dispatcher modifiers: fill the cache when it is empty or expired, then make the dispatcher
// trust exactly the cached bundles. A realm without bundles leaves it unchanged.
base::Result<auth::Dispatcher> AppendIMDSCerts(auth::Dispatcher dispatcher);
base::Result<auth::Dispatcher> AppendR1Certs(auth::Dispatcher dispatcher);

// The certificates of `pem` that parse, in order, each as one PEM block; blocks that are not
// certificates or do not parse are left out.
std::string ParsedCertificatesPem(std::string_view pem);

// Makes an net::HTTPClient trust exactly the certificates of `pem` that parse (no system store,
// no proxy; its time and size limits stay). Other dispatchers are left unchanged. Fails with
// "failed to append ca-certs to cert pool" when no certificate parses.
base::Result<auth::Dispatcher> AppendPemCertsToCAPool(auth::Dispatcher dispatcher, std::string_view pem);

// --- Client factory -------------------------------------------------------------------

// client->Get(), or "instance metadata c is null" without a client.
base::Result<const instancemetadata::InstanceMetadata*> GetMetadata(instancemetadata::Client* client);

// True when the record's canonicalRegionName names the development region.
bool inDevelopmentRegion(const instancemetadata::InstanceMetadata& record);

// Points every later authentication client at the development realm's authentication host
// when the instance runs in the development region. Called once, by the agent.
void SetAuthEndpoint(instancemetadata::Client* client);

// The -veltra-config file's DEFAULT profile, else with -dev the default provider chain, else
// the instance principal (trusting the metadata's CA bundles where its realm has them).
base::Result<std::shared_ptr<common::ConfigurationProvider>> GetConfigurationProvider();

// The endpoint that replaces the region's: the local one with -dev, the development realm's
// in the development region, otherwise empty.
base::Result<std::string> getInstanceAgentEndpoint(instancemetadata::Client* client);

// A new instance-agent client: credentials, trust store and endpoint as above.
base::Result<std::shared_ptr<instanceagent::PluginClient>> NewPluginClient(instancemetadata::Client* client);

// Applies the realm's trust store to `dispatcher` in place; failures are logged and leave it
// as it was.
void modifyClient(instancemetadata::Client* client, auth::Dispatcher dispatcher);

}  // namespace clients
