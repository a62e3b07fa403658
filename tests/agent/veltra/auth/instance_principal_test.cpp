/*
 * Runs the instance principal provider from construction to signing against a fake metadata server
 * and a fake authentication service. A test serves a region, certificate, key and intermediate,
 * builds a provider from Options(), and then checks its answers, the URLs it requested or the
 * wording of its error. The fixture holds one clock, log capture, metadata fake and service for a
 * test. SetUp points the authentication client at the service before the test body runs, and
 * TearDown scans the captured logs for secrets and then removes that setting.
 */
#include "agent/veltra/auth/instance_principal.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/settings.h"
#include "crypto/sign.h"
#include "fake_auth.h"
#include "fakes.h"
#include "testpki.h"

namespace auth {
namespace {

using authtest::FakeAuthService;
using authtest::FakeMetadata;
using authtest::TestPki;

const std::string kV1 = "http://169.254.169.254/hux/v1";
const std::string kV2 = "http://169.254.169.254/hux/v2";

class InstancePrincipalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metadata = std::make_shared<FakeMetadata>();
    service = std::make_unique<FakeAuthService>(TestPki().tenancy);
    // This setting lives outside the fixture, so TearDown has to clear it; otherwise a later test
    // would be directed to a service that has been destroyed.
    SetAuthClientRegionURL(service->URL());
  }
  void TearDown() override {
    // The scan runs after the test body, so it covers what failed constructions logged as well as
    // what successful ones did.
    std::string all = logs.All();
    for (const auto& token : service->TokensIssued()) EXPECT_EQ(all.find(token), std::string::npos) << "a token was logged";
    // PemBody joins the base64 lines, so offset 64 is the start of the second 64-character PEM
    // line. The 32 characters stay inside that line, so a key logged with its line breaks would
    // still match.
    EXPECT_EQ(all.find(authtest::PemBody(TestPki().leaf.keyPem).substr(64, 32)), std::string::npos);
    SetAuthClientRegionURL(std::nullopt);
  }
  // The base URL decides which metadata version answers. Tests also call this again on the same
  // base to replace an answer they served earlier.
  void ServeIdentity(const std::string& base, const std::string& region) {
    metadata->Serve(base + "/instance/region", 200, region);
    metadata->Serve(base + "/identity/cert.pem", 200, TestPki().leaf.certPem);
    metadata->Serve(base + "/identity/key.pem", 200, TestPki().leaf.keyPem);
    metadata->Serve(base + "/identity/intermediate.pem", 200, TestPki().intermediate.certPem);
  }
  // The options hold the address of the fixture's clock, so a provider built from them must not be
  // used after the fixture is gone.
  IdentityOptions Options() {
    IdentityOptions options;
    options.metadataDispatcher = metadata;
    options.federation.clock = &clock;
    options.federation.authDispatcher = std::make_shared<authtest::HttplibDispatcher>(TestPki().ca.certPem);
    return options;
  }

  authtest::LogCapture logs;
  base::FakeClock clock;
  std::shared_ptr<FakeMetadata> metadata;
  std::unique_ptr<FakeAuthService> service;
};

TEST_F(InstancePrincipalTest, SignsWithTheSessionKeyUnderTheTokensKeyID) {
  ServeIdentity(kV2, "xx-city-1");
  // The empty region leaves the choice to the metadata service; the end of this test passes a
  // fixed region for contrast.
  auto provider = newInstancePrincipalConfigurationProvider("", std::nullopt, Options());
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  // The test hands no tenancy to the provider. The expected value stands in the leaf's
  // "hux-tenant:" subject attribute.
  EXPECT_EQ(*(*provider)->TenancyVRN(), TestPki().tenancy);
  EXPECT_EQ(*(*provider)->UserVRN(), "");
  EXPECT_EQ(*(*provider)->KeyFingerprint(), "");
  EXPECT_EQ((*provider)->AuthType().error().message(), "unsupported, keep the interface");

  // Asked twice on purpose: the log line is expected once per call, so two calls must leave two
  // records.
  EXPECT_EQ(*(*provider)->Region(), "xx-city-1");
  EXPECT_EQ(*(*provider)->Region(), "xx-city-1");
  EXPECT_EQ(logs.Grep("Region in instance principal configuration provider is nil. Returning federation clients region: "
                      "xx-city-1")
                .size(),
            2u);

  auto keyId = (*provider)->KeyID();
  ASSERT_TRUE(keyId.has_value()) << keyId.error().message();
  // Exactly one token may have been issued by now, so index 0 below is the token the key ID has to
  // carry after its "ST$" prefix.
  ASSERT_EQ(service->TokensIssued().size(), 1u);
  EXPECT_EQ(*keyId, "ST$" + service->TokensIssued()[0]);
  auto key = (*provider)->PrivateRSAKey();
  ASSERT_TRUE(key.has_value());
  // Checking the signature with the public key the service received ties the token to the
  // provider's signing key: the service issued it for this very key pair.
  auto sig = crypto::kvfips_RsaSignSha256(**key, "m");
  EXPECT_TRUE(authtest::VerifyWithPublicKey(service->Seen()[0].publicKey, "m", crypto::kvfips_Base64Encode(*sig)));
  // Every download went to version 2 with the marker header.
  for (const auto& url : metadata->URLs()) EXPECT_TRUE(url.starts_with(kV2)) << url;

  // The metadata still offers "xx-city-1", so this shows that a region given by the caller wins
  // over the downloaded one.
  auto fixed = newInstancePrincipalConfigurationProvider("yy-other-1", std::nullopt, Options());
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(*(*fixed)->Region(), "yy-other-1");
}

