#include "agent/veltra/auth/federation.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "agent/veltra/auth/instance_principal.h"
#include "base/fake_clock.h"
#include "base/goformat.h"
#include "base/settings.h"
#include "crypto/sign.h"
#include "fake_auth.h"
#include "fakes.h"
#include "sdk/common/signer.h"
#include "testpki.h"

namespace auth {
namespace {

using authtest::FakeAuthService;
using authtest::FakeMetadata;
using authtest::TestPki;

constexpr char kCert[] = "http://169.254.169.254/hux/v2/identity/cert.pem";
constexpr char kKey[] = "http://169.254.169.254/hux/v2/identity/key.pem";
constexpr char kIntermediate[] = "http://169.254.169.254/hux/v2/identity/intermediate.pem";

int64_t UnixNow(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

class FederationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metadata = std::make_shared<FakeMetadata>();
    metadata->Serve(kCert, 200, TestPki().leaf.certPem);
    metadata->Serve(kKey, 200, TestPki().leaf.keyPem);
    metadata->Serve(kIntermediate, 200, TestPki().intermediate.certPem);
    service = std::make_unique<FakeAuthService>(TestPki().tenancy);
    service->expAt = [this] { return double(UnixNow(clock) + 3600); };
    SetAuthClientRegionURL(service->URL());
  }
  void TearDown() override {
    // No token and no private key reaches a log line.
    std::string all = logs.All();
    for (const auto& token : service->TokensIssued()) {
      EXPECT_EQ(all.find(token), std::string::npos) << "a token was logged";
      // A made-up answer such as "only.two" has no payload worth the name: a few characters
      // of it turn up by chance in the base64 of a logged public key.
      const size_t dot = token.find('.');
      const size_t end = dot == std::string::npos ? dot : token.find('.', dot + 1);
      if (end == std::string::npos || end - dot - 1 < 16) continue;
      EXPECT_EQ(all.find(token.substr(dot + 1, std::min<size_t>(30, end - dot - 1))), std::string::npos)
          << "a token payload was logged";
    }
    std::string keyBody = authtest::PemBody(TestPki().leaf.keyPem);
    for (size_t at = 0; at + 32 <= keyBody.size(); at += 256) {
      EXPECT_EQ(all.find(keyBody.substr(at, 32)), std::string::npos) << "the leaf key was logged";
    }
    SetAuthClientRegionURL(std::nullopt);
  }

  std::shared_ptr<federationClient> NewClient(std::string tenancy = TestPki().tenancy) {
    auto leaf = std::make_shared<urlBasedX509CertificateRetriever>(kCert, kKey, "", metadata);
    auto intermediate = std::make_shared<urlBasedX509CertificateRetriever>(kIntermediate, "", "", metadata);
    EXPECT_TRUE(leaf->Refresh().has_value());
    FederationOptions options;
    options.clock = &clock;
    options.random = &random;
    options.stop = stop.get_token();
    options.authDispatcher = std::make_shared<authtest::HttplibDispatcher>(TestPki().ca.certPem);
    auto client = newX509FederationClient("xx-city-1", std::move(tenancy), leaf, {intermediate}, {}, options);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return *client;
  }

  authtest::LogCapture logs;
  base::FakeClock clock;
  base::SeededRandom random{7};
  std::stop_source stop;
  std::shared_ptr<FakeMetadata> metadata;
  std::unique_ptr<FakeAuthService> service;
};

TEST_F(FederationTest, FirstUseObtainsATokenThatLaterUsesReuse) {
  auto client = NewClient();
  auto token = client->SecurityToken();
  ASSERT_TRUE(token.has_value()) << token.error().message();
  auto seen = service->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].failure, "");  // header list, digest, key id and signature all checked out
  EXPECT_EQ(seen[0].certificate, authtest::PemBody(TestPki().leaf.certPem));
  EXPECT_EQ(seen[0].intermediates, std::vector<std::string>{authtest::PemBody(TestPki().intermediate.certPem)});
  EXPECT_EQ(seen[0].keyId, TestPki().tenancy + "/fed-x509/" + authtest::Sha1ColonHex(TestPki().leaf.certDer));
  EXPECT_EQ(*token, service->TokensIssued()[0]);
  // A default request like every other: Accept and hux-client-info go with it.
  for (const char* field : {"accept: */*", "hux-client-info: Velkit/27.0.0", "content-type: application/json"}) {
    EXPECT_NE(std::find(seen[0].headers.begin(), seen[0].headers.end(), field), seen[0].headers.end()) << field;
  }

  // The session key is the one whose public half went into the request.
  auto key = client->PrivateKey();
  ASSERT_TRUE(key.has_value());
  auto sig = crypto::kvfips_RsaSignSha256(**key, "m");
  EXPECT_TRUE(authtest::VerifyWithPublicKey(seen[0].publicKey, "m", crypto::kvfips_Base64Encode(*sig)));
  EXPECT_EQ(*client->GetClaim("sub"), "vrn1.instance");

  EXPECT_TRUE(client->SecurityToken().has_value());
  EXPECT_EQ(service->Seen().size(), 1u);
  EXPECT_EQ(logs.Grep("Renewing security token at: ").size(), 1u);
  EXPECT_EQ(logs.Grep("Security token renewed at: ").size(), 1u);
}

