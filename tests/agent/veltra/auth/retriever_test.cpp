/*
 * Checks the metadata download, the certificate and key retriever built on it, the certificate
 * fingerprint and the supplier of session keys. A retriever is empty until its first successful
 * Refresh(), which fetches the certificate and then the key; a refresh that fails at either step
 * has to leave the earlier values in place. Keys are compared by their public halves, and
 * signatures are checked through the test PKI helpers. The fixture sets a known bearer value in
 * the process settings and restores the defaults afterwards.
 */
#include "agent/veltra/auth/retriever.h"

#include <gtest/gtest.h>

#include "base/settings.h"
#include "crypto/sign.h"
#include "fakes.h"
#include "testpki.h"

namespace auth {
namespace {

using authtest::FakeMetadata;
using authtest::TestPki;

constexpr char kCert[] = "http://169.254.169.254/hux/v2/identity/cert.pem";
constexpr char kKey[] = "http://169.254.169.254/hux/v2/identity/key.pem";

// Both overloads reduce a key to its public PEM, so two private keys can be compared whatever
// encoding they were read from.
std::string PublicOf(const crypto::RsaKey& key) { return crypto::kvfips_RsaPublicKeyPem(key).value(); }
std::string PublicOf(const std::string& pem) {
  return PublicOf(crypto::kvfips_ParseRsaPrivateKeyPem(pem, std::nullopt).value());
}

class RetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are not part of the fixture, so the marker set here would reach later tests if
    // TearDown did not put the defaults back.
    base::Settings s;
    s.metadata_bearer_value = "TestMarker";
    base::SetSettings(s);
    metadata = std::make_shared<FakeMetadata>();
  }
  void TearDown() override { base::SetSettings(base::Settings{}); }
  std::shared_ptr<FakeMetadata> metadata;
};

// A 204 is a success in HTTP terms but is refused here, because just a 200 counts as an answer
// with a usable body.
TEST_F(RetrieverTest, HttpGetSendsTheMarkerToBothVersionsAndTakesOnly200) {
  metadata->Serve("http://169.254.169.254/hux/v1/instance/region", 200, "xx-city-1\n");
  metadata->Serve("http://169.254.169.254/hux/v2/instance/region", 204, "");
  auto v1 = httpGet(*metadata, "http://169.254.169.254/hux/v1/instance/region");
  ASSERT_TRUE(v1.has_value());
  // The line break survives: httpGet returns the body as received, and trimming is left to its
  // caller.
  EXPECT_EQ(*v1, "xx-city-1\n");
  auto v2 = httpGet(*metadata, "http://169.254.169.254/hux/v2/instance/region");
  ASSERT_FALSE(v2.has_value());
  // The HTTP status travels as the error code, so a caller can tell one refusal from another.
  // Below, code 0 stands for a request that got no HTTP answer.
  EXPECT_EQ(v2.error().code(), 204);
  for (const auto& r : metadata->requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer TestMarker");
  }
  metadata->Serve("http://169.254.169.254/hux/v2/down", 0, "");
  auto down = httpGet(*metadata, "http://169.254.169.254/hux/v2/down");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().code(), 0);
  EXPECT_EQ(down.error().message(), "connection refused");

  // A refused answer's body: never quoted from an identity location, elsewhere as a short
  // escaped prefix.
  const std::string pem = TestPki().leaf.keyPem + std::string(1 << 20, 'k');
  // The body is the key followed by 1 MiB of filler. The message may give its size but none of its
  // bytes, because the URL is an identity location.
  metadata->Serve(kKey, 500, pem);
  EXPECT_EQ(httpGet(*metadata, kKey).error().message(),
            std::string("HTTP Get failed: URL: ") + kKey + ", Status: 500 Status, Message: <" +
                std::to_string(pem.size()) + " bytes not shown>");
  // The body has a line break, an escape byte and 4000 filler characters. The message must show
  // the first two as the visible text \n and \x1b, and stay under 512 characters with the URL
  // included, so the filler has to be cut.
  metadata->Serve("http://169.254.169.254/hux/v2/instance/region", 502, "line one\nline two\x1b[2J" + std::string(4000, 'x'));
  const std::string region = httpGet(*metadata, "http://169.254.169.254/hux/v2/instance/region").error().message();
  EXPECT_NE(region.find("Message: line one\\nline two\\x1b[2J"), std::string::npos) << region;
  EXPECT_EQ(region.find('\n'), std::string::npos);
  EXPECT_LT(region.size(), 512u);
}

