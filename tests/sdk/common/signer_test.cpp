/*
 * Checks the request signer against signing strings written out by hand: the signature it produces
 * is verified over the expected string with OpenSSL, so a wrong order, letter case or separator
 * shows up as a failed verification. FakeKeyProvider supplies the key and the key id and records
 * the order in which they were asked for. Further tests sign a request that already carries an
 * authorization and a digest, and pass provider errors through.
 */
#include "sdk/common/signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <regex>

#include "crypto/sign.h"
#include "sdk/common/fakes.h"

namespace common {
namespace {

using testing::FakeKeyProvider;
using testing::TestKey;

// Written as a literal, so the case for a POST without a body does not rest on the hash function
// that the other cases use.
constexpr const char* kEmptyDigest = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
// The date is part of each expected signing string in the table, so it has to be fixed and set on
// the request before signing.
constexpr const char* kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

struct Authorization {
  std::string headers, key_id, signature;
};

// Splits the Authorization value, insisting on its exact layout.
std::optional<Authorization> ParseAuthorization(const std::string& v) {
  // The expression must match the whole value, so an extra field, another order or another
  // algorithm gives nullopt. The signature group takes only characters of the base64 alphabet.
  static const std::regex re(
      R"re(^Signature version="1",headers="([^"]*)",keyId="([^"]*)",algorithm="rsa-sha256",signature="([A-Za-z0-9+/=]+)"$)re");
  std::smatch m;
  if (!std::regex_match(v, m, re)) return std::nullopt;
  return Authorization{m[1], m[2], m[3]};
}

// Checks a signature with the library directly, independent of the signer's code.
bool VerifiedByLibrary(std::string_view message, std::string_view b64sig) {
  const std::string pub = crypto::kvfips_RsaPublicKeyPem(*TestKey()).value();
  const std::string sig = crypto::kvfips_Base64Decode(b64sig).value();
  // The memory BIO reads from pub without copying it, so pub has to stay alive until the key is
  // parsed.
  BIO* bio = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // PEM_read_bio_PUBKEY returns null for a text it can't parse, hence the null test first.
  // EVP_DigestVerify gives 1 only for a match, and 0 or a negative value otherwise, so the
  // comparison is with 1 and not just for truth.
  const bool ok = pkey != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

struct SignCase {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Date
  // Not owned; it points at a list that a function such as DefaultGenericHeaders returns by
  // reference.
  const std::vector<std::string>* generic;
  std::string expect_headers;
  std::string expect_signing_string;
  std::optional<std::string> expect_digest;  // X-Content-SHA256, nullopt: none
};

TEST(Signer, SigningStringsHeaderListsAndSignatures) {
  const std::string body = R"({"plugins":[]})";
  const std::string body_digest = crypto::kvfips_Base64Encode(crypto::kvfips_Sha256(body));
  // PUT and POST add length, type and digest to the signed names, even for an empty body, where
  // the type is signed as "content-type: " with nothing after it. Lower-case "put" does not count
  // as a method with a body, although the signed target line is in lower case for each method. The
  // authentication client's list leaves out host. The body used here is 14 bytes long, which is
  // the content-length in the expected strings.
  const std::vector<SignCase> cases = {
      {"GET", "GET", "/20180530/instanceagent/plugins?compartmentId=c1", "", {}, &DefaultGenericHeaders(),
       "date (request-target) host",
       std::string("date: ") + kDate + "\n(request-target): get /20180530/instanceagent/plugins?compartmentId=c1\nhost: ia.example.test",
       std::nullopt},
      {"PUT with body", "PUT", "/20180530/instanceagent/plugin/i1", body, {{"Content-Type", "application/json"}},
       &DefaultGenericHeaders(), "date (request-target) host content-length content-type x-content-sha256",
       std::string("date: ") + kDate +
           "\n(request-target): put /20180530/instanceagent/plugin/i1\nhost: ia.example.test\ncontent-length: 14\n"
           "content-type: application/json\nx-content-sha256: " + body_digest,
       body_digest},
      {"POST without body", "POST", "/v1/x509", "", {}, &DefaultGenericHeaders(),
       "date (request-target) host content-length content-type x-content-sha256",
       std::string("date: ") + kDate +
           "\n(request-target): post /v1/x509\nhost: ia.example.test\ncontent-length: 0\ncontent-type: \n"
           "x-content-sha256: " + kEmptyDigest,
       std::string(kEmptyDigest)},
      {"lower-case put is not hashed", "put", "/a", body, {}, &DefaultGenericHeaders(), "date (request-target) host",
       std::string("date: ") + kDate + "\n(request-target): put /a\nhost: ia.example.test", std::nullopt},
      {"empty target signs /", "GET", "", "", {}, &DefaultGenericHeaders(), "date (request-target) host",
       std::string("date: ") + kDate + "\n(request-target): get /\nhost: ia.example.test", std::nullopt},
      {"authentication client", "POST", "/v1/x509", body, {{"content-type", "application/json"}},
       &AuthClientGenericHeaders(), "date (request-target) content-length content-type x-content-sha256",
       std::string("date: ") + kDate +
           "\n(request-target): post /v1/x509\ncontent-length: 14\ncontent-type: application/json\nx-content-sha256: " +
           body_digest,
       body_digest},
      {"on-behalf-of", "GET", "/p", "", {{"hux-obo-token", "obo-1"}}, &OboGenericHeaders(),
       "date (request-target) host hux-obo-token",
       std::string("date: ") + kDate + "\n(request-target): get /p\nhost: ia.example.test\nhux-obo-token: obo-1",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<FakeKeyProvider>();
    auto signer = RequestSigner(provider, *c.generic, DefaultBodyHeaders());
    net::Request r;
    r.method = c.method;
    r.scheme = "https";
    r.host = "ia.example.test";
    r.target = c.target;
    r.body = c.body;
    // Already set here, so the signature covers this date and can be compared with the table.
    r.headers.Set("Date", kDate);
    for (const auto& [n, v] : c.headers) r.headers.Add(n, v);
    ASSERT_TRUE(signer->Sign(r).has_value());

    // Get returns an optional, so for the cases with nullopt this also proves that no digest
    // header was added.
    EXPECT_EQ(r.headers.Get("x-content-sha256"), c.expect_digest);
    EXPECT_EQ(r.body, c.body) << "the body is sent complete";
    auto auth = ParseAuthorization(r.headers.Get("Authorization").value_or(""));
    ASSERT_TRUE(auth.has_value()) << r.headers.Get("Authorization").value_or("");
    EXPECT_EQ(auth->headers, c.expect_headers);
    EXPECT_EQ(auth->key_id, "ocid-tenancy/ocid-user/aa:bb");
    // The message comes from the table and not from the signer, so the list of names in the header
    // can't hide a mistake in the string that was really signed.
    EXPECT_TRUE(VerifiedByLibrary(c.expect_signing_string, auth->signature));
    // The key is asked for first and the key id second, each once per signature.
    EXPECT_EQ((std::vector<std::string>{"key", "keyid"}), provider->calls);
  }
}

TEST(Signer, ReplacesEarlierAuthorizationAndDigestAndSetsLength) {
  auto provider = std::make_shared<FakeKeyProvider>();
  auto signer = DefaultRequestSigner(provider);
  net::Request r;
  r.method = "POST";
  r.host = "h";
  r.body = "abc";
  r.headers.Set("Authorization", "old");
  r.headers.Set("X-Content-SHA256", "old");
  // A stale length: the body "abc" has three bytes, so signing has to replace the 0 by 3.
  r.headers.Set("Content-Length", "0");
  ASSERT_TRUE(signer->Sign(r).has_value());
  EXPECT_EQ(r.headers.Get("Content-Length"), "3");
  EXPECT_EQ(r.headers.Get("X-Content-SHA256"), crypto::kvfips_Base64Encode(crypto::kvfips_Sha256("abc")));
  int auth_fields = 0;
  // The stored fields are counted one by one, because Get would not reveal a second Authorization
  // field left beside the new one.
  for (const auto& [n, v] : r.headers.fields()) auth_fields += (n == "Authorization" || n == "authorization");
  EXPECT_EQ(auth_fields, 1);
  EXPECT_TRUE(r.headers.Get("Authorization")->starts_with("Signature version=\"1\""));
}

TEST(Signer, ProviderErrorsComeBackUnchangedWithoutAuthorization) {
  struct Case {
    std::optional<std::string> key_error, key_id_error;
    std::string expect;
    std::vector<std::string> calls;
  };
  // A failing key ends the signing before the key id is asked for, so the first row records only
  // "key". In the second row the key was obtained and the key id fails, so both calls are
  // recorded.
  for (const auto& c : std::vector<Case>{
           {"failed to renew security token: boom", std::nullopt, "failed to renew security token: boom", {"key"}},
           {std::nullopt, "no token", "no token", {"key", "keyid"}},
       }) {
    auto provider = std::make_shared<FakeKeyProvider>();
    provider->key_error = c.key_error;
    provider->key_id_error = c.key_id_error;
    net::Request r;
    r.method = "GET";
    r.host = "h";
    auto st = DefaultRequestSigner(provider)->Sign(r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.expect);
    // A failed signing must not leave a partly built Authorization on the request.
    EXPECT_FALSE(r.headers.Has("Authorization"));
    EXPECT_EQ(provider->calls, c.calls);
  }
}

}  // namespace
}  // namespace common