TEST_F(FederationTest, RenewsWithANewKeyAtTheBufferWindow) {
  auto client = NewClient();
  service->expAt = [this] { return double(UnixNow(clock) + 600); };
  ASSERT_TRUE(client->SecurityToken().has_value());
  clock.Advance(std::chrono::seconds(299));  // exp is 301 s ahead: still valid
  ASSERT_TRUE(client->SecurityToken().has_value());
  EXPECT_EQ(service->Seen().size(), 1u);
  clock.Advance(std::chrono::seconds(2));  // 299 s ahead: renewed
  ASSERT_TRUE(client->SecurityToken().has_value());
  auto seen = service->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].publicKey, seen[1].publicKey);
}

TEST_F(FederationTest, ATokenArrivingInsideTheWindowServesOneOperation) {
  auto client = NewClient();
  service->expAt = [this] { return double(UnixNow(clock) + 100); };
  auto token = client->SecurityToken();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(service->Seen().size(), 1u);  // not renewed again within the operation
  EXPECT_EQ(logs.Grep("the new security token expires within 5m0s of now").size(), 1u);
  ASSERT_TRUE(client->SecurityToken().has_value());
  EXPECT_EQ(service->Seen().size(), 2u);  // the next operation renews once
}

TEST_F(FederationTest, ServiceAndTransportErrorsStopAtOnce) {
  auto client = NewClient();
  service->SetAnswer([](int, const authtest::FederationRequestSeen&) {
    return std::pair<int, std::string>{401, R"({"code":"NotAuthenticated","message":"bad"})"};
  });
  auto token = client->SecurityToken();
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().message().starts_with(
      "failed to renew security token: failed to setup the auth client: Service error:NotAuthenticated. bad. http status "
      "code: 401."))
      << token.error().message();
  EXPECT_EQ(service->Seen().size(), 1u);
  EXPECT_EQ(clock.Sleepers(), 0);

  SetAuthClientRegionURL("https://127.0.0.1:1");  // nothing listens there
  auto client2 = NewClient();
  auto down = client2->SecurityToken();
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().message().starts_with("failed to renew security token: failed to setup the auth client: "))
      << down.error().message();
}

TEST_F(FederationTest, OtherAnswersAreRetriedOnTheScheduleThenFail) {
  auto client = NewClient();
  service->SetAnswer([](int, const authtest::FederationRequestSeen&) { return std::pair<int, std::string>{304, ""}; });
  std::optional<base::Result<std::string>> result;
  std::thread caller([&] { result = client->SecurityToken(); });
  for (size_t attempt = 1; attempt < kMaxRenewalAttempts; ++attempt) {
    // Asleep after the attempt's request, not still inside the previous sleep.
    ASSERT_TRUE(authtest::WaitUntil([&] { return service->Seen().size() == attempt && clock.Sleepers() == 1; }))
        << "attempt " << attempt;
    clock.Advance(std::chrono::hours(3));
  }
  caller.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(),
            "failed to renew security token: no security token after 8 attempts, the last answer was HTTP/1.1 304 Not Modified");
  auto seen = service->Seen();
  ASSERT_EQ(seen.size(), 8u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i].publicKey, seen[i - 1].publicKey);

  auto sleeps = logs.Grep("sleeping for duration before next get token call: ");
  ASSERT_EQ(sleeps.size(), 7u);
  const std::regex kSleep(R"(call: (?:(\d+)h)?(\d+)m(\d+)s)");
  for (int attempt = 1; attempt <= 7; ++attempt) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sleeps[attempt - 1], m, kSleep)) << sleeps[attempt - 1];
    int minutes = (m[1].matched ? std::stoi(m[1]) * 60 : 0) + std::stoi(m[2]);
    EXPECT_EQ(minutes, 1 << (attempt - 1)) << sleeps[attempt - 1];
    EXPECT_LE(std::stoi(m[3]), 59);
  }
  EXPECT_EQ(logs.Grep("attempt: [1 out of 8] failed to call: <nil>").size(), 1u);
}

