// The CA trust pool, the CA cache and the choice of credentials and endpoints, against a fake
// metadata service on 127.0.0.1 and TLS servers of test CAs.
#include "agent/common/clients/clients.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fake_clock.h"
#include "base/plugin_env.h"
#include "pluginhost/client.h"
#include "base/settings.h"
#include "fake_controlplane.h"
#include "sdk/common/configuration.h"

namespace clients {
namespace {

using authtest::TestPki;

// A TLS server on 127.0.0.1 presenting `cert`; any GET answers 200 "ok".
class TlsServer {
 public:
  explicit TlsServer(const authtest::CertAndKey& cert) {
    server_ = authtest::MakeTlsServer(cert);
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~TlsServer() {
    authtest::WaitUntil([this] { return server_->is_running(); });
    server_->stop();
    thread_.join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// A second authority, standing in for one of the system store.
const authtest::CertAndKey& OtherCA() {
  static const authtest::CertAndKey ca = authtest::MakeCert({{{"CN", "Other Root"}}, nullptr, true, false, {}});
  return ca;
}

base::Result<net::Response> Get(net::HTTPClient& client, const std::string& url) {
  auto req = net::NewRequest("GET", url);
  if (!req) return base::Fail(req.error());
  return client.Do(*req);
}

// The environment a plugin launched now receives, as the plugin (a shell of its own, since
// orphan clean-up matches programs) writes it before it exits without a handshake.
std::string LaunchedPluginEnvironment() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / ("plugin-env-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string program = (dir / "envdump").string();
  fs::copy_file("/bin/sh", program, fs::copy_options::overwrite_existing);
  const std::string out = (dir / "env").string();
  fs::remove(out);
  pluginhost::PluginHostConfig config;
  config.command = pluginhost::Command{program, {program, "-c", "env > " + out}, {}, true};
  config.allowed_protocols = pluginkit::AllowedProtocols();
  config.start_timeout = std::chrono::seconds(60);
  pluginhost::PluginHostClient client(config);
  EXPECT_EQ(client.Connect().error().message(), "plugin exited before we could connect");
  client.Kill();
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetIMDSCertCacheForTest();
    base::Settings s;
    s.metadata_base_url = meta.BaseURL();
    s.development_region_identifier = "xd-dev-1";
    s.development_auth_host = "https://auth.dev.example.test";
    s.development_instance_agent_endpoint = "https://instance-agent.dev.example.test";
    s.dev_instance_agent_endpoint = "http://localhost:19000";
    base::SetSettings(s);
    base::SetCommandLine({});
    Options o;
    o.clock = &clock;
    SetOptions(o);
  }
  void TearDown() override {
    SetOptions({});
    resetIMDSCertCacheForTest();
    auth::SetAuthClientRegionURL(std::nullopt);
    base::SetExtraPluginEnvironment(std::string(auth::kAuthClientRegionURLVariable), std::nullopt);
    base::SetSettings(base::Settings{});
    base::SetCommandLine({});
  }

  void ServeInstance(const std::string& realm, const std::string& canonicalRegion = "xa-arden-1") {
    nlohmann::json instance = {{"id", "vrn1.instance.x"},
                               {"region", "ard"},
                               {"canonicalRegionName", canonicalRegion},
                               {"regionInfo", {{"realmKey", realm}}}};
    meta.Serve("/hux/v2/instance/", instance.dump());
  }
  void ServeBundles(const std::string& transitional) {
    const auto& pki = TestPki();
    nlohmann::json identity = {{"customer-ca-bundle.pem", OtherCA().certPem},
                               {"identity-ca-bundle.pem", pki.ca.certPem},
                               {"internal-ca-bundle.pem", OtherCA().certPem},
                               {"transitional-ca-bundle.pem", transitional}};
    meta.Serve("/hux/v2/identity/", identity.dump());
  }

  authtest::LogCapture logs;
  base::FakeClock clock;
  reporttest::FakeMetadataServer meta;
};

constexpr std::string_view kBadBlock = "-----BEGIN CERTIFICATE-----\nMIIBbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

TEST_F(ClientsTest, ThePoolHoldsExactlyTheCertificatesThatParse) {
  TlsServer server(TestPki().server);
  auto client = std::make_shared<net::HTTPClient>();
  const std::string bundle = std::string(kBadBlock) + "garbage\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                             TestPki().ca.certPem + std::string(kBadBlock);
  auto modified = AppendPemCertsToCAPool(client, bundle);
  ASSERT_TRUE(modified.has_value()) << modified.error().message();
  EXPECT_EQ(modified->get(), client.get()) << "changed in place";
  auto resp = Get(*client, server.URL());
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(ParsedCertificatesPem(bundle), ParsedCertificatesPem(TestPki().ca.certPem));

  auto before = client->options().trusted_ca_pem;
  for (std::string_view none : {std::string_view(kBadBlock), std::string_view(""), std::string_view("no pem at all")}) {
    auto refused = AppendPemCertsToCAPool(client, none);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "failed to append ca-certs to cert pool");
    EXPECT_EQ(client->options().trusted_ca_pem, before) << "left unchanged";
  }
}

TEST_F(ClientsTest, AServerTrustedOnlyByTheSystemStoreIsRefused) {
  authtest::CertSpec desc;
  desc.subject = {{"CN", "public server"}};
  desc.issuer = &OtherCA();
  desc.serverFor127 = true;
  TlsServer server(authtest::MakeCert(desc));
  const std::string store = ::testing::TempDir() + "/system-store.pem";
  std::ofstream(store) << OtherCA().certPem;

  net::TransportOptions options;
  options.system_ca_file = store;
  auto client = std::make_shared<net::HTTPClient>(options);
  ASSERT_TRUE(Get(*client, server.URL()).has_value()) << "the stand-in system store is in use";

  ASSERT_TRUE(AppendPemCertsToCAPool(client, TestPki().ca.certPem).has_value());
  auto refused = Get(*client, server.URL());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), net::kTransportError);
  EXPECT_EQ(client->options().timeout, options.timeout) << "the time limit stays";
}

TEST_F(ClientsTest, TheCacheFetchesOncePerHourInASovregRealm) {
  ServeInstance("qv5");
  ServeBundles(OtherCA().certPem);
  EXPECT_TRUE(IMDSCacheExpired());
  EXPECT_TRUE(imdsCertCacheEmpty());

  auto client = std::make_shared<net::HTTPClient>();
  ASSERT_TRUE(AppendIMDSCerts(client).has_value());
  EXPECT_EQ(meta.Hits("/hux/v2/identity/"), 1);
  EXPECT_EQ(client->options().trusted_ca_pem,
            ParsedCertificatesPem(OtherCA().certPem + TestPki().ca.certPem + OtherCA().certPem + OtherCA().certPem));
  EXPECT_EQ(logs.Grep("Using Root CA via IMDS in supported realm 'qv5'").size(), 1u);

  clock.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(AppendIMDSCerts(std::make_shared<net::HTTPClient>()).has_value());
  EXPECT_EQ(meta.Hits("/hux/v2/identity/"), 1);
  clock.Advance(std::chrono::minutes(50));  // exactly 60 minutes after the store
  EXPECT_FALSE(IMDSCacheExpired());
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(IMDSCacheExpired());
  ASSERT_TRUE(AppendIMDSCerts(std::make_shared<net::HTTPClient>()).has_value());
  EXPECT_EQ(meta.Hits("/hux/v2/identity/"), 2);
}

TEST_F(ClientsTest, RealmsWithoutBundlesLeaveTheClientAlone) {
  struct Case {
    std::string realm;
    std::string transitional;
    int identityFetches;
    bool logged;
  };
  for (const Case& c : {Case{"qv1", "x", 0, false}, Case{"qv5", "", 1, true}, Case{"QV5", "x", 0, false}}) {
    SCOPED_TRACE(c.realm + "/" + c.transitional);
    resetIMDSCertCacheForTest();
    ServeInstance(c.realm);
    ServeBundles(c.transitional.empty() ? "" : TestPki().ca.certPem);
    const int fetchesBefore = meta.Hits("/hux/v2/identity/");
    const auto linesBefore = logs.Grep("Using Root CA via IMDS").size();
    auto client = std::make_shared<net::HTTPClient>();
    ASSERT_TRUE(AppendIMDSCerts(client).has_value());
    EXPECT_FALSE(client->options().trusted_ca_pem.has_value());
    EXPECT_EQ(meta.Hits("/hux/v2/identity/") - fetchesBefore, c.identityFetches);
    EXPECT_EQ(logs.Grep("Using Root CA via IMDS in supported realm 'qv5'").size() - linesBefore, c.logged ? 1u : 0u);
    // The empty cache is stored with its time: not expired, but fetched again next time.
    EXPECT_TRUE(imdsCertCacheEmpty());
    EXPECT_FALSE(IMDSCacheExpired());
  }
}

TEST_F(ClientsTest, AnUnreadableIdentityDocumentFailsWithoutQuotingIt) {
  ServeInstance("qv5");
  meta.Serve("/hux/v2/identity/", R"({"key.pem": "-----BEGIN RSA PRIVATE KEY-----SECRETKEYBYTES", "cert.pem": 7})");
  auto client = std::make_shared<net::HTTPClient>();
  auto failed = AppendIMDSCerts(client);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().find("SECRETKEYBYTES"), std::string::npos);
  EXPECT_EQ(logs.All().find("SECRETKEYBYTES"), std::string::npos);
  EXPECT_FALSE(client->options().trusted_ca_pem.has_value());

