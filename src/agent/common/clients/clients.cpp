#include "agent/common/clients/clients.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "base/outside.h"
#include "base/log.h"
#include "base/plugin_env.h"
#include "base/settings.h"
#include "crypto/identity.h"
#include "crypto/sign.h"
#include "sdk/common/configuration.h"

namespace clients {
namespace {

constexpr auto kCacheLifetime = std::chrono::minutes(60);
// Marks an empty cache. It has to be tested before any subtraction, since taking the smallest
// int64 from a non-negative time would overflow.
constexpr int64_t kNothingStored = std::numeric_limits<int64_t>::min();

std::mutex g_options_mu;
// Built on first use, so the default clock is not asked for during static initialisation. Both
// callers hold the lock while they reach it.
Options& optionsValue() {
  static Options options;  // guarded by g_options_mu
  return options;
}

// The two cache values are replaced independently, each atomically: a reader may pair a new
// text with an old time for a moment, which costs at most one fetch more or fewer.
std::atomic<std::shared_ptr<const std::string>> g_certCache;
std::atomic<int64_t> g_certCacheTime{kNothingStored};  // the clock's monotonic time, ns

// Set once SetAuthEndpoint has found the development region.
std::atomic<bool> g_developmentRegion{false};

// Monotonic rather than wall time, so setting the system clock neither ages nor renews the cache.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(GetOptions().clock->Monotonic().time_since_epoch())
      .count();
}

instancemetadata::Options metadataOptions() {
  const Options& o = GetOptions();
  return o.metadata ? *o.metadata : instancemetadata::Options::FromProcess();
}

std::string certificatePem(std::string_view der) {
  std::string b64 = crypto::kvfips_Base64Encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // Wraps the text at 64 characters; append stops at the end of the string, so 100 characters give
  // a line of 64 and one of 36.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace

void SetOptions(Options options) {
  std::lock_guard lk(g_options_mu);
  optionsValue() = std::move(options);
}

const Options& GetOptions() {
  std::lock_guard lk(g_options_mu);
  return optionsValue();
}

bool IMDSCacheExpired() {
  const int64_t stored = g_certCacheTime.load();
  if (stored == kNothingStored) return true;
  // Strictly greater: a bundle stored exactly 60 minutes ago still counts as fresh.
  return nowNanos() - stored > std::chrono::duration_cast<std::chrono::nanoseconds>(kCacheLifetime).count();
}

bool imdsCertCacheEmpty() {
  auto cache = g_certCache.load();
  return !cache || cache->empty();
}

// An empty text also restarts the hour. IMDSCacheExpired then reports false, while AppendIMDSCerts
// still fetches on its next call because the text is empty.
void updateIMDSCertCache(std::string bytes) {
  g_certCache.store(std::make_shared<const std::string>(std::move(bytes)));
  g_certCacheTime.store(nowNanos());
}

// Also clears the region flag, but leaves the authentication override and the plugin variable that
// SetAuthEndpoint set.
void resetIMDSCertCacheForTest() {
  g_certCache.store(nullptr);
  g_certCacheTime.store(kNothingStored);
  g_developmentRegion.store(false);
}

base::Result<std::string> getIMDSCerts() {
  const instancemetadata::Options options = metadataOptions();
  std::string realmKey;
  {
    auto client = instancemetadata::NewClient(options);
    auto record = client->Get();
    // Without a record the realm counts as one without bundles.
    if (record && (*record)->RegionInfo) realmKey = (*record)->RegionInfo->RealmKey;
  }
  if (std::find(sovregRealms.begin(), sovregRealms.end(), realmKey) == sovregRealms.end()) return std::string();
  auto identity = instancemetadata::NewIdentityClient(options);
  auto certs = identity->GetSovregCertificates();
  if (!certs) return base::Fail(certs.error());
  base::Logf("Using Root CA via IMDS in supported realm '{}'", base::EscapeControls(realmKey));
  return certs;
}

// No lock spans the check and the store, so callers arriving together may each fetch; the last
// store wins.
base::Result<auth::Dispatcher> AppendIMDSCerts(auth::Dispatcher dispatcher) {
  if (imdsCertCacheEmpty() || IMDSCacheExpired()) {
    auto certs = getIMDSCerts();
    if (!certs) {
      // Drops an expired bundle as well, so a failed refresh does not leave old certificates in
      // use for later callers.
      updateIMDSCertCache(std::string());
      return base::Fail(certs.error());
    }
    if (certs->empty()) {
      updateIMDSCertCache(std::string());
      return dispatcher;
    }
    updateIMDSCertCache(std::move(*certs));
  }
  // The loaded pointer keeps this text alive while it is parsed, even if another thread replaces
  // the cache meanwhile.
  auto cache = g_certCache.load();
  // Another caller may have stored an empty text since the check above.
  if (!cache || cache->empty()) return dispatcher;
  return AppendPemCertsToCAPool(std::move(dispatcher), *cache);
}

base::Result<auth::Dispatcher> AppendR1Certs(auth::Dispatcher dispatcher) { return AppendIMDSCerts(std::move(dispatcher)); }

std::string ParsedCertificatesPem(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t begin = pem.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    const std::size_t end = pem.find(kEnd, begin + kBegin.size());
    if (end == std::string_view::npos) break;
    const std::size_t close = pem.find(kDashes, end + kEnd.size());
    if (close == std::string_view::npos) break;
    // Moves past this block before judging it, so each `continue` below goes on to the next block
    // instead of finding the same one again.
    pos = close + kDashes.size();
    // One block at a time, so that a malformed block costs only itself.
    auto block = crypto::kvfips_FirstPemBlock(pem.substr(begin, pos - begin));
    if (!block || block->type != "CERTIFICATE") continue;
    if (!crypto::kvfips_ParseCertificateDer(block->bytes)) continue;
    // Encoded afresh from the decoded bytes, so text around or between the blocks does not reach
    // the pool.
    out += certificatePem(block->bytes);
  }
  return out;
}

base::Result<auth::Dispatcher> AppendPemCertsToCAPool(auth::Dispatcher dispatcher, std::string_view pem) {
  std::string pool = ParsedCertificatesPem(pem);
  // Checked before the client is touched: a text without a usable certificate leaves the existing
  // trust settings in force instead of installing an empty pool.
  if (pool.empty()) return base::Fail("failed to append ca-certs to cert pool");
  if (auto* client = dynamic_cast<net::HTTPClient*>(dispatcher.get())) {
    net::TransportOptions options = client->options();
    options.proxy_from_environment = false;
    options.trusted_ca_pem = std::move(pool);
    client->SetOptions(std::move(options));
  }
  return dispatcher;
}

base::Result<const instancemetadata::InstanceMetadata*> GetMetadata(instancemetadata::Client* client) {
  if (client == nullptr) return base::Fail("instance metadata c is null");
  return client->Get();
}

bool inDevelopmentRegion(const instancemetadata::InstanceMetadata& record) {
  const base::Settings& s = base::GetSettings();
  return record.CanonicalRegionName == s.development_region_key ||
         record.CanonicalRegionName == s.development_region_identifier;
}

void SetAuthEndpoint(instancemetadata::Client* client) {
  auto record = GetMetadata(client);
  if (!record) {
    base::Logf("{}", record.error().message());
    return;
  }
  if (!inDevelopmentRegion(**record)) return;
  const std::string& host = base::GetSettings().development_auth_host;
  base::Logf("Setting VELTRA_SDK_AUTH_CLIENT_REGION_URL= {}", base::EscapeControls(host));
  // The authentication clients read the override from here, not from the environment,
  // which other threads read without a lock; plugins launched from now on get the variable.
  auth::SetAuthClientRegionURL(host);
  base::SetExtraPluginEnvironment(std::string(auth::kAuthClientRegionURLVariable), host);
  g_developmentRegion.store(true);
}

base::Result<std::shared_ptr<common::ConfigurationProvider>> GetConfigurationProvider() {
  const base::CommandLine& cl = base::GetCommandLine();
  if (!cl.veltra_config.empty()) {
    return common::ConfigurationProviderFromFileWithProfile(cl.veltra_config, "DEFAULT", "");
  }
  if (cl.dev) return common::DefaultConfigProvider();
  // Either choice ends in the same place, as AppendR1Certs forwards to AppendIMDSCerts.
  auth::DispatcherModifier modifier = g_developmentRegion.load() ? &AppendR1Certs : &AppendIMDSCerts;
  auto provider = auth::newInstancePrincipalConfigurationProvider("", modifier, GetOptions().identity);
  if (!provider) {
    base::Logf("{}", provider.error().message());
    return base::Fail(provider.error());
  }
  return *provider;
}

base::Result<std::string> getInstanceAgentEndpoint(instancemetadata::Client* client) {
  const base::Settings& s = base::GetSettings();
  // Decided before the metadata is read, so -dev works with a null client or without a metadata
  // service.
  if (base::GetCommandLine().dev) return s.dev_instance_agent_endpoint;
  auto record = GetMetadata(client);
  if (!record) return base::Fail(record.error());
  if (inDevelopmentRegion(**record)) {
    base::Debugf("ias endpoint: {}", s.development_instance_agent_endpoint);
    return s.development_instance_agent_endpoint;
  }
  return std::string();
}

base::Result<std::shared_ptr<instanceagent::PluginClient>> NewPluginClient(instancemetadata::Client* client) {
  auto provider = GetConfigurationProvider();
  if (!provider) return base::Fail(provider.error());
  auto pluginClient = instanceagent::NewPluginClientWithConfigurationProvider(*provider);
  if (!pluginClient) {
    base::Logf("Could not create plugin client");
    return base::Fail(pluginClient.error());
  }
  std::shared_ptr<instanceagent::PluginClient> shared = std::move(*pluginClient);
  // Works on the client's own dispatcher, so it must follow the client's creation. It returns
  // nothing: a trust failure does not stop the client from being handed out.
  modifyClient(client, shared->HTTPClient);
  // An error here is dropped like an empty endpoint; in both cases the client keeps the host it
  // was created with.
  if (auto endpoint = getInstanceAgentEndpoint(client); endpoint && !endpoint->empty()) shared->Host = *endpoint;
  return shared;
}

void modifyClient(instancemetadata::Client* client, auth::Dispatcher dispatcher) {
  auto record = GetMetadata(client);
  if (!record) return;
  if (inDevelopmentRegion(**record)) {
    // The returned dispatcher can be discarded because AppendPemCertsToCAPool changes the object
    // behind the pointer, which the caller's copy shares.
    if (!AppendR1Certs(std::move(dispatcher))) base::Logf("failed to modify client for r1 cert");
    return;
  }
  if (auto modified = AppendIMDSCerts(std::move(dispatcher)); !modified) {
    base::Logf("failed to load IMDS certs {}", modified.error().message());
  }
}

}  // namespace clients