TEST_F(FederationTest, AStopEndsTheWaitBetweenAttempts) {
  auto client = NewClient();
  service->SetAnswer([](int, const authtest::FederationRequestSeen&) { return std::pair<int, std::string>{302, ""}; });
  std::optional<base::Result<std::string>> result;
  std::thread caller([&] { result = client->SecurityToken(); });
  ASSERT_TRUE(clock.WaitUntilSleepers(1));
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "failed to renew security token: stopped while waiting to retry the token request");
  EXPECT_EQ(service->Seen().size(), 1u);
}

TEST_F(FederationTest, RefusesAnUnusableAnswerAndDropsTheOldToken) {
  auto client = NewClient();
  service->expAt = [this] { return double(UnixNow(clock) + 400); };
  ASSERT_TRUE(client->SecurityToken().has_value());
  clock.Advance(std::chrono::seconds(200));
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"token":"only.two"})",
       "failed to renew security token: failed to get security token: failed to parse the token string: the given token "
       "string contains an invalid number of parts"},
      {R"({"token":)" + nlohmann::json(authtest::Jwt({{"sub", "x"}})).dump() + "}",
       "failed to renew security token: failed to get security token: failed to parse the token string: the \"exp\" claim "
       "is missing"},
      {R"({"token":12})", "failed to renew security token: failed to unmarshal the response: json: value of the wrong type"},
      {"secret-ish text", "failed to renew security token: failed to unmarshal the response: json: syntax error at offset 1"},
  };
  for (const auto& c : cases) {
    service->SetAnswer([&](int, const authtest::FederationRequestSeen&) { return std::pair<int, std::string>{200, c.body}; });
    auto token = client->SecurityToken();
    ASSERT_FALSE(token.has_value()) << c.body;
    EXPECT_EQ(token.error().message(), c.error);
  }
  // No token is kept after an unparsable one: the next use renews.
  service->SetAnswer(nullptr);
  size_t before = service->Seen().size();
  ASSERT_TRUE(client->GetClaim("sub").has_value());
  EXPECT_EQ(service->Seen().size(), before + 1);

  // The answer's key is matched ignoring case, as every answer's keys are.
  clock.Advance(std::chrono::seconds(200));
  service->SetAnswer([this](int, const authtest::FederationRequestSeen& seen) {
    return std::pair<int, std::string>{200, nlohmann::json{{"Token", service->Token(seen)}}.dump()};
  });
  auto upper = client->GetClaim("sub");
  ASSERT_TRUE(upper.has_value()) << upper.error().message();
  EXPECT_EQ(*upper, "vrn1.instance");
  EXPECT_EQ(service->Seen().size(), before + 2);
}

TEST_F(FederationTest, ALeafOfAnotherTenancyIsRefusedOnEveryRenewal) {
  auto client = NewClient();
  metadata->Serve(kCert, 200, authtest::OtherTenancyLeaf().certPem);
  metadata->Serve(kKey, 200, authtest::OtherTenancyLeaf().keyPem);
  for (int i = 0; i < 2; ++i) {
    auto token = client->SecurityToken();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message(),
              "failed to renew security token: unexpected update of tenancy VRN in the leaf certificate. Previous tenancy: " +
                  TestPki().tenancy + ", Updated: vrn1.tenancy.test..other");
  }
  EXPECT_TRUE(service->Seen().empty());
}