TEST_F(RetrieverTest, RefreshStoresTheLeafAndItsKey) {
  metadata->Serve(kCert, 200, TestPki().leaf.certPem + TestPki().intermediate.certPem);
  metadata->Serve(kKey, 200, TestPki().leaf.keyPem);
  urlBasedX509CertificateRetriever leaf(kCert, kKey, "", metadata);
  EXPECT_FALSE(leaf.Certificate().has_value());
  EXPECT_EQ(leaf.PrivateKey(), nullptr);
  // Before this first refresh the certificate is an error and the key is null, so callers must
  // refresh before they read either.
  ASSERT_TRUE(leaf.Refresh().has_value());
  // The whole download is kept; the first block is the certificate.
  EXPECT_EQ(leaf.CertificatePemRaw(), TestPki().leaf.certPem + TestPki().intermediate.certPem);
  EXPECT_EQ(crypto::kvfips_CertificateDer(*leaf.Certificate()), TestPki().leaf.certDer);
  ASSERT_NE(leaf.PrivateKey(), nullptr);
  // The key belongs to the certificate: its signature checks out with the certificate's key.
  auto sig = crypto::kvfips_RsaSignSha256(*leaf.PrivateKey(), "message");
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(authtest::VerifyWithCertificate(authtest::PemBody(TestPki().leaf.certPem), "message",
                                              crypto::kvfips_Base64Encode(*sig)));

  // PKCS #8 form of the same key parses too.
  metadata->Serve(kKey, 200, TestPki().leaf.keyPkcs8);
  ASSERT_TRUE(leaf.Refresh().has_value());
  // The PKCS #1 and PKCS #8 texts differ although the key is the same, so the comparison goes
  // through the public half.
  EXPECT_EQ(PublicOf(*leaf.PrivateKey()), PublicOf(TestPki().leaf.keyPem));
}

TEST_F(RetrieverTest, CertificateOnlyRetrieverHasNoKey) {
  metadata->Serve("http://169.254.169.254/hux/v2/identity/intermediate.pem", 200, TestPki().intermediate.certPem);
  urlBasedX509CertificateRetriever intermediate("http://169.254.169.254/hux/v2/identity/intermediate.pem", "", "",
                                                metadata);
  ASSERT_TRUE(intermediate.Refresh().has_value());
  EXPECT_TRUE(intermediate.Certificate().has_value());
  EXPECT_EQ(intermediate.PrivateKey(), nullptr);
  // A single request in total: the refresh succeeded without asking for a key.
  EXPECT_EQ(metadata->requests.size(), 1u);
}

