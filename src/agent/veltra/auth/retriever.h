// The instance's identity as the metadata service hands it out: certificate retrievers that
// download and parse a certificate (and its private key), the session key supplier, the
// metadata GET both use, certificate fingerprints and the private-key reader.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/crypto.h"
#include "crypto/identity.h"
#include "net/http.h"

namespace auth {

using Dispatcher = std::shared_ptr<net::HTTPRequestDispatcher>;

// GET of a metadata location with the metadata marker header (whatever the version of the
// location). Gives the body when the status is 200. Otherwise the error's code() is the HTTP
// status (0 when no answer came, the error then being the transport's), and its text
// "HTTP Get failed: URL: <url>, Status: <status line>, Message: <body>", where the body of an
// identity location is never quoted ("<N bytes not shown>") and any other at most as its
// first kQuotedBodyBytes, escaped.
inline constexpr std::size_t kQuotedBodyBytes = 256;
base::Result<std::string> httpGet(net::HTTPRequestDispatcher& dispatcher, const std::string& url);

// A certificate source. Accessors give copies; any thread may call them.
class x509CertificateRetriever {
 public:
  virtual ~x509CertificateRetriever() = default;
  // Absent before the first successful refresh.
  virtual std::optional<crypto::Certificate> Certificate() const = 0;
  // The whole certificate download, or empty.
  virtual std::string CertificatePemRaw() const = 0;
  // Absent before the first refresh and for a retriever without a key location. Only the
  // parsed key is kept: the downloaded text is cleared once parsed.
  virtual std::shared_ptr<const crypto::RsaKey> PrivateKey() const = 0;
  // Downloads and parses again; stores everything only when everything succeeded.
  virtual base::Status Refresh() = 0;
};

class urlBasedX509CertificateRetriever final : public x509CertificateRetriever {
 public:
  // `privateKeyURL` empty for a certificate-only retriever.
  urlBasedX509CertificateRetriever(std::string certURL, std::string privateKeyURL, std::string passphrase,
                                   Dispatcher dispatcher);

  std::optional<crypto::Certificate> Certificate() const override;
  std::string CertificatePemRaw() const override;
  std::shared_ptr<const crypto::RsaKey> PrivateKey() const override;
  base::Status Refresh() override;

 private:
  const std::string certURL_;
  const std::string privateKeyURL_;
  const std::string passphrase_;
  const Dispatcher dispatcher_;

  // Held across a whole refresh, so no reader sees a certificate of one refresh with a key of
  // another.
  mutable std::mutex mux_;
  std::string certificatePemRaw_;                      // guarded by mux_
  std::optional<crypto::Certificate> certificate_;     // guarded by mux_
  std::shared_ptr<const crypto::RsaKey> privateKey_;  // guarded by mux_
};

// The session key source. Not thread-safe: its user (the federation client) calls it under
// its own lock.
class sessionKeySupplier {
 public:
  virtual ~sessionKeySupplier() = default;
  // Absent before the first refresh.
  virtual std::shared_ptr<const crypto::RsaKey> PrivateKey() const = 0;
  // "PUBLIC KEY" PEM of the current key, or empty.
  virtual std::string PublicKeyPemRaw() const = 0;
  // Makes a new key pair and replaces the old one; a failure keeps the old one.
  virtual base::Status Refresh() = 0;
};

class inMemorySessionKeySupplier final : public sessionKeySupplier {
 public:
  explicit inMemorySessionKeySupplier(int keySize) : keySize_(keySize) {}
  std::shared_ptr<const crypto::RsaKey> PrivateKey() const override { return privateKey_; }
  std::string PublicKeyPemRaw() const override { return publicKeyPemRaw_; }
  base::Status Refresh() override;

 private:
  const int keySize_;
  std::shared_ptr<const crypto::RsaKey> privateKey_;
  std::string publicKeyPemRaw_;
};

// The SHA-1 of the certificate's DER as 20 lower-case hex pairs joined by ":" (59 characters).
std::string fingerprint(const crypto::Certificate& certificate);
std::string colonSeparatedString(std::string_view digest);

// Reads the first PEM block as an RSA private key (PKCS #1, then PKCS #8), decrypting a block
// with a "DEK-Info" header with the passphrase when one is present (even empty).
base::Result<crypto::RsaKey> PrivateKeyFromBytes(std::string_view pem, const std::optional<std::string>& passphrase);

}  // namespace auth