  // As the control-plane client's modifier the failure is only logged.
  modifyClient(instancemetadata::NewClient().get(), client);
  EXPECT_EQ(logs.Grep("failed to load IMDS certs ").size(), 1u);
}

TEST_F(ClientsTest, CredentialsAndEndpointsFollowTheCommandLineAndTheRegion) {
  ServeInstance("qv1");
  auto metadata = instancemetadata::NewClient();
  EXPECT_EQ(GetMetadata(nullptr).error().message(), "instance metadata c is null");

  // Outside development: no override, no authentication host change.
  SetAuthEndpoint(metadata.get());
  EXPECT_EQ(*getInstanceAgentEndpoint(metadata.get()), "");
  EXPECT_FALSE(auth::AuthClientRegionURL().has_value());

  // -dev: the default chain and the local endpoint.
  base::CommandLine dev;
  dev.dev = true;
  base::SetCommandLine(dev);
  EXPECT_EQ(*getInstanceAgentEndpoint(metadata.get()), "http://localhost:19000");
  auto chain = GetConfigurationProvider();
  ASSERT_TRUE(chain.has_value());
  EXPECT_NE(dynamic_cast<common::composingConfigurationProvider*>(chain->get()), nullptr);

  // A configuration file wins even in development mode.
  const std::string file = ::testing::TempDir() + "/veltra-config";
  std::ofstream(file) << "[DEFAULT]\nregion=xa-arden-1\n";
  dev.veltra_config = file;
  base::SetCommandLine(dev);
  auto fromFile = GetConfigurationProvider();
  ASSERT_TRUE(fromFile.has_value());
  auto* fileProvider = dynamic_cast<common::fileConfigurationProvider*>(fromFile->get());
  ASSERT_NE(fileProvider, nullptr);
  EXPECT_EQ(fileProvider->ConfigPath, file);
  EXPECT_EQ(fileProvider->Profile, "DEFAULT");
  EXPECT_EQ(*(*fromFile)->Region(), "xa-arden-1");
  base::SetCommandLine({});

  // The development region, by short key or identifier.
  const std::string variable = "VELTRA_SDK_AUTH_CLIENT_REGION_URL=https://auth.dev.example.test\n";
  EXPECT_EQ(LaunchedPluginEnvironment().find(variable), std::string::npos);
  for (const std::string region : {"dvx", "xd-dev-1"}) {
    ServeInstance("qv1", region);
    auto dvx = instancemetadata::NewClient();
    SetAuthEndpoint(dvx.get());
    EXPECT_EQ(auth::AuthClientRegionURL(), "https://auth.dev.example.test");
    EXPECT_EQ(*getInstanceAgentEndpoint(dvx.get()), "https://instance-agent.dev.example.test");
  }
  EXPECT_EQ(logs.Grep("Setting VELTRA_SDK_AUTH_CLIENT_REGION_URL= https://auth.dev.example.test").size(), 2u);
  // Plugins launched from now on see the host; the agent's own environment stays as it was.
  const std::string env = LaunchedPluginEnvironment();
  EXPECT_NE(env.find(variable), std::string::npos) << env;
  EXPECT_EQ(env.find("VELTRA_SDK_AUTH_CLIENT_REGION_URL="), env.rfind("VELTRA_SDK_AUTH_CLIENT_REGION_URL="));
  EXPECT_EQ(std::getenv("VELTRA_SDK_AUTH_CLIENT_REGION_URL"), nullptr);
}

}  // namespace
}  // namespace clients
