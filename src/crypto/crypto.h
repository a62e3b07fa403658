// The agent's one door to OpenSSL. Every call into the cryptographic library goes through a
// function of this module, and every such function is named with the prefix below so that
// the start-up check can count the glue in the executable's symbol table. Keep it thin: one
// function per operation the agent needs, OpenSSL types never leave the .cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace crypto {

// Contained in the symbol name of every glue function (C++ mangling keeps it verbatim).
inline constexpr std::string_view kGluePrefix = "kvfips_";

// Which provider serves the agent's cryptography.
struct ProviderState {
  bool fips = false;        // the FIPS provider is loaded and "fips=yes" is the default property
  std::string description;  // the line logged when the choice was made
};

// Loads OpenSSL's FIPS provider when the system has one and makes "fips=yes" the default
// property query; otherwise leaves the default provider in charge. The first call decides and
// logs the choice; later calls return the same state. Thread-safe.
const ProviderState& kvfips_InitProviders();

// An RSA private key held by the library.
class RsaKey {
 public:
  RsaKey();
  ~RsaKey();
  RsaKey(RsaKey&&) noexcept;
  RsaKey& operator=(RsaKey&&) noexcept;
  bool valid() const { return impl_ != nullptr; }

 private:
  friend struct KeyAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A two-prime RSA key of `bits` bits from the library's random source.
base::Result<RsaKey> kvfips_GenerateRsaKey(int bits);
// The key as PKCS #1 PEM ("RSA PRIVATE KEY"). Holds a secret: never log it.
base::Result<std::string> kvfips_RsaPrivateKeyPkcs1Pem(const RsaKey& key);
// A self-signed certificate with serial number 1 and nothing else: empty subject and issuer,
// the zero time as validity, no extensions; signed with `key` (SHA-256). PEM "CERTIFICATE".
base::Result<std::string> kvfips_SelfSignedTestCertificatePem(const RsaKey& key);

// What a TLS server with the library's process-wide defaults did with one client hello.
struct HelloVerdict {
  bool served = false;          // it answered with a server hello
  std::string cipher;           // the suite it chose (standard name), when served
  bool no_shared_cipher = false;  // refused because no offered suite can be used
  std::string error;            // the library's reason when refused
};

// Feeds `client_hello` (whole TLS records) to a server-side session that has the certificate
// and key (PEM) and nothing else configured, over memory buffers, and reports how the
// handshake went. An error means the certificate or key could not be loaded.
base::Result<HelloVerdict> kvfips_ServeClientHello(std::string_view cert_pem, std::string_view key_pem,
                                                   std::string_view client_hello);

}  // namespace crypto
