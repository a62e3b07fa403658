#include "crypto/sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

namespace crypto {
namespace {

std::string Hex(std::string_view s) {
  static const char h[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

const RsaKey& TestKey() {
  static RsaKey key = *kvfips_GenerateRsaKey(2048);
  return key;
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(Hex(kvfips_Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(kvfips_Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(kvfips_Base64Encode(kvfips_Sha256("")), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff\x01", 3)}) {
    auto back = kvfips_Base64Decode(kvfips_Base64Encode(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(kvfips_Base64Encode("fo"), "Zm8=");
  for (const char* bad : {"Zm8", "Zm=8", "Z!8=", "Zm8=Zm8=", "===="}) {
    auto r = kvfips_Base64Decode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "illegal base64 data");
  }
}

TEST(RandomBytes, GivesTheLengthAskedAndDiffers) {
  auto a = kvfips_RandomBytes(16);
  auto b = kvfips_RandomBytes(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
}

// Verified with the library directly, not through the module's own verify.
bool LibraryVerifies(const std::string& pub_pem, std::string_view msg, std::string_view sig) {
  BIO* bio = BIO_new_mem_buf(pub_pem.data(), static_cast<int>(pub_pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = pkey != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(RsaSha256, SignatureVerifiesAndTamperingIsCaught) {
  auto pub = kvfips_RsaPublicKeyPem(TestKey());
  ASSERT_TRUE(pub.has_value());
  auto sig = kvfips_RsaSignSha256(TestKey(), "date: x\nhost: y");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(LibraryVerifies(*pub, "date: x\nhost: y", *sig));
  EXPECT_FALSE(LibraryVerifies(*pub, "date: x\nhost: z", *sig));
  EXPECT_EQ(kvfips_RsaVerifySha256(*pub, "date: x\nhost: y", *sig).value(), true);
  EXPECT_EQ(kvfips_RsaVerifySha256(*pub, "date: x\nhost: z", *sig).value(), false);
  // The digest form signs the same bytes (PKCS #1 v1.5 is deterministic).
  EXPECT_EQ(kvfips_RsaSignSha256Digest(TestKey(), kvfips_Sha256("date: x\nhost: y")).value(), *sig);
  EXPECT_FALSE(kvfips_RsaSignSha256Digest(TestKey(), "short").has_value());
  EXPECT_EQ(kvfips_RsaKeyBits(TestKey()), 2048);
}

std::string EcPkcs8Pem() {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, ec, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(ec);
  return out;
}

TEST(ParseRsaPrivateKeyPem, FormsAndErrors) {
  const std::string pkcs1 = kvfips_RsaPrivateKeyPkcs1Pem(TestKey()).value();
  const std::string pkcs8 = kvfips_RsaPrivateKeyPkcs8Pem(TestKey()).value();
  const std::string encrypted = kvfips_RsaPrivateKeyEncryptedPem(TestKey(), "s3cret").value();
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  ASSERT_NE(encrypted.find("DEK-Info:"), std::string::npos);
  const std::string pub = kvfips_RsaPublicKeyPem(TestKey()).value();

  struct Case {
    const char* name;
    std::string pem;
    std::optional<std::string> password;
    std::string error;  // empty: parses to the test key; "*": some decryption error
  };
  const std::string garbage_block = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  const std::vector<Case> cases = {
      {"pkcs1", pkcs1, std::nullopt, ""},
      {"pkcs8", pkcs8, std::nullopt, ""},
      {"pkcs1 after leading text", "comment line\n" + pkcs1, std::nullopt, ""},
      {"password ignored for plain key", pkcs1, "unused", ""},
      {"encrypted, right password", encrypted, "s3cret", ""},
      {"no PEM at all", "not a key", std::nullopt, "PEM data was not found in buffer"},
      {"encrypted, no password", encrypted, std::nullopt, "private key password is required for encrypted private keys"},
      {"encrypted, empty password", encrypted, "", "*"},
      {"encrypted, wrong password", encrypted, "wrong", "*"},
      {"block that is no key", garbage_block, std::nullopt, "failed to parse private key"},
      {"EC key in PKCS #8", EcPkcs8Pem(), std::nullopt, "unsupportesd private key type in PKCS8 wrapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = kvfips_ParseRsaPrivateKeyPem(c.pem, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().message();
      EXPECT_EQ(kvfips_RsaPublicKeyPem(*key).value(), pub);
    } else if (c.error == "*") {
      ASSERT_FALSE(key.has_value());
      // A wrong password almost always fails the padding check; rarely the bytes decrypt to
      // something that is then no key.
      EXPECT_TRUE(key.error().message().starts_with("failed to decrypt private key: ") ||
                  key.error().message() == "failed to parse private key")
          << key.error().message();
      EXPECT_EQ(key.error().message().find("s3cret"), std::string::npos);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message(), c.error);
    }
  }
}

// A key text is overwritten where it lies before it is given up: the buffer keeps its place
// and holds no byte of the key.
TEST(Cleanse, OverwritesTheTextInPlace) {
  std::string text = kvfips_RsaPrivateKeyPkcs1Pem(TestKey()).value();
  const std::size_t size = text.size();
  const char* where = text.data();
  kvfips_Cleanse(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), where);
  EXPECT_EQ(std::string_view(where, size), std::string(size, '\0'));
}

}  // namespace
}  // namespace crypto
