// PEM keys and certificates: the first PEM block, a certificate in it, an RSA private key
// (plain or with a password), base64. A parsed certificate gives back exactly its DER bytes;
// decoded base64 bytes encode and decode back.
#include <optional>

#include "crypto/identity.h"
#include "crypto/sign.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  if (auto block = crypto::kvfips_FirstPemBlock(text)) {
    auto cert = crypto::kvfips_ParseCertificateDer(block->bytes);
    if (cert) {
      FUZZ_CHECK(crypto::kvfips_CertificateDer(*cert) == block->bytes, "a certificate gives back its DER bytes");
      (void)crypto::kvfips_SubjectTextValues(*cert);
    }
  }
  // The input itself as DER.
  if (auto cert = crypto::kvfips_ParseCertificateDer(text)) {
    FUZZ_CHECK(crypto::kvfips_CertificateDer(*cert) == text, "a certificate gives back its DER bytes");
    (void)crypto::kvfips_SubjectTextValues(*cert);
  }

  for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
    auto key = crypto::kvfips_ParseRsaPrivateKeyPem(text, password);
    if (!key) {
      FUZZ_CHECK(!key.error().message().empty(), "a refused key says why");
      continue;
    }
    FUZZ_CHECK(crypto::kvfips_RsaKeyBits(*key) > 0, "a parsed key has a modulus");
    auto pub = crypto::kvfips_RsaPublicKeyPem(*key);
    FUZZ_CHECK(pub.has_value(), "a parsed key has a public half");
  }

  if (auto bytes = crypto::kvfips_Base64Decode(text)) {
    auto again = crypto::kvfips_Base64Decode(crypto::kvfips_Base64Encode(*bytes));
    FUZZ_CHECK(again.has_value() && *again == *bytes, "decoded base64 encodes and decodes back to the same bytes");
  }
  return 0;
}