TEST_F(FederationTest, ConcurrentSigningsNameTheTokenOfTheirKey) {
  auto federation = NewClient();
  auto provider = std::make_shared<instancePrincipalKeyProvider>(common::Region{"xx-city-1"}, federation, TestPki().tenancy);
  auto signer = common::DefaultRequestSigner(provider);
  // Every token is valid for 301 s; the clock moves on so that renewals keep happening while
  // the signers run.
  service->expAt = [this] { return double(UnixNow(clock) + 301); };
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, signed_{0};
  auto signLoop = [&] {
    for (int i = 0; i < 6; ++i) {
      auto request = net::NewRequest("GET", "https://host.example/20180530/x");
      request->headers.Set("Date", "Mon, 02 Jan 2006 15:04:05 GMT");
      ASSERT_TRUE(signer->Sign(*request).has_value());
      std::smatch m;
      std::string authorization = *request->headers.Get("Authorization");
      static const std::regex kAuth(R"re(headers="([^"]*)",keyId="ST\$([^"]*)",algorithm="rsa-sha256",signature="([^"]*)")re");
      ASSERT_TRUE(std::regex_search(authorization, m, kAuth));
      std::string token = m[2];
      auto jwt = parseJwt(token);
      ASSERT_TRUE(jwt.has_value());
      std::string publicKey = jwt->payload["pk"];
      std::string signingString = common::SigningString(*request, common::DefaultGenericHeaders());
      if (!authtest::VerifyWithPublicKey(publicKey, signingString, m[3])) ++mismatches;
      ++signed_;
    }
  };
  std::thread mover([&] {
    while (!done) {
      clock.Advance(std::chrono::seconds(1));
      std::this_thread::yield();
    }
  });
  std::thread a(signLoop), b(signLoop);
  a.join();
  b.join();
  done = true;
  mover.join();
  EXPECT_EQ(signed_, 12);
  EXPECT_EQ(mismatches, 0);
  EXPECT_GE(service->Seen().size(), 2u);
}

TEST_F(FederationTest, TheClientIsFreedWithItsLastOwner) {
  // Its own authentication client signs through it; that link must not keep it alive.
  std::weak_ptr<federationClient> weak;
  {
    auto client = NewClient();
    ASSERT_TRUE(client->SecurityToken().has_value());
    weak = client;
  }
  EXPECT_TRUE(weak.expired());
}

TEST(AuthClient, HostIsTheOverrideOrTheRegionalEndpoint) {
  FederationOptions options;
  options.authDispatcher = std::make_shared<FakeMetadata>();
  SetAuthClientRegionURL("https://auth.dev.example:8443");
  auto overridden = newAuthClient("xx-city-1", nullptr, options);
  ASSERT_TRUE(overridden.has_value());
  EXPECT_EQ(overridden->Host, "https://auth.dev.example:8443");
  EXPECT_EQ(overridden->BasePath, "v1/x509");
  SetAuthClientRegionURL(std::nullopt);
  auto regional = newAuthClient("xx-city-1", nullptr, options);
  ASSERT_TRUE(regional.has_value());
  EXPECT_EQ(regional->Host, "auth.xx-city-1." + common::secondLevelDomain(common::Region{"xx-city-1"}));
}

TEST(Sanitize, RemovesTheMarkersAndLineFeedsOnly) {
  EXPECT_EQ(sanitizeCertificateString("-----BEGIN CERTIFICATE-----\nAB\nCD\n-----END CERTIFICATE-----\n"), "ABCD");
  EXPECT_EQ(sanitizeCertificateString("-----BEGIN PUBLIC KEY-----\r\nAB \r\n-----END PUBLIC KEY-----"), "\rAB \r");
  EXPECT_EQ(sanitizeCertificateString("-----BEGIN RSA PRIVATE KEY-----\nX"), "-----BEGIN RSA PRIVATE KEY-----X");
}

TEST(Tenancy, FirstTextAttributeWithThePrefix) {
  auto cert = crypto::kvfips_ParseCertificateDer(TestPki().leaf.certDer);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(tenancyFromCertificate(*cert), TestPki().tenancy);
  auto ca = crypto::kvfips_ParseCertificateDer(TestPki().ca.certDer);
  EXPECT_EQ(tenancyFromCertificate(*ca), "");
}

}  // namespace
}  // namespace auth