// Nothing is served under version 2 here, and the expected list allows one request to it. Once the
// region lookup is turned away there, the remaining downloads go straight to version 1.
TEST_F(InstancePrincipalTest, AVersion2NotFoundMovesEveryDownloadToVersion1) {
  ServeIdentity(kV1, "xx-city-1");
  auto provider = newInstancePrincipalConfigurationProvider("", std::nullopt, Options());
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  ASSERT_TRUE((*provider)->KeyID().has_value());
  // The comparison is exact, including order. The leaf's certificate and key appear twice, and the
  // intermediate follows the second pair.
  std::vector<std::string> expected = {kV2 + "/instance/region",         kV1 + "/instance/region",
                                       kV1 + "/identity/cert.pem",       kV1 + "/identity/key.pem",
                                       kV1 + "/identity/cert.pem",       kV1 + "/identity/key.pem",
                                       kV1 + "/identity/intermediate.pem"};
  EXPECT_EQ(metadata->URLs(), expected);
  // identityLocations() takes no provider, so the version chosen during construction is kept
  // outside the provider object.
  EXPECT_EQ(identityLocations().intermediateCertificateURL, kV1 + "/identity/intermediate.pem");
}

// Repairs one step at a time so that the next one fails: region download, region check, leaf key,
// then the modifier. The nested prefixes of the message show how far construction got.
TEST_F(InstancePrincipalTest, ConstructionFailuresNameTheirStep) {
  metadata->Serve(kV2 + "/instance/region", 500, "down");
  auto provider = newInstancePrincipalConfigurationProvider("", std::nullopt, Options());
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().message(),
            "failed to create a new key provider for instance principal: failed to get the region name from " + kV2 +
                "/instance/region: HTTP Get failed: URL: " + kV2 + "/instance/region, Status: 500 Status, Message: down");
  EXPECT_EQ(metadata->URLs().size(), 1u);  // no version-1 request after a 500

  // The region goes into host names: only as a region name.
  ServeIdentity(kV2, "attacker.example:8443/");
  provider = newInstancePrincipalConfigurationProvider("", std::nullopt, Options());
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().message(),
            "failed to create a new key provider for instance principal: failed to get the region name from " + kV2 +
                "/instance/region: region \"attacker.example:8443/\" can not be used in a host name");

  ServeIdentity(kV2, "xx-city-1");
  metadata->Serve(kV2 + "/identity/key.pem", 200, "no key here");
  provider = newInstancePrincipalConfigurationProvider("", std::nullopt, Options());
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().message(),
            "failed to create a new key provider for instance principal: failed to refresh the leaf certificate: failed to "
            "renew private key: failed to parse the new private key: PEM data was not found in buffer");

  // key.pem still holds "no key here", yet the modifier's error is expected, so the modifier has
  // to run before the leaf is loaded. One call shows that construction stops at the first failure;
  // a modifier that succeeds is called twice, as the next test shows.
  int calls = 0;
  DispatcherModifier failing = [&](Dispatcher d) -> base::Result<Dispatcher> {
    ++calls;
    return base::Fail("no CA bundle");
  };
  provider = newInstancePrincipalConfigurationProvider("", failing, Options());
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().message(),
            "failed to create a new key provider for instance principal: failed to modify client: no CA bundle");
  EXPECT_EQ(calls, 1);
}

TEST_F(InstancePrincipalTest, TheModifierAdjustsTheMetadataAndTheAuthenticationTransports) {
  ServeIdentity(kV2, "xx-city-1");
  std::vector<Dispatcher> given;
  DispatcherModifier recording = [&](Dispatcher d) -> base::Result<Dispatcher> {
    given.push_back(d);
    return d;
  };
  // Kept in a variable because Options() makes a new authentication dispatcher on each call, and
  // the checks below compare pointers.
  IdentityOptions options = Options();
  auto provider = newInstancePrincipalConfigurationProvider("", recording, options);
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0], options.metadataDispatcher);
  EXPECT_EQ(given[1], options.federation.authDispatcher);
  EXPECT_TRUE((*provider)->KeyID().has_value());
}

TEST_F(InstancePrincipalTest, IdentityDownloadsUseTheMetadataTransportByDefault) {
  // The leaf's private key travels over these downloads: never through a proxy, never without
  // a time limit.
  std::shared_ptr<net::HTTPClient> seen;
  // Serves as a probe: it captures the transport that is used when no metadata dispatcher is set,
  // then fails so that construction ends there.
  DispatcherModifier inspect = [&](Dispatcher d) -> base::Result<Dispatcher> {
    // The cast gives null for a transport of another type, which the ASSERT_NE below reports
    // before the pointer is used.
    seen = std::dynamic_pointer_cast<net::HTTPClient>(d);
    return base::Fail("inspected");
  };
  IdentityOptions options = Options();
  options.metadataDispatcher = nullptr;
  ASSERT_FALSE(newInstancePrincipalConfigurationProvider("", inspect, options).has_value());
  ASSERT_NE(seen, nullptr);
  EXPECT_FALSE(seen->options().proxy_from_environment);
  EXPECT_EQ(seen->options().timeout, std::chrono::seconds(10));
  // An upper bound of 1,048,576 bytes, unlike the exact ten-second timeout above, so a smaller
  // body limit also passes.
  EXPECT_LE(seen->options().max_body_bytes, 1024u * 1024u);
}

}  // namespace
}  // namespace auth
