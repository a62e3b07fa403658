// The whole road of a status report against fake metadata, authentication and instance-agent
// services on 127.0.0.1. Their TLS certificates come from a test CA that only the metadata's
// CA bundles carry (realm qv5), so every HTTPS exchange below proves the trust pool in use.
#include <dirent.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "agent/agent.h"
#include "agent/common/clients/clients.h"
#include "agent/lasting_clock.h"
#include "base/fake_clock.h"
#include "base/settings.h"
#include "fake_controlplane.h"
#include "sdk/common/regions.h"

namespace agent {
namespace {

using authtest::TestPki;
using reporttest::FakeInstanceAgentService;
using reporttest::FakeMetadataServer;
using reporttest::OpenDescriptors;

constexpr char kRegion[] = "xt-test-1";
constexpr char kInstanceId[] = "vrn1.instance.qv5.xt-test-1.abc";
constexpr char kAD[] = "Xtt:AD-1";
constexpr char kCompartment[] = "vrn1.compartment.qv5..c1";
const std::vector<std::string> kServerNames = {"instance-agent.xt-test-1.veltra.localhost", "iaas.xt-test-1.localhost"};

instanceagent::Plugin Record(std::string name, std::string status, std::string message = "") {
  instanceagent::Plugin p;
  p.Name = std::move(name);
  p.Version = "1.2";
  p.Status = std::move(status);
  p.Message = std::move(message);
  return p;
}

class ReportRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clients::resetIMDSCertCacheForTest();
    auth = std::make_unique<authtest::FakeAuthService>(TestPki().tenancy);
    auth->expAt = [this] { return tokenExp; };
    ServeMetadata("qv5", kRegion);
    StartInstanceAgent(kServerNames);
    base::SetCommandLine({});
    auth::SetAuthClientRegionURL(auth->URL());
    clients::Options o;
    o.clock = &clock;
    o.identity.federation.clock = &clock;
    clients::SetOptions(o);
  }
  void TearDown() override {
    const std::string all = logs.All();
    for (const auto& token : issued) EXPECT_EQ(all.find(token), std::string::npos) << "a token was logged";
    EXPECT_EQ(all.find(authtest::PemBody(TestPki().leaf.keyPem).substr(64, 32)), std::string::npos);
    agent.reset();
    ia.reset();
    clients::SetOptions({});
    clients::resetIMDSCertCacheForTest();
    auth::SetAuthClientRegionURL(std::nullopt);
    base::SetSettings(base::Settings{});
    common::ResetRegionsForTest(base::Settings{}, common::DefaultRegionSources(base::Settings{}));
  }

  void ServeMetadata(const std::string& realm, const std::string& canonicalRegion,
                     const std::string& recordRegion = kRegion) {
    const auto& pki = TestPki();
    nlohmann::json instance = {{"id", kInstanceId},
                               {"availabilityDomain", kAD},
                               {"compartmentId", kCompartment},
                               {"region", recordRegion},
                               {"canonicalRegionName", canonicalRegion},
                               {"regionInfo", {{"realmKey", realm}, {"regionIdentifier", kRegion}}}};
    meta.ServeInstance(instance, kRegion,
                       {{"cert.pem", pki.leaf.certPem},
                        {"key.pem", pki.leaf.keyPem},
                        {"intermediate.pem", pki.intermediate.certPem},
                        {"customer-ca-bundle.pem", pki.intermediate.certPem},
                        {"identity-ca-bundle.pem", pki.ca.certPem},
                        {"internal-ca-bundle.pem", pki.intermediate.certPem},
                        {"transitional-ca-bundle.pem", pki.intermediate.certPem}});
  }

  // The instance-agent service with a certificate for `names`, and the settings whose region
  // tables put the instance's realm domain on its port.
  void StartInstanceAgent(const std::vector<std::string>& names) {
    ia.reset();
    authtest::CertSpec desc;
    desc.subject = {{"CN", "instance-agent"}};
    desc.issuer = &TestPki().ca;
    desc.serverFor127 = true;
    desc.extraDnsNames = names;
    iaCert = authtest::MakeCert(desc);
    ia = std::make_unique<FakeInstanceAgentService>(iaCert, [this](const std::string& t) { return SessionKeyOf(t); });
    base::Settings s;
    s.metadata_base_url = meta.BaseURL();
    s.region_keys.emplace_back("xtt", kRegion);
    s.region_realms.emplace_back(kRegion, "qv5");
    s.realm_domains.emplace_back("qv5", "localhost:" + std::to_string(ia->Port()));
    s.report_delay_max = "0s";
    base::SetSettings(s);
    common::ResetRegionsForTest(s, common::DefaultRegionSources(s));
  }

