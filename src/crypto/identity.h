// Glue for the instance identity: PEM blocks and X.509 certificates (parse, DER form, the
// subject's text attributes). Digests, keys and key files are in crypto/sign.h. Like the rest
// of the module, every function that reaches the library carries the glue prefix.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/crypto.h"

namespace crypto {

// One PEM block: the word after BEGIN and the decoded bytes.
struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first PEM block in `text` (text before it is skipped), or nullopt when there is none
// or the first one is malformed.
std::optional<PemBlock> kvfips_FirstPemBlock(std::string_view text);

// A parsed X.509 certificate. Copies share the parsed form, which is never changed.
class Certificate {
 public:
  Certificate();
  ~Certificate();
  Certificate(const Certificate&);
  Certificate& operator=(const Certificate&);
  bool valid() const { return impl_ != nullptr; }

 private:
  friend struct CertificateAccess;
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Parses DER; bytes after the certificate are an error.
base::Result<Certificate> kvfips_ParseCertificateDer(std::string_view der);
// The whole DER encoding (what a fingerprint is computed over).
std::string kvfips_CertificateDer(const Certificate& cert);
// The values of the subject's attributes whose value is a text type (printable, UTF-8, IA5,
// T.61, numeric, BMP), in certificate order, as UTF-8. Other attributes are left out.
std::vector<std::string> kvfips_SubjectTextValues(const Certificate& cert);

}  // namespace crypto