// One retriever with good values goes through all the failures in turn. Since it is not rebuilt
// between cases, a value damaged by one case would also show up in those after it.
TEST_F(RetrieverTest, FailedRefreshKeepsEveryValueAndNamesTheStep) {
  metadata->Serve(kCert, 200, TestPki().leaf.certPem);
  metadata->Serve(kKey, 200, TestPki().leaf.keyPem);
  urlBasedX509CertificateRetriever leaf(kCert, kKey, "", metadata);
  ASSERT_TRUE(leaf.Refresh().has_value());
  const std::string keyBody = authtest::PemBody(TestPki().leaf.keyPem);

  // The error is compared as a prefix, so a case can stop where the parser's own detail begins, as
  // "first block not a certificate" does.
  struct Case {
    std::string name;
    int certStatus;
    std::string certBody;
    int keyStatus;
    std::string keyBody;
    std::string error;
  };
  // "key 500" serves a valid certificate of another tenancy. A retriever that stored the
  // certificate before it had the key would then return the wrong DER, so both values must be
  // replaced together or not at all. "gone" and "boom" have 4 bytes each, hence "<4 bytes not
  // shown>".
  const std::vector<Case> cases = {
      {"certificate 404", 404, "gone", 200, TestPki().leaf.keyPem,
       std::string("failed to renew certificate: failed to get certificate from ") + kCert +
           ": HTTP Get failed: URL: " + kCert + ", Status: 404 Status, Message: <4 bytes not shown>"},
      {"no PEM", 200, "plain text", 200, TestPki().leaf.keyPem,
       "failed to renew certificate: failed to parse the new certificate, not valid pem data"},
      {"first block not a certificate", 200, TestPki().leaf.keyPem + TestPki().leaf.certPem, 200, TestPki().leaf.keyPem,
       "failed to renew certificate: failed to parse the new certificate: "},
      {"key 500", 200, authtest::OtherTenancyLeaf().certPem, 500, "boom",
       std::string("failed to renew private key: failed to get private key from ") + kKey + ": HTTP Get failed: URL: " +
           kKey + ", Status: 500 Status, Message: <4 bytes not shown>"},
      {"key 500 with key material", 200, TestPki().leaf.certPem, 500, TestPki().leaf.keyPem,
       std::string("failed to renew private key: failed to get private key from ") + kKey + ": HTTP Get failed: URL: " +
           kKey + ", Status: 500 Status, Message: <" + std::to_string(TestPki().leaf.keyPem.size()) + " bytes not shown>"},
      {"key not PEM", 200, TestPki().leaf.certPem, 200, "junk",
       "failed to renew private key: failed to parse the new private key: PEM data was not found in buffer"},
  };
  for (const auto& c : cases) {
    // Both URLs are served again for each case, so no answer is left over from the case before.
    metadata->Serve(kCert, c.certStatus, c.certBody);
    metadata->Serve(kKey, c.keyStatus, c.keyBody);
    auto refreshed = leaf.Refresh();
    ASSERT_FALSE(refreshed.has_value()) << c.name;
    EXPECT_TRUE(refreshed.error().message().starts_with(c.error)) << c.name << ": " << refreshed.error().message();
    // The first 40 characters of the key's base64 fit within one 64-character PEM line, so a
    // quoted key would be found even with its line breaks.
    EXPECT_EQ(refreshed.error().message().find(keyBody.substr(0, 40)), std::string::npos) << c.name;
    EXPECT_EQ(crypto::kvfips_CertificateDer(*leaf.Certificate()), TestPki().leaf.certDer) << c.name;
    EXPECT_EQ(leaf.CertificatePemRaw(), TestPki().leaf.certPem) << c.name;
    EXPECT_EQ(PublicOf(*leaf.PrivateKey()), PublicOf(TestPki().leaf.keyPem)) << c.name;
  }
}

TEST(Fingerprint, IsTheColonHexSha1OfTheDer) {
  auto cert = crypto::kvfips_ParseCertificateDer(TestPki().leaf.certDer);
  ASSERT_TRUE(cert.has_value());
  std::string fp = fingerprint(*cert);
  // A SHA-1 digest has 20 bytes: 40 hex digits and 19 colons make 59 characters.
  EXPECT_EQ(fp.size(), 59u);
  EXPECT_EQ(fp, authtest::Sha1ColonHex(TestPki().leaf.certDer));
  // The explicit length 3 is needed because the data begins with a zero byte, where a plain C
  // string would end. The result also shows that leading zeros are kept: 0x0a becomes "0a".
  EXPECT_EQ(colonSeparatedString(std::string("\x00\x0a\xff", 3)), "00:0a:ff");
}

// The supplier starts with a null key and empty public text. A refresh must fill both from one
// pair, and a second refresh must replace both.
TEST(SessionKeySupplier, EachRefreshMakesANewPairWithItsPublicHalf) {
  inMemorySessionKeySupplier supplier(2048);
  EXPECT_EQ(supplier.PrivateKey(), nullptr);
  EXPECT_EQ(supplier.PublicKeyPemRaw(), "");
  ASSERT_TRUE(supplier.Refresh().has_value());
  // Held as a string of its own, so it still has the first public key after the second refresh
  // below.
  const std::string first = supplier.PublicKeyPemRaw();
  auto firstKey = supplier.PrivateKey();
  EXPECT_TRUE(first.starts_with("-----BEGIN PUBLIC KEY-----\n")) << first;
  EXPECT_TRUE(first.ends_with("-----END PUBLIC KEY-----\n"));
  EXPECT_EQ(crypto::kvfips_RsaKeyBits(*firstKey), 2048);
  auto sig = crypto::kvfips_RsaSignSha256(*firstKey, "m");
  ASSERT_TRUE(sig.has_value());
  // Verifying with the published PEM proves that the public text and the private key belong
  // together, which the header and size checks above can't show.
  EXPECT_TRUE(authtest::VerifyWithPublicKey(authtest::PemBody(first), "m", crypto::kvfips_Base64Encode(*sig)));

  ASSERT_TRUE(supplier.Refresh().has_value());
  EXPECT_NE(supplier.PublicKeyPemRaw(), first);
  EXPECT_NE(supplier.PrivateKey(), firstKey);
}

}  // namespace
}  // namespace auth