  Agent& TheTestAgent() {
    if (!agent) {
      Agent::Options o;
      o.status_record = false;
      o.clock = &clock;
      o.close_logger = [] {};
      o.report_delay_max = base::Clock::Duration::zero();
      agent = newAgent(config, o);
    }
    return *agent;
  }

  ReportOutcome Report(std::vector<instanceagent::Plugin> records) {
    Agent& a = TheTestAgent();
    std::lock_guard lk(a.lock);
    ReportOutcome out = a.updatePluginInfo(std::move(records));
    if (auth) {
      for (const auto& t : auth->TokensIssued()) issued.insert(t);
    }
    return out;
  }

  std::string SessionKeyOf(const std::string& token) { return sessionKeys.Of(auth.get(), token); }
  void StopAuth() {
    for (const auto& t : auth->TokensIssued()) issued.insert(t);
    sessionKeys.Retire(auth);
  }

  std::string PrimaryHost() const { return "instance-agent.xt-test-1.veltra.localhost:" + std::to_string(ia->Port()); }
  std::string FallbackHost() const { return "iaas.xt-test-1.localhost:" + std::to_string(ia->Port()); }

  authtest::LogCapture logs;
  base::FakeClock& clock = ::testing_support::LastingFakeClock();
  double tokenExp = 4102444800.0;                    // 2100-01-01
  FakeMetadataServer meta;
  std::unique_ptr<authtest::FakeAuthService> auth;
  authtest::CertAndKey iaCert;
  std::unique_ptr<FakeInstanceAgentService> ia;
  AgentConfig config;
  std::shared_ptr<Agent> agent;
  std::set<std::string> issued;
  reporttest::SessionKeyBook sessionKeys;
};

TEST_F(ReportRoadTest, APassSendsOneVerifiedSignedPutAndAnUnchangedPassIsSkipped) {
  config.Plugins["hostvitals"] = PluginConfig{};
  config.Plugins["logtrail"] = PluginConfig{};
  Agent::Options o;
  o.status_record = false;
  o.clock = &clock;
  o.close_logger = [] {};
  o.report_delay_max = base::Clock::Duration::zero();
  // Every plugin is switched off locally, so the pass needs no plugin process.
  o.runtime.isPluginDisabled = [](const std::string& name, const PluginConfig&) {
    // A message cut inside a two-byte character: 1023 bytes and then "é".
    return std::make_pair(true, name == "logtrail" ? std::string(1023, 'm') + "\xc3\xa9" : std::string("off"));
  };
  agent = newAgent(config, o);
  auto executor = NewPluginExecutor(agent);

  executor->healthCheckPlugins(true);
  for (const auto& t : auth->TokensIssued()) issued.insert(t);

  auto seen = ia->Seen();
  ASSERT_EQ(seen.size(), 1u) << logs.All();
  EXPECT_EQ(seen[0].failure, "");
  EXPECT_EQ(seen[0].host, PrimaryHost());
  EXPECT_EQ(seen[0].target, std::string("/20180530/instanceagent/plugin/") + kInstanceId +
                                "?availabilityDomain=Xtt%3AAD-1&compartmentId=vrn1.compartment.qv5..c1");
  ASSERT_TRUE(seen[0].body.is_object()) << "the body is not JSON";
  const auto& plugins = seen[0].body["plugins"];
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0]["name"], "hostvitals");
  EXPECT_EQ(plugins[0]["version"], "NA");
  EXPECT_EQ(plugins[0]["status"], "disabled");
  EXPECT_EQ(plugins[1]["message"], std::string(1023, 'm') + "\xef\xbf\xbd");  // the broken tail as U+FFFD
  EXPECT_EQ(logs.Grep("Using Root CA via IMDS in supported realm 'qv5'").size(), 1u);
  EXPECT_EQ(logs.Grep("plugin status updated").size(), 1u);
  // The token request, as it arrived: a default request of the service client, signed.
  const auto federations = auth->Seen();
  ASSERT_FALSE(federations.empty());
  std::vector<std::string> names;
  for (const auto& field : federations[0].headers) names.push_back(field.substr(0, field.find(':')));
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "authorization", "content-length", "content-type", "date", "host",
                                             "hux-client-info", "user-agent", "x-content-sha256"}));
  auto outcome = agent->lastReportOutcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->httpStatus, 204);
  EXPECT_FALSE(outcome->skipped);

  // Unchanged: no request, no signing, no token, no metadata.
  const int identityFetches = meta.Hits("/hux/v2/identity/");
  executor->healthCheckPlugins(true);
  EXPECT_EQ(ia->Seen().size(), 1u);
  EXPECT_EQ(auth->Seen().size(), federations.size());
  EXPECT_EQ(meta.Hits("/hux/v2/identity/"), identityFetches);
  EXPECT_EQ(logs.Grep("skipping updating plugin status as no plugin's status has changed").size(), 1u);
  EXPECT_TRUE(agent->lastReportOutcome()->skipped);
}

TEST_F(ReportRoadTest, AnswersDecideTheCacheAndThreeFailuresOpenTheBreaker) {
  const std::vector<instanceagent::Plugin> a = {Record("hostvitals", "RUNNING")};
  const std::vector<instanceagent::Plugin> b = {Record("hostvitals", "STOPPED")};

  ASSERT_EQ(Report(a).httpStatus.value_or(0), 204);
  EXPECT_TRUE(Report(a).skipped);
  EXPECT_EQ(Report(b).httpStatus.value_or(0), 204);  // changed: sent
  EXPECT_EQ(ia->Seen().size(), 2u);

  ia->SetStatus(200);
  EXPECT_EQ(Report(a).httpStatus.value_or(0), 200);
  // A 200 is accepted but never lets the next report be skipped.
  auto again = Report(a);
  EXPECT_FALSE(again.skipped);
  EXPECT_EQ(again.httpStatus.value_or(0), 200);
  EXPECT_FALSE(again.error.has_value()) << *again.error;
  auto lines = logs.Grep("plugin status update err:: ");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("HTTP/1.1 200 OK"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("answer-id"), std::string::npos) << "the answer's headers are printed";
  EXPECT_EQ(lines.back().find("PUT"), std::string::npos) << "the request is never printed";

  ia->SetStatus(500);
  for (int i = 0; i < 3; ++i) {
    auto failed = Report(b);
    EXPECT_EQ(failed.httpStatus.value_or(0), 500);
    EXPECT_FALSE(failed.notSent);
    EXPECT_NE(failed.error.value_or("").find("try later"), std::string::npos) << failed.error.value_or("");
  }
  EXPECT_EQ(agent->reportCache.lastStatus, 200);  // failures leave the cache alone
  const auto sent = ia->Seen().size();
  auto refused = Report(a);
  EXPECT_EQ(ia->Seen().size(), sent) << "an open breaker sends nothing";
  EXPECT_NE(refused.error.value_or("").find("circuitbreaker:[updatePluginInfo] is open"), std::string::npos)
      << refused.error.value_or("");
  EXPECT_EQ(refused.httpStatus.value_or(0), 0);
  EXPECT_TRUE(refused.notSent);
}

TEST_F(ReportRoadTest, ATransportFailureOfTheReportFallsBackAndTheClientStaysThere) {
  // The primary host's name is not on the service's certificate: the TLS exchange fails.
  StartInstanceAgent({"iaas.xt-test-1.localhost"});
  auto first = Report({Record("hostvitals", "RUNNING")});
  EXPECT_EQ(first.httpStatus.value_or(0), 204) << first.error.value_or("") << logs.All();
  EXPECT_EQ(logs.Grep("Falling back to https://" + FallbackHost() + "\n").size(), 1u);
  auto second = Report({Record("hostvitals", "STOPPED")});
  EXPECT_EQ(second.httpStatus.value_or(0), 204);
  EXPECT_EQ(logs.Grep("Falling back to").size(), 1u) << "the kept client went straight to the fall-back host";
  auto seen = ia->Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.host, FallbackHost());
    EXPECT_EQ(s.failure, "");
  }
}

TEST_F(ReportRoadTest, TransportFailuresOutsideTheReportDoNotMoveTheClient) {
  // Building the client: the authentication service cannot be reached.
  auth::SetAuthClientRegionURL("https://127.0.0.1:1");
  auto unbuilt = Report({Record("hostvitals", "RUNNING")});
  EXPECT_NE(unbuilt.error.value_or(""), "");
  EXPECT_EQ(logs.Grep("could not initialize plugin client, ").size(), 1u);
  EXPECT_EQ(logs.Grep("Falling back to").size(), 0u);
  EXPECT_EQ(agent->pluginClient, nullptr);

  // Renewing the token on the way to signing: the token has expired and the authentication
  // service is gone, while the CA cache (and so the client) is still fresh.
  auth::SetAuthClientRegionURL(auth->URL());
  clients::resetIMDSCertCacheForTest();
  tokenExp = std::chrono::duration<double>(clock.Now().time_since_epoch()).count() + 20 * 60;
  ASSERT_EQ(Report({Record("hostvitals", "RUNNING")}).httpStatus.value_or(0), 204) << logs.All();
  const std::string host = agent->pluginClient->Host;
  clock.Advance(std::chrono::minutes(30));
  auth::SetAuthClientRegionURL("https://127.0.0.1:1");
  StopAuth();
  auto renewal = Report({Record("hostvitals", "STOPPED")});
  EXPECT_NE(renewal.error.value_or(""), "");
  EXPECT_EQ(renewal.httpStatus.value_or(0), 0);
  EXPECT_TRUE(renewal.notSent) << "the token renewal failed before the report went out";
  EXPECT_EQ(logs.Grep("Falling back to").size(), 0u) << logs.All();
  EXPECT_EQ(agent->pluginClient->Host, host);
}

TEST_F(ReportRoadTest, ARegionFromTheMetadataGoesIntoNoHostUnlessItIsARegionName) {
  const std::string hostile = "attacker.example:8443/";
  // The instance principal's region: the client is not built.
  meta.Serve("/hux/v2/instance/region", hostile);
  auto unbuilt = Report({Record("hostvitals", "RUNNING")});
  EXPECT_NE(unbuilt.error.value_or("").find("region \"attacker.example:8443/\" can not be used in a host name"),
            std::string::npos)
      << unbuilt.error.value_or("");
  EXPECT_EQ(agent->pluginClient, nullptr);

  // The instance record's region, for the fall-back after a transport failure: no fall-back.
  ServeMetadata("qv5", kRegion, hostile);
  StartInstanceAgent({"iaas.xt-test-1.localhost"});
  agent.reset();
  auto refused = Report({Record("hostvitals", "STOPPED")});
  EXPECT_EQ(refused.httpStatus.value_or(0), 0);
  EXPECT_EQ(logs.Grep("Falling back to").size(), 0u) << logs.All();
  EXPECT_EQ(logs.Grep("no fall-back endpoint: region \"attacker.example:8443/\" can not be used in a host name").size(),
            1u)
      << logs.All();
  EXPECT_TRUE(ia->Seen().empty());
}

TEST_F(ReportRoadTest, NoBodyOfAnIdentityAnswerReachesTheLogOrTheStatusRecord) {
  const std::string pemLike =
      "-----BEGIN RSA PRIVATE KEY-----\nTUlJRXBBSUJBQUtDQVFFQXpjNk1lWmc=\n-----END RSA PRIVATE KEY-----\n";
  meta.Serve("/hux/v2/identity/key.pem", pemLike + std::string(64 * 1024, 'Q'), 500);
  auto failed = Report({Record("hostvitals", "RUNNING")});
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_NE(failed.error->find("Message: <" + std::to_string(pemLike.size() + 64 * 1024) + " bytes not shown>"),
            std::string::npos)
      << *failed.error;
  EXPECT_EQ(failed.error->find('\n'), std::string::npos);
  for (const std::string& text : {*failed.error, logs.All()}) {
    EXPECT_EQ(text.find("TUlJRXBBSUJBQUtDQVFFQXpjNk1lWmc="), std::string::npos);
    EXPECT_EQ(text.find("QQQQQQQQ"), std::string::npos);
  }
}

TEST_F(ReportRoadTest, TheClientIsRebuiltWhenTheCACacheExpiresAndTheOldOneIsFreed) {
  ASSERT_EQ(Report({Record("hostvitals", "RUNNING")}).httpStatus.value_or(0), 204) << logs.All();
  std::weak_ptr<instanceagent::PluginClient> first = agent->pluginClient;
  EXPECT_EQ(meta.Hits("/hux/v2/identity/"), 1);

  clock.Advance(std::chrono::minutes(60));  // exactly an hour: not expired yet
  ASSERT_EQ(Report({Record("hostvitals", "STOPPED")}).httpStatus.value_or(0), 204);
  EXPECT_EQ(agent->pluginClient, first.lock());
  EXPECT_EQ(meta.Hits("/hux/v2/identity/"), 1);

  clock.Advance(std::chrono::seconds(1));
  const auto federations = auth->Seen().size();
  ASSERT_EQ(Report({Record("hostvitals", "RUNNING")}).httpStatus.value_or(0), 204);
  EXPECT_TRUE(first.expired()) << "the replaced client was not freed";
  EXPECT_EQ(meta.Hits("/hux/v2/identity/"), 2);
  EXPECT_GT(auth->Seen().size(), federations) << "the new client signs with a token of its own";
  for (const auto& s : ia->Seen()) EXPECT_EQ(s.failure, "");
}

TEST_F(ReportRoadTest, DescriptorsStayFlatOverManyRebuilds) {
  // One rebuild first, so that process-wide set-up is not counted.
  ASSERT_EQ(Report({Record("hostvitals", "RUNNING")}).httpStatus.value_or(0), 204) << logs.All();
  clock.Advance(std::chrono::minutes(61));
  ASSERT_EQ(Report({Record("hostvitals", "STOPPED")}).httpStatus.value_or(0), 204);
  const int before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    clock.Advance(std::chrono::minutes(61));
    ASSERT_EQ(Report({Record("hostvitals", i % 2 ? "STOPPED" : "RUNNING")}).httpStatus.value_or(0), 204);
  }
  // The servers close their side of a connection a moment after the client does.
  EXPECT_TRUE(authtest::WaitUntil([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() << " descriptors open, " << before << " before the rebuilds";
}

}  // namespace
}  // namespace agent
